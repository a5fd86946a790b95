// Zelvora's import list reader: lists what a 32-bit Windows PE image (PE32) imports, one text
// per import, without loading the image.
//
// Link Zelvora::reader (CMake: find_package(Zelvora 1.4)) or `pkg-config --libs zelvora`.
// The declarations below are the whole interface; every other symbol of the library lives
// in the namespace zelvora::detail and may change from one version to the next.
//
// Any thread may call the functions at any time: calls share no mutable state, the
// shrinking of one call's file never harms a call on another file, and a call made during
// the program's own static initialisation (from the constructor of a global, in any order)
// lists exactly what the same call lists in main. ImportSeparator, built by GCC or clang with
// init_priority(101), can be read from every initialiser of a global that has no
// init_priority of its own (or one above 101), in any translation unit; built by another
// compiler, from main on. From then on it holds ": " and is never changed. On Windows a call
// opens its file without sharing: while another call (on any thread) or another process
// holds the file open, the call fails with NotOpened.
//
// Cost. A call on N bytes (a file's size, or `size` in memory) spends a budget of 8 * N + 1 MiB
// bytes of texts, and never more than 32 MiB, whatever N (a file's size costs its maker nothing
// when it is a hole); at that budget it stops with TooLarge. The budget counts, in either mode,
// for each import descriptor its module name plus sizeof(std::string); in mode 1 also, for each
// import by ordinal, its module name plus the "#ORDINAL" text plus sizeof(std::string), and for
// each import by name its module name plus twice its function name (once as it is read, once in
// the entry) plus sizeof(std::string). The ": " between the two is not counted. Every step of
// the walk (a descriptor, a thunk) spends at least sizeof(std::string) of it, so the time of a
// call is bounded by a fixed multiple of N as well, and by about a million steps for any N.
// Real images use a small part of it: their lists take at most about 0.1 * N, and the largest
// list of the real images the tests read takes 73,776 bytes (Wine's i386 kernel32.dll, 906
// entries), a 450th of the ceiling; the benchmarks' synthetic 100,000 entries take 8,466,000
// bytes. Reading a file on POSIX adds a buffer of 32 KiB per thread, made at the thread's first
// call on a file and freed when the thread ends. A call's own stack use is about 1 KiB, so a
// thread of the smallest stack (PTHREAD_STACK_MIN) may call. No call may come from a signal
// handler: calls allocate memory.
//
// Files (Linux and other POSIX systems). The file is read with pread, in blocks of 4 KiB as
// the walk needs them (a typical image takes two or three reads); nothing is mapped. The
// reader installs, changes and blocks no signal handler: the process's SIGBUS action and every
// thread's signal mask are what they were before any call. A system call of the reader that a
// signal interrupts (EINTR: a handler installed without SA_RESTART, as Python's are, on a slow
// or network file system) is made again, but for close, which Linux has done already. The open
// never waits on a FIFO (it is refused with NotMapped); it waits, as other programs' opens do,
// while a lease on the file (fcntl F_SETLEASE, as Samba and the NFS server take) is broken, at
// most the system's lease-break-time (45 s by default): on Linux through /proc/self/fd, and
// without /proc mounted it fails at once with NotOpened (EWOULDBLOCK). A call fails with
// Changed when a read inside the size that the file had at the start comes back short or fails
// (the file was shrunk, or a page could not be read: EIO), or when the file's size or
// modification time at the end of the call differs from the start. A chmod, link or rename
// during a call changes neither, and leaves the call as it would be. What this cannot see: a
// rewrite during the call that leaves the size and the modification time as they were, within
// the file system's timestamp granularity; no reader that takes no lock can. On Windows the
// file is opened without sharing and mapped: nobody can change it during a call.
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

