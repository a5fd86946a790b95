// Zelvora's image export reader: what a Windows PE image of either layout (PE32 or PE32+)
// exports, from its export directory (data directory 0), one record per exported function
// in ordinal order, the forwarders among them, and the image's export hash ("exphash") as
// the field computes it; beside them the image's machine and whether it is a DLL.
//
// Link Zelvora::reader (CMake: find_package(Zelvora 1.3)) or `pkg-config --libs zelvora`;
// the export hash needs OpenSSL's libcrypto on Linux and the system's BCrypt on Windows, as
// the import hash does. This interface sits beside <zelvora/image_imports.h>, whose
// ImageLayout it shares, and <zelvora/import_list.h>, whose failure reasons it shares.
//
// Threads. Any thread may call the functions at any time, as those of import_list.h: calls
// share no mutable state. Files are opened and read as ReadImageImports reads them (POSIX:
// pread in blocks of 4 KiB, no mapping, no signal handler, Changed when the file changed
// during the call; Windows: opened without sharing and mapped).
//
// Layout. As in image_imports.h: the optional header's Magic decides, 0x20B is PE32+ and
// every other value is read as PE32. The export directory itself is the same in both.
//
// Rules of the walk.
// - The directory is absent (no records, the call true) when NumberOfRvaAndSizes does not
//   reach it or its RVA is 0 (most programs). Its Size is not read for that; it only bounds
//   the forwarders (below).
// - Every RVA goes through the first section in table order that holds it; an RVA in no
//   section is read at the file offset equal to it (as the loader maps the headers). Each
//   table (the address table, the name pointer table, the name ordinal table) is read from
//   the file offset of its first entry on, as one run of bytes.
// - The directory's 40 bytes, the three tables as long as its counts say and every text they
//   name must lie in the file, each text up to a zero byte inside the file: otherwise the call
//   fails with OutsideFile. A count may promise no more than the file holds.
// - The DLL's name is the text at the directory's Name; a Name of 0 gives "".
// - One record per non-zero slot of the address table, in slot order, which is ordinal order:
//   its ordinal is Base + slot index, counted in 64 bits (a Base near 2^32 gives ordinals
//   above 2^32 - 1, which no loader can ask for, instead of wrapping). A slot of 0 is no
//   export and gives no record (linkers leave such slots between ordinals that are used).
// - Names come from the name pointer table and the name ordinal table, in the name table's
//   order; each names the function at its ordinal table entry's slot index (Base is not
//   subtracted: the entry is an index). A function may have several names (all kept, in
//   name table order) or none. Nothing assumes the name table is sorted, although every
//   linker sorts it. A name RVA that points into another name gives the rest of that name.
// - A name whose slot index lies outside the address table (bad input), or whose slot is 0,
//   names no export: it is kept in ImageExports::unboundNames, with its index, and is in no
//   record.
// - A function whose RVA lies inside the directory's own range [RVA, RVA + Size) (computed
//   without wrapping; a Size of 0 gives an empty range) is a forwarder: the zero-terminated
//   text there, "MODULE.NAME" or "MODULE.#ORDINAL". Its parts are cut at its last dot: the
//   module before it, and after it either "#" and 1 to 5 decimal digits of a value up to
//   65535 (by ordinal) or anything else (the name, which may be empty). A text without a dot
//   has no parts (module and name empty, by name).
// - Texts are the file's bytes, unchanged: a hostile file may put any byte but zero into them.
//
// Cost. A call on N bytes spends at most the budget of import_list.h (8 * N + 1 MiB, never
// more than 32 MiB): each slot and each name table entry examined costs its bytes in the
// tables (4, and 6), each record sizeof(ExportRecord), each name sizeof(ExportName) plus
// twice its text (once as examined, once as kept), each forwarder three times its text (as
// examined, as kept, its parts), the DLL's name twice; at that budget the call stops with
// TooLarge, so its time and memory are bounded by a fixed multiple of N. Reading a file on
// POSIX adds the reader's block buffer of 32 KiB, off the caller's stack.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "image_imports.h"
#include "import_list.h"

// The COFF header's Machine values that have names here (ImageMachineName).
constexpr std::uint16_t MachineX86 = 0x014C;      // IMAGE_FILE_MACHINE_I386
constexpr std::uint16_t MachineX64 = 0x8664;      // IMAGE_FILE_MACHINE_AMD64
constexpr std::uint16_t MachineArm = 0x01C0;      // IMAGE_FILE_MACHINE_ARM
constexpr std::uint16_t MachineArmNt = 0x01C4;    // IMAGE_FILE_MACHINE_ARMNT (Thumb-2)
constexpr std::uint16_t MachineArm64 = 0xAA64;    // IMAGE_FILE_MACHINE_ARM64
constexpr std::uint16_t MachineArm64Ec = 0xA641;  // IMAGE_FILE_MACHINE_ARM64EC
constexpr std::uint16_t MachineArm64X = 0xA64E;   // IMAGE_FILE_MACHINE_ARM64X
constexpr std::uint16_t MachineChpeX86 = 0x3A64;  // IMAGE_FILE_MACHINE_CHPE_X86

