/* Zelvora's import reader for C and for every language that calls C (Go through cgo, Rust,
 * C#, Python's ctypes, ...): what a Windows PE image imports, without loading it. The import
 * list of a 32-bit image, as zelvora prints it; the records of both import directories of an
 * image of either layout, and its import hash; its exports and export hash.
 *
 * C99, and valid C++. Link the shared library: libzelvora.so.1 on Linux (CMake:
 * find_package(Zelvora 1.4), target Zelvora::reader_shared; or `pkg-config --libs zelvora-c`),
 * zelvora.dll through its import library libzelvora.dll.a with MinGW-w64. The C++ interface
 * (<zelvora/import_list.h>, <zelvora/image_imports.h>, <zelvora/image_exports.h>) is the
 * static library's; this one is the shared library's, and its ABI holds across 1.x
 * (docs/c-interface.md says what may change). The library needs OpenSSL's libcrypto on Linux (the hashes' MD5 and SHA-256).
 *
 * Ownership. Every object the library hands out is the library's to free, with the function
 * named for it: a list with zelvora_FreeImportList, an image's records with
 * zelvora_FreeImageImports, its exports with zelvora_FreeImageExports. Texts returned by accessors belong to the handle they come from
 * and live until it is freed. The library keeps no pointer to anything of the caller's after
 * a call returns.
 *
 * Threads. The library has no global state that calls share (on POSIX each thread that reads
 * a file keeps a block buffer of 32 KiB of its own, until it ends). Any thread may call any
 * function at any time; calls on different handles never interact, and one handle may be
 * read from many threads at once. Freeing a handle while another thread still reads it is
 * undefined. On Windows a file is opened without sharing: a second call on the same file at
 * the same time fails with NOT_OPENED.
 *
 * Cost. A call on N bytes (a file's size, or `size` in memory) takes the time and memory of
 * the C++ interface's call on them (at most 8 * N + 1 MiB of texts, and time bounded by a
 * multiple of N; see <zelvora/import_list.h>); a list adds one copy of its texts, in a single
 * allocation. Accessors take constant time.
 *
 * Failures. Every call that can fail returns a zelvora_Failure: ZELVORA_FAILURE_NONE (0) on
 * success, else the reason. Reasons 1 to 9 are those of the C++ enumeration ImportListFailure,
 * value for value; ZELVORA_FAILURE_INVALID_ARGUMENT (-1) and ZELVORA_FAILURE_UNSUPPORTED (-2)
 * are the C interface's own: a call that the library refuses before reading anything, and
 * one that its build cannot serve. No C++ exception ever leaves the
 * library: running out of memory gives ZELVORA_FAILURE_TOO_LARGE, as the C++ interface
 * reports it.
 *
 * Undefined, and not detectable without global state: a handle that was freed (a copy kept
 * after its free), a pointer that the library did not return, a buffer shorter than the size
 * given, and bytes that change during a call. Defined, and clear errors: NULL pointers
 * (ZELVORA_FAILURE_INVALID_ARGUMENT, or the value that an accessor names for them), freeing
 * through the same variable twice (the first free sets it to NULL, so the second frees
 * nothing), and every value of every integer argument. */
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
    ZELVORA_FAILURE_UNSUPPORTED = -2,      /* this build of the library cannot do it: the
                                            * import hash of a build made without one */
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

/* The records of an image of either layout (PE32 or PE32+): those of its import directory and
 * of its delay-load import directory, and its import hash. The rules of the walk are those of
 * the C++ interface <zelvora/image_imports.h>, whose results these are, field for field. */

/* Which of an image's directories: the import directory (data directory 1), or the delay-load
 * import directory (data directory 13). */
enum {
    ZELVORA_DIRECTORY_IMPORTS = 0,
    ZELVORA_DIRECTORY_DELAY_IMPORTS = 1
};

/* The optional header's layout, from its Magic: 0x20B is PE32+, every other value PE32. */
enum {
    ZELVORA_LAYOUT_PE32 = 0,
    ZELVORA_LAYOUT_PE32_PLUS = 1
};

