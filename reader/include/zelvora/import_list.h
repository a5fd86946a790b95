// Zelvora's import list reader: lists what a 32-bit Windows PE image (PE32) imports, one text
// per import, without loading the image.
//
// Link Zelvora::reader (CMake: find_package(Zelvora 1.0)) or `pkg-config --libs zelvora`.
// The declarations below are the whole interface; every other symbol of the library lives
// in the namespace zelvora::detail and may change from one version to the next.
//
// Any thread may call the functions at any time: calls share no mutable state, and the
// shrinking of one call's file never harms a call on another file. ImportSeparator is built
// during static initialisation and never changed.
//
// Signals (Linux and other POSIX systems). Another process may shrink a file while a call has
// it mapped; touching a page past the new end raises SIGBUS. So that such a call fails
// instead of killing the process, the first call of GetImportList installs a SIGBUS handler
// for the process (once, whichever threads call first) and leaves it in place:
// - A SIGBUS at an address of a view that the faulting thread holds open in GetImportList is
//   the reader's: the page reads as zeros and that call returns false.
// - Every other SIGBUS goes to the handler that was installed before the reader's (the
//   action that sigaction reported then), or, when there was none, ends the process as it
//   would have without the reader.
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
extern const std::string ImportSeparator;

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

// The same walk over an image that is already in memory (read from an archive, a stream or a
// mapping of the caller's own): the `size` bytes at `bytes`, which are only read, never beyond
// `size`, and must stay unchanged and readable during the call. Results as GetImportList's for
// a file holding these bytes. No signal is caught here: a mapping of the caller's that loses a
// page during the call raises SIGBUS as any read of it would.
bool GetImportListFromMemory(const unsigned char* bytes, std::size_t size, ImportList& list,
                             ImportListMode mode);