// Why a call returned false; None when it returned true. A call names the first of these
// checks that failed, in this order: the file's own (NotOpened, NotMapped), then the image's
// in the order in which the walk makes them: NoDosSignature, NoPeSignature, OutsideFile when
// the import directory's field lies past the end of the file, OutsideFile when the section
// table does and none of the headers inside it holds the directory, then Pe32PlusImage or
// NoImportDirectory, then OutsideFile or TooLarge at the descriptor, name or thunk where the
// walk met it. Changed overrides every reason after the open, None included: what was read
// of a file that changed is void, whatever it held.
enum class ImportListFailure {
    None,
    NotOpened,          // the file could not be opened: missing, no access, a directory, or
                        // (Windows) held open by another call or process
    NotMapped,          // opened, but empty or not a regular file (a FIFO, a device); on
                        // Windows also a file that could not be mapped
    NoDosSignature,     // shorter than two bytes, or not starting with MZ
    NoPeSignature,      // no PE signature at the offset that e_lfanew holds
    Pe32PlusImage,      // a 64-bit (PE32+) image, whose import directory the 32-bit layout
                        // does not find (the optional header's Magic is 0x20B)
    NoImportDirectory,  // the import directory RVA lies in no section: also an image that
                        // imports nothing
    OutsideFile,        // a header, table, name or terminator would lie past the end
    Changed,            // POSIX: the file changed, or a read of it failed, during the call
                        // (see Files above)
    TooLarge,           // the texts would exceed the budget (see Cost above); also the reason
                        // left when memory runs out (std::bad_alloc)
};

// Empties `list`, then fills it from the image at `path`. True when the file was read,
// carries both signatures, its import directory lies in a section and the descriptor table
// was walked to its end; false otherwise, and the list is then empty. Running out of memory
// passes through as std::bad_alloc after the file has been released (the list is emptied;
// the four-argument form has written TooLarge to `failure` first).
//
// Mode 0 gives one entry per import descriptor, the module name alone: a module named by two
// descriptors is listed twice. Mode 1 gives "MODULE: FUNCTION" or "MODULE: #ORDINAL" per
// imported function. Texts are the file's bytes, unchanged: a hostile file may put any byte
// but zero into them.
bool GetImportList(const std::string& path, ImportList& list, ImportListMode mode);

// As above, and writes to `failure` on every return the reason for false, or None for true,
// and TooLarge before std::bad_alloc passes on; the reason is chosen as the enum's comment
// says. A 64-bit (PE32+) image is read with the PE32 layout, where its reserved LoaderFlags
// field (0 in every image a linker makes) stands for the import directory RVA: it gives
// false with Pe32PlusImage. A crafted PE32+ image whose LoaderFlags is set is read with the PE32 layout
// like any other image; the optional header's Magic only names the reason.
bool GetImportList(const std::string& path, ImportList& list, ImportListMode mode,
                   ImportListFailure& failure);

// As the four-argument form, and writes to `openError` on every return the system's error
// code of the failed open when `failure` is NotOpened (POSIX: errno, such as ENOENT, EACCES,
// or EISDIR for a directory; Windows: GetLastError(), such as ERROR_FILE_NOT_FOUND or
// ERROR_SHARING_VIOLATION), else 0: what a caller needs to report the path as the system's
// own tools do.
bool GetImportList(const std::string& path, ImportList& list, ImportListMode mode,
                   ImportListFailure& failure, int& openError);

// The same walk over an image that is already in memory (read from an archive, a stream or a
// mapping of the caller's own): the `size` bytes at `bytes`, which are only read, never beyond
// `size`, and must stay unchanged and readable during the call. Results as GetImportList's for
// a file holding these bytes. A mapping of the caller's that loses a page during the call
// raises SIGBUS as any read of it would.
bool GetImportListFromMemory(const unsigned char* bytes, std::size_t size, ImportList& list,
                             ImportListMode mode);
// As above, with the reason as GetImportList's four-argument form gives it (never NotOpened,
// NotMapped or Changed), TooLarge also before std::bad_alloc passes on.
bool GetImportListFromMemory(const unsigned char* bytes, std::size_t size, ImportList& list,
                             ImportListMode mode, ImportListFailure& failure);

// A short English text for `failure`, such as "no PE signature"; never null, also for a value
// outside the enumeration. The text lives as long as the program.
const char* DescribeImportListFailure(ImportListFailure failure);