/* One imported function, as zelvora_GetImportRecord fills it in. A later 1.x may add fields
 * at the end, never change these: the caller says how large its struct is. Texts belong to
 * the image's handle and live until it is freed. */
typedef struct zelvora_ImportRecord {
    const char *module;       /* the descriptor's module name, NUL-terminated, any byte but NUL */
    size_t moduleLength;      /* its bytes, without the NUL */
    const char *name;         /* the function's name; "" when byOrdinal */
    size_t nameLength;
    uint32_t iatRva;          /* the RVA of the slot the loader fills: the IAT's, or the
                               * delay IAT's for a delay-load record */
    uint32_t moduleHandleRva; /* delay-load records: the RVA of the module handle slot; else 0 */
    uint16_t ordinal;         /* when byOrdinal: the thunk's low 16 bits; else 0 */
    uint16_t hint;            /* when by name: the hint before the name; else 0 */
    uint8_t byOrdinal;        /* 1 by ordinal, 0 by name */
    uint8_t rvaBased;         /* delay-load records: 1 when the descriptor's attributes say
                               * RVAs, 0 for the old form of virtual addresses; else 0 */
} zelvora_ImportRecord;

/* An image's records and layout. Opaque: only the functions below reach it. */
typedef struct zelvora_ImageImports zelvora_ImageImports;

/* Reads the image in the file at `path` (`pathLength` bytes, as for zelvora_GetImportList).
 * On success *image is a new handle for the caller to free with zelvora_FreeImageImports; on
 * failure *image is NULL and the reason is that of the C++ ReadImageImports: never
 * PE32_PLUS_IMAGE or NO_IMPORT_DIRECTORY (an image that imports nothing has no records).
 * Cost: as the C++ call, within the budget of 8 * N + 1 MiB of texts for N bytes. */
ZELVORA_API zelvora_Failure zelvora_ReadImageImports(const char *path, size_t pathLength,
                                                     zelvora_ImageImports **image);

/* The same over the `size` bytes at `bytes` (NULL only when size is 0), only read, and
 * unchanged during the call. */
ZELVORA_API zelvora_Failure zelvora_ReadImageImportsFromMemory(const unsigned char *bytes, size_t size,
                                                               zelvora_ImageImports **image);

/* Why the walk of the image's delay-load import directory stopped short:
 * ZELVORA_FAILURE_NONE when it was read to its end or is absent; else OUTSIDE_FILE or
 * TOO_LARGE, as the C++ ImageImports::delayImportsFailure says. Such an image still reads
 * (zelvora_ReadImageImports gives NONE): its import directory's records and import hash are
 * whole, and its delay-load records are those of the descriptors before the broken one.
 * ZELVORA_FAILURE_INVALID_ARGUMENT for NULL. Since 1.4. */
ZELVORA_API zelvora_Failure zelvora_ImageDelayImportsFailure(const zelvora_ImageImports *image);
/* ZELVORA_LAYOUT_PE32 or ZELVORA_LAYOUT_PE32_PLUS; -1 for NULL. */
ZELVORA_API int32_t zelvora_ImageLayout(const zelvora_ImageImports *image);

/* The COFF header's Machine, such as 0x8664 (x64) or 0x14C (x86), whatever value the file
 * holds (zelvora_MachineName names the usual ones); 0 for NULL. Since 1.4. */
ZELVORA_API uint32_t zelvora_ImageMachine(const zelvora_ImageImports *image);

/* 1 when the COFF header's Characteristics has IMAGE_FILE_DLL (0x2000), else 0; -1 for NULL.
 * Since 1.4. */
ZELVORA_API int32_t zelvora_ImageIsDll(const zelvora_ImageImports *image);

/* The number of records of `directory` (a ZELVORA_DIRECTORY_* value); 0 for NULL or a value
 * that names no directory. */
ZELVORA_API size_t zelvora_ImportRecordCount(const zelvora_ImageImports *image, int32_t directory);

