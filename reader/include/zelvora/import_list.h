// Zelvora's import list reader: lists what a 32-bit Windows PE image (PE32) imports, one text
// per import, without loading the image.
//
// Link Zelvora::reader (CMake: find_package(Zelvora 1.2)) or `pkg-config --libs zelvora`.
// The declarations below are the whole interface; every other symbol of the library lives
// in the namespace zelvora::detail and may change from one version to the next.
//
// Any thread may call the functions at any time: calls share no mutable state, the
// shrinking of one call's file never harms a call on another file, and a call made during
// the program's own static initialisation (from the constructor of a global, in any order)
// lists exactly what the same call lists in main. ImportSeparator, built by GCC or clang with
// init_priority(101), can be read from every initialiser of a global that has no
// init_priority of its own (or one above 101), in any translation unit; built by another
// compiler, from main on. From then on it holds ": " and is never changed.
//
// Cost. A call on N bytes (a file's size, or `size` in memory) holds at most
// 8 * N + 1 MiB bytes of texts, counted as the characters of every entry plus
// sizeof(std::string) per entry, plus each function name once more as it is examined; at that
// budget it stops with TooLarge. Every step of the walk (a descriptor, a thunk) spends at
// least sizeof(std::string) of it, so the time of a call is bounded by a fixed multiple of
// N as well. Real images use a small part of it: their lists take at most about 0.1 * N.
//
// Signals (Linux and other POSIX systems). Another process may shrink a file while a call has
// it mapped; touching a page past the new end raises SIGBUS. So that such a call fails
// instead of killing the process, the first call of GetImportList installs a SIGBUS handler
// for the process (once, whichever threads call first) and leaves it in place:
// - A fault that the kernel raises (si_code > 0) at an address of a view that the faulting
//   thread holds open in GetImportList is the reader's: the page reads as zeros and that call
//   fails with Changed.
// - Every other SIGBUS -- a fault elsewhere, or a signal sent with kill, raise, sigqueue or
//   pthread_kill -- does what it would do without the reader: it goes to the handler that
//   was installed before the reader's (the action that sigaction reported then); when that
//   action was to ignore SIGBUS, a sent signal stays ignored and a fault ends the process as
//   the kernel would; when it was the default, the process ends by SIGBUS, for a sent signal
//   on that first signal. A SIGBUS that the process survives never removes the reader's
//   handler.
// - A handler that the program installs after the reader's first call replaces the reader's
//   for the whole process. To keep both, call sigaction with a pointer for the old action and
//   hand every SIGBUS that is not yours to it; otherwise a file shrunk under a later call ends
//   the process (or reaches only your handler).
// On Windows the file is opened without sharing, nobody can shrink it during a call, and no
// handler is installed.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

// The caller's ordered list of import entries, in the file's order.
using ImportList = std::vector<std::string>;

// 0: module names only; 1: one entry per imported function; any other value: nothing.
using ImportListMode = std::int32_t;

// ": " -- joins module name and function text in an entry; the viewer cuts entries at it.
// Readable from static initialisation on, as said above.
extern const std::string ImportSeparator;

// Why a call returned false, in the order in which the walk meets the causes; None when it
// returned true.
enum class ImportListFailure {
    None,
    NotOpened,          // the file could not be opened: missing, no access, a directory, or
                        // (Windows) held open by another handle
    NotMapped,          // opened, but not mapped as a non-empty regular file: empty, a FIFO,
                        // a device
    NoDosSignature,     // shorter than two bytes, or not starting with MZ
    NoPeSignature,      // no PE signature at the offset that e_lfanew holds
    Pe32PlusImage,      // a 64-bit (PE32+) image, whose import directory the 32-bit layout
                        // does not find (the optional header's Magic is 0x20B)
    NoImportDirectory,  // the import directory RVA lies in no section: also an image that
                        // imports nothing
    OutsideFile,        // a header, table, name or terminator would lie past the end
    Changed,            // the file changed or lost a page during the call
    TooLarge,           // the texts would exceed the budget (see Cost above)
};

// Empties `list`, then fills it from the image at `path`. True when the file was mapped,
// carries both signatures, its import directory lies in a section and the descriptor table
// was walked to its end; false otherwise, and the list is then empty. Running out of memory
// passes through as std::bad_alloc after the file has been released (the list is emptied).
//
// Mode 0 gives one entry per import descriptor, the module name alone: a module named by two
// descriptors is listed twice. Mode 1 gives "MODULE: FUNCTION" or "MODULE: #ORDINAL" per
// imported function. Texts are the file's bytes, unchanged: a hostile file may put any byte
// but zero into them.
bool GetImportList(const std::string& path, ImportList& list, ImportListMode mode);

// As above, and writes to `failure` on every return the reason for false, or None for true.
// The reasons follow the walk's order: the first step that failed names it. A 64-bit
// (PE32+) image is read with the PE32 layout, where its reserved LoaderFlags field (0 in every
// image a linker makes) stands for the import directory RVA: it gives false with
// Pe32PlusImage. A crafted PE32+ image whose LoaderFlags is set is read with the PE32 layout
// like any other image; the optional header's Magic only names the reason.
bool GetImportList(const std::string& path, ImportList& list, ImportListMode mode,
                   ImportListFailure& failure);

// The same walk over an image that is already in memory (read from an archive, a stream or a
// mapping of the caller's own): the `size` bytes at `bytes`, which are only read, never beyond
// `size`, and must stay unchanged and readable during the call. Results as GetImportList's for
// a file holding these bytes. No signal is caught here: a mapping of the caller's that loses a
// page during the call raises SIGBUS as any read of it would.
bool GetImportListFromMemory(const unsigned char* bytes, std::size_t size, ImportList& list,
                             ImportListMode mode);
// As above, with the reason as GetImportList's four-argument form gives it (never NotOpened,
// NotMapped or Changed).
bool GetImportListFromMemory(const unsigned char* bytes, std::size_t size, ImportList& list,
                             ImportListMode mode, ImportListFailure& failure);

// A short English text for `failure`, such as "no PE signature"; never null, also for a value
// outside the enumeration. The text lives as long as the program.
const char* DescribeImportListFailure(ImportListFailure failure);
