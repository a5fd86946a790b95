/* Zelvora's import list reader for C and for every language that calls C (Go through cgo,
 * Rust, C#, Python's ctypes, ...): lists what a Windows PE image imports, without loading it.
 *
 * C99, and valid C++. Link the shared library: libzelvora.so.1 on Linux (CMake:
 * find_package(Zelvora 1.3), target Zelvora::reader_shared; or `pkg-config --libs zelvora-c`),
 * zelvora.dll through its import library libzelvora.dll.a with MinGW-w64. The C++ interface,
 * <zelvora/import_list.h>, is the static library's; this one is the shared library's, and
 * its ABI holds across 1.x (docs/c-interface.md says what may change).
 *
 * Ownership. Every object the library hands out is the library's to free, with the function
 * named for it: a list with zelvora_FreeImportList. Texts returned by accessors belong to
 * the list they come from and live until it is freed. The library keeps no pointer to
 * anything of the caller's after a call returns.
 *
 * Threads. The library has no global state. Any thread may call any function at any time;
 * calls on different lists never interact, and one list may be read from many threads at
 * once. Freeing a list while another thread still reads it is undefined.
 *
 * Cost. A call on N bytes (a file's size, or `size` in memory) takes the time and memory of
 * the C++ interface's call on them (see <zelvora/import_list.h>: at most 8 * N + 1 MiB of
 * texts, and time bounded by a multiple of N), plus one copy of the texts into the list,
 * which is a single allocation. Accessors take constant time.
 *
 * Failures. Every call that can fail returns a zelvora_Failure: ZELVORA_FAILURE_NONE (0) on
 * success, else the reason. Reasons 1 to 9 are those of the C++ enumeration ImportListFailure,
 * value for value; ZELVORA_FAILURE_INVALID_ARGUMENT (-1) is the C interface's own, for a
 * call that the library refuses before reading anything. No C++ exception ever leaves the
 * library: running out of memory gives ZELVORA_FAILURE_TOO_LARGE, as the C++ interface
 * reports it.
 *
 * Undefined, and not detectable without global state: a pointer to a list that was freed
 * (a copy kept after zelvora_FreeImportList), a pointer that the library did not return, a
 * buffer shorter than the size given, and bytes that change during a call. Defined, and
 * clear errors: NULL pointers (ZELVORA_FAILURE_INVALID_ARGUMENT, or the value that the
 * accessor names for them), freeing through the same variable twice (the first free sets it
 * to NULL, so the second frees nothing), and every value of every integer argument. */
#ifndef ZELVORA_ZELVORA_H
#define ZELVORA_ZELVORA_H

#include <stddef.h>
#include <stdint.h>

#if defined(_WIN32)
#  if defined(ZELVORA_BUILDING_SHARED)
#    define ZELVORA_API __declspec(dllexport)
#  else
#    define ZELVORA_API __declspec(dllimport)
#  endif
#elif defined(ZELVORA_BUILDING_SHARED)
#  define ZELVORA_API __attribute__((visibility("default")))
#else
#  define ZELVORA_API
#endif

#ifdef __cplusplus
extern "C" {
#endif

/* Why a call failed; ZELVORA_FAILURE_NONE when it did not. A fixed-size integer, so that
 * the ABI does not depend on a compiler's choice of an enumeration's size. */
typedef int32_t zelvora_Failure;

enum {
    ZELVORA_FAILURE_INVALID_ARGUMENT = -1, /* a NULL pointer where one is needed, a mode
                                            * outside ZELVORA_MODE_*, a path holding NUL */
    ZELVORA_FAILURE_NONE = 0,
    ZELVORA_FAILURE_NOT_OPENED = 1,       /* missing, no access, a directory; on Windows
                                           * also held open by another call or process */
    ZELVORA_FAILURE_NOT_MAPPED = 2,       /* empty, or not a regular file */
    ZELVORA_FAILURE_NO_DOS_SIGNATURE = 3, /* shorter than two bytes, or no MZ */
    ZELVORA_FAILURE_NO_PE_SIGNATURE = 4,  /* no PE signature where e_lfanew points */
    ZELVORA_FAILURE_PE32_PLUS_IMAGE = 5,  /* a 64-bit (PE32+) image */
    ZELVORA_FAILURE_NO_IMPORT_DIRECTORY = 6, /* the directory lies in no section */
    ZELVORA_FAILURE_OUTSIDE_FILE = 7,     /* a structure would lie past the end */
    ZELVORA_FAILURE_CHANGED = 8,          /* the file changed, or failed to read, meanwhile */
    ZELVORA_FAILURE_TOO_LARGE = 9         /* the texts exceed the budget, or memory ran out */
};

/* What a list holds: ZELVORA_MODE_MODULES, one entry per import descriptor, the module name
 * alone (a module named by two descriptors is listed twice); ZELVORA_MODE_FUNCTIONS, one
 * entry per imported function, "MODULE: FUNCTION" or "MODULE: #ORDINAL". */
enum {
    ZELVORA_MODE_MODULES = 0,
    ZELVORA_MODE_FUNCTIONS = 1
};

/* An image's entries, in the file's order. Opaque: only the functions below reach it. */
typedef struct zelvora_ImportList zelvora_ImportList;

/* Lists the image in the file at `path`, whose `pathLength` bytes are the path: no NUL needed
 * after them, none allowed among them (INVALID_ARGUMENT), and no byte beyond them is read.
 * On Windows the bytes are in the ANSI code page, as CreateFileA takes them. On success,
 * *list is a new list for the caller to free; on failure, *list is NULL. `list` itself may
 * not be NULL; `path` may be NULL only when pathLength is 0 (which names no file:
 * NOT_OPENED). The reasons, and which comes first, are those of the C++ GetImportList. */
ZELVORA_API zelvora_Failure zelvora_GetImportList(const char *path, size_t pathLength, int32_t mode,
                                                  zelvora_ImportList **list);

/* The same over the `size` bytes at `bytes`, an image already in memory; they are only
 * read, never beyond `size`, and must stay unchanged during the call. `bytes` may be NULL
 * only when size is 0; zero bytes are an image shorter than two bytes (NO_DOS_SIGNATURE).
 * Never NOT_OPENED, NOT_MAPPED or CHANGED. */
ZELVORA_API zelvora_Failure zelvora_GetImportListFromMemory(const unsigned char *bytes, size_t size,
                                                            int32_t mode, zelvora_ImportList **list);

/* The number of entries; 0 for NULL. */
ZELVORA_API size_t zelvora_ImportListCount(const zelvora_ImportList *list);

/* Entry `index` (0 first): its text, NUL-terminated, of *length bytes (written when `length`
 * is not NULL); a text of the file's bytes, which may be any byte but NUL, in no particular
 * encoding. NULL (and *length 0) for a NULL list or an index from the count on. */
ZELVORA_API const char *zelvora_ImportListEntry(const zelvora_ImportList *list, size_t index,
                                                size_t *length);

/* Frees *list and sets it to NULL; nothing when `list` or *list is NULL. */
ZELVORA_API void zelvora_FreeImportList(zelvora_ImportList **list);

/* A short English text for `failure`, such as "no PE signature"; never NULL, also for a value
 * that is no reason. Static: never freed. */
ZELVORA_API const char *zelvora_DescribeFailure(zelvora_Failure failure);

/* The loaded library's version, "MAJOR.MINOR.PATCH" (static text): a program built against
 * 1.3 may run with any later 1.x. */
ZELVORA_API const char *zelvora_Version(void);

#ifdef __cplusplus
}
#endif

#endif /* ZELVORA_ZELVORA_H */