/* Fills *record with record `index` (0 first, in the file's order) of `directory`.
 * `recordSize` is sizeof(zelvora_ImportRecord) as the caller was built: at least 1.3's; the
 * library writes that many bytes, zero past the fields it knows. INVALID_ARGUMENT (and
 * *record untouched) for a NULL pointer, a directory that is none, an index from the count
 * on, or a size below 1.3's struct. Constant time. */
ZELVORA_API zelvora_Failure zelvora_GetImportRecord(const zelvora_ImageImports *image, int32_t directory,
                                                    size_t index, zelvora_ImportRecord *record,
                                                    size_t recordSize);

/* The size of a buffer that takes any import hash: 32 hex digits and a NUL. */
#define ZELVORA_IMPORT_HASH_SIZE 33

/* Writes the image's import hash into `hash` (`hashSize` bytes, at least
 * ZELVORA_IMPORT_HASH_SIZE): 32 lowercase hex digits, NUL-terminated, as pefile's
 * get_imphash() gives it (YARA's pe.imphash() differs on some images), from the import
 * directory's records alone; "" for an image with none that count (as pefile). Computed
 * anew by each call: time linear in the records' texts. INVALID_ARGUMENT for NULL pointers
 * or a smaller buffer; UNSUPPORTED from a library built without the import hash
 * (ZELVORA_IMPORT_HASH=OFF, for systems without libcrypto; never the packages'). */
ZELVORA_API zelvora_Failure zelvora_ComputeImportHash(const zelvora_ImageImports *image, char *hash,
                                                      size_t hashSize);

/* Frees *image and sets it to NULL; nothing when `image` or *image is NULL. */
ZELVORA_API void zelvora_FreeImageImports(zelvora_ImageImports **image);

/* The name of a COFF Machine value: "x86" (0x14C), "x64" (0x8664), "ARM" (0x1C0), "ARMNT"
 * (0x1C4), "ARM64" (0xAA64), "ARM64EC" (0xA641), "ARM64X" (0xA64E), "CHPE x86" (0x3A64); ""
 * for every other value. Static: never freed. Since 1.4. */
ZELVORA_API const char *zelvora_MachineName(uint32_t machine);

/* The exports of an image of either layout (since 1.4): its export directory's DLL name and
 * ordinal base, one record per exported function in ordinal order, and its export hash;
 * beside them the image's machine and whether it is a DLL. The rules of the walk are those of
 * the C++ interface <zelvora/image_exports.h>, whose results these are, field for field. */

/* One exported function, as zelvora_GetExportRecord fills it in. A later 1.x may add fields
 * at the end, never change these: the caller says how large its struct is. Texts are
 * NUL-terminated, of the file's bytes (any byte but NUL), and belong to the exports' handle. */
typedef struct zelvora_ExportRecord {
    uint64_t ordinal;             /* the ordinal base + the slot index, without wrapping: may
                                   * exceed 2^32 - 1 for a hostile base */
    const char *name;             /* the first of its names in name table order; NULL when it
                                   * has none (exported by ordinal alone) */
    size_t nameLength;
    size_t nameCount;             /* how many names it has; zelvora_ExportName gives each */
    const char *forwarder;        /* a forwarder's text, "MODULE.NAME" or "MODULE.#ORDINAL";
                                   * NULL for a function of the image's own */
    size_t forwarderLength;
    const char *forwarderModule;  /* the forwarder's text before its last dot; "" without a
                                   * dot, NULL when not forwarded */
    size_t forwarderModuleLength;
    const char *forwarderName;    /* the text after the last dot when not by ordinal, else "";
                                   * NULL when not forwarded */
    size_t forwarderNameLength;
    uint32_t rva;                 /* the address table slot's value */
    uint16_t forwarderOrdinal;    /* when forwarderByOrdinal: the number after "#"; else 0 */
    uint8_t forwarded;            /* 1 when rva lies inside the export directory: a forwarder */
    uint8_t forwarderByOrdinal;   /* 1 for "MODULE.#ORDINAL" (1 to 5 digits, up to 65535) */
} zelvora_ExportRecord;

/* An image's exports. Opaque: only the functions below reach it. */
typedef struct zelvora_ImageExports zelvora_ImageExports;