// "x86", "x64", "ARM", "ARMNT", "ARM64", "ARM64EC", "ARM64X", "CHPE x86" for the values
// above; "" for any other. Never null; the text lives as long as the program.
const char* ImageMachineName(std::uint16_t machine);

// One entry of the name table.
struct ExportName {
    std::string text;            // as the file holds it
    std::uint32_t position = 0;  // its index in the name table (0: the table's first entry)
    std::uint32_t slot = 0;      // its name ordinal table entry: the slot index it names
};

// One exported function: a non-zero slot of the address table.
struct ExportRecord {
    std::uint64_t ordinal = 0;       // Base + slot index, without wrapping (see the rules)
    std::uint32_t rva = 0;           // the slot's value
    std::vector<ExportName> names;   // in name table order; empty when exported by ordinal only
    bool forwarded = false;          // rva lies inside the export directory's range
    // When forwarded: the text at rva, and its parts (see the rules).
    std::string forwarder;
    std::string forwarderModule;
    std::string forwarderName;       // empty when forwarderByOrdinal
    bool forwarderByOrdinal = false;
    std::uint16_t forwarderOrdinal = 0;
};

struct ImageExports {
    ImageLayout layout = ImageLayout::Pe32;
    std::uint16_t machine = 0;       // the COFF header's Machine (ImageMachineName)
    bool isDll = false;              // its Characteristics has IMAGE_FILE_DLL (0x2000)
    bool hasDirectory = false;       // data directory 0 is present (see the rules)
    std::uint32_t directoryRva = 0;  // data directory 0 as the optional header gives it
    std::uint32_t directorySize = 0;
    // The directory's fields (0 and "" without it).
    std::string dllName;
    std::uint32_t timeDateStamp = 0;
    std::uint32_t ordinalBase = 0;
    std::uint32_t functionCount = 0;  // NumberOfFunctions: slots of the address table
    std::uint32_t nameCount = 0;      // NumberOfNames
    std::vector<ExportRecord> exports;       // in ordinal order
    std::vector<ExportName> unboundNames;    // names of no export, in name table order
};

// Fills `exports` from the file at `path`. True when the file was read, carries both
// signatures and its export directory, when present, was read whole; `failure` then says
// None. False otherwise, with every field as a new ImageExports holds it and `failure`
// naming the first check that failed, in the order of ImportListFailure: NotOpened,
// NotMapped, Changed as for GetImportList; NoDosSignature, NoPeSignature; OutsideFile when a
// header, table or text lies past the end of the file (see the rules); TooLarge at the budget
// (also before std::bad_alloc passes on). Never Pe32PlusImage, and never NoImportDirectory:
// an image that exports nothing reads fine, with no records.
bool ReadImageExports(const std::string& path, ImageExports& exports, ImportListFailure& failure);

// As above, and writes to `openError` on every return the system's error code of the failed
// open when `failure` is NotOpened (POSIX: errno; Windows: GetLastError()), else 0, as
// ReadImageImports's four-argument form does.
bool ReadImageExports(const std::string& path, ImageExports& exports, ImportListFailure& failure, int& openError);

// The same over the `size` bytes at `bytes` (only read, never beyond `size`; they must stay
// unchanged and readable during the call). Never NotOpened, NotMapped or Changed.
bool ReadImageExportsFromMemory(const unsigned char* bytes, std::size_t size, ImageExports& exports,
                                ImportListFailure& failure);

// The export hash of `exports`, as pefile 2023.2.7's PE.get_exphash() computes it: 64
// lowercase hex digits of the SHA-256 of the exported names, lowercased (ASCII), joined by
// commas, in pefile's order: the names in name table order (unbound ones included), each
// taken as follows until one ends the list. A name whose slot index lies outside the address
// table makes the hash "" (pefile then drops every export); a name of an empty slot is passed
// over; a name is read up to its 512th byte; one holding a byte other than ASCII letters,
// digits and the printable punctuation but ';' and '=' ends the list, and so do the 11th name
// of one text and one RVA and the 8193rd distinct pair of them. pefile's guess that a name table
// larger than what its section's raw data holds after it is corrupt is not made: no image a
// linker makes meets it (docs/library.md lists the differences). "" when no name takes part,
// as pefile gives. Costs time linear in the names' texts, in one pass with one buffer for the
// joined names (a sort of the names only when their positions are not those that a read
// gives: each of 0 to the number of names - 1 once); SHA-256 from OpenSSL's libcrypto (Linux)
// or BCrypt (Windows). A library configured with
// ZELVORA_IMPORT_HASH=OFF throws std::runtime_error here, as ComputeImportHash does.
std::string ComputeExportHash(const ImageExports& exports);