/* Reads the exports of the image in the file at `path` (`pathLength` bytes, as for
 * zelvora_GetImportList). On success *exports is a new handle for the caller to free with
 * zelvora_FreeImageExports; on failure *exports is NULL and the reason is that of the C++
 * ReadImageExports: never PE32_PLUS_IMAGE or NO_IMPORT_DIRECTORY (an image that exports
 * nothing has no records). Cost: as the C++ call, within the budget of 8 * N + 1 MiB. */
ZELVORA_API zelvora_Failure zelvora_ReadImageExports(const char *path, size_t pathLength,
                                                     zelvora_ImageExports **exports);

/* The same over the `size` bytes at `bytes` (NULL only when size is 0), only read, and
 * unchanged during the call. */
ZELVORA_API zelvora_Failure zelvora_ReadImageExportsFromMemory(const unsigned char *bytes, size_t size,
                                                               zelvora_ImageExports **exports);

/* The DLL's name from the export directory, NUL-terminated, of *length bytes (written when
 * `length` is not NULL); "" without a directory or with a Name of 0. NULL (and *length 0)
 * for NULL. */
ZELVORA_API const char *zelvora_ExportsDllName(const zelvora_ImageExports *exports, size_t *length);

/* The export directory's ordinal base (Base); 0 without a directory or for NULL. */
ZELVORA_API uint32_t zelvora_ExportsOrdinalBase(const zelvora_ImageExports *exports);

/* As zelvora_ImageLayout, zelvora_ImageMachine and zelvora_ImageIsDll, for the exports'
 * image: -1, 0 and -1 for NULL. */
ZELVORA_API int32_t zelvora_ExportsLayout(const zelvora_ImageExports *exports);
ZELVORA_API uint32_t zelvora_ExportsMachine(const zelvora_ImageExports *exports);
ZELVORA_API int32_t zelvora_ExportsIsDll(const zelvora_ImageExports *exports);

/* The number of exported functions (records); 0 for NULL. */
ZELVORA_API size_t zelvora_ExportRecordCount(const zelvora_ImageExports *exports);

/* Fills *record with record `index` (0 first, in ordinal order). `recordSize` is
 * sizeof(zelvora_ExportRecord) as the caller was built: at least 1.4's; the library writes
 * that many bytes, zero past the fields it knows. INVALID_ARGUMENT (and *record untouched)
 * for a NULL pointer, an index from the count on, or a size below 1.4's struct. Constant
 * time. */
ZELVORA_API zelvora_Failure zelvora_GetExportRecord(const zelvora_ImageExports *exports, size_t index,
                                                    zelvora_ExportRecord *record, size_t recordSize);

/* Name `nameIndex` (0 first, in name table order; the record's nameCount of them) of record
 * `index`: NUL-terminated, of *length bytes (written when `length` is not NULL). NULL (and
 * *length 0) for NULL or either index past its count. Constant time. */
ZELVORA_API const char *zelvora_ExportName(const zelvora_ImageExports *exports, size_t index, size_t nameIndex,
                                           size_t *length);

/* The size of a buffer that takes any export hash: 64 hex digits and a NUL. */
#define ZELVORA_EXPORT_HASH_SIZE 65

/* Writes the image's export hash into `hash` (`hashSize` bytes, at least
 * ZELVORA_EXPORT_HASH_SIZE): 64 lowercase hex digits, NUL-terminated, as pefile's
 * get_exphash() gives it; "" when no name takes part (see <zelvora/image_exports.h>).
 * Computed anew by each call: time linear in the names' texts. INVALID_ARGUMENT for NULL
 * pointers or a smaller buffer; UNSUPPORTED from a library built without the hashes
 * (ZELVORA_IMPORT_HASH=OFF). */
ZELVORA_API zelvora_Failure zelvora_ComputeExportHash(const zelvora_ImageExports *exports, char *hash,
                                                      size_t hashSize);

/* Frees *exports and sets it to NULL; nothing when `exports` or *exports is NULL. */
ZELVORA_API void zelvora_FreeImageExports(zelvora_ImageExports **exports);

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
