// Zelvora's image import reader: what a Windows PE image of either layout (PE32 or PE32+)
// imports, from its import directory and its delay-load import directory, one record per
// imported function, and the image's import hash ("imphash") as the field computes it.
//
// Link Zelvora::reader (CMake: find_package(Zelvora 1.4)) or `pkg-config --libs zelvora`;
// the import hash needs OpenSSL's libcrypto on Linux (the package and pkg-config name it)
// and the system's BCrypt on Windows. This interface sits beside <zelvora/import_list.h>,
// whose functions keep reading as they always did; it shares its failure reasons.
//
// Threads. Any thread may call the functions at any time, as those of import_list.h: calls
// share no mutable state. Files are opened and read as GetImportList reads them (POSIX:
// pread in blocks of 4 KiB, no mapping, no signal handler, Changed when the file changed
// during the call; Windows: opened without sharing and mapped).
//
// Layout. The optional header's Magic decides: 0x20B is PE32+ (64-bit thunks, the ordinal
// flag in bit 63, the data directories 16 bytes further on); every other value, 0x10B and
// anything a file may hold, is read as PE32, as pefile, YARA and the Windows tools do. A
// Magic that lies about the layout gives what that layout reads from the bytes, or a reason.
//
// Rules of the walk (both directories).
// - A directory is absent (its list empty, the call true) when the optional header's
//   NumberOfRvaAndSizes does not reach it or its RVA is 0; its Size is not read, as the
//   loader does not read it: a table ends at its terminator, whatever the Size says.
// - The image is read as the loader maps it (since 1.4). An RVA goes through the first
//   section in table order that holds it: one whose VirtualAddress <= RVA < VirtualAddress +
//   VirtualSize (SizeOfRawData when VirtualSize is 0), the size rounded up to the unit in
//   which the loader maps it (SectionAlignment, at most a page of 4 KiB; none when that is
//   not a power of two). Its bytes are the file's from
//   PointerToRawData on (rounded down to a multiple of 512 when FileAlignment is at least
//   512, as the loader and pefile round it) for SizeOfRawData bytes, and zeros past those or
//   past the end of the file: a descriptor table, a thunk array or a name that runs into them
//   ends there. An RVA in no section is read at the file offset equal to it while that lies
//   in the file (as the loader maps the headers), and as zeros from the end of the file up to
//   the first section, or to the end of SizeOfImage's last 4 KiB page when that comes first
//   (an image without sections is mapped as one piece). Every other RVA lies outside the
//   image: OutsideFile.
// - Import descriptors are read in the file's order up to the one whose Name and FirstThunk
//   are both 0; a descriptor with one of them 0 ends the table as well (the loader and the
//   peers stop there). Delay-load descriptors end at the one whose Name is 0.
// - The functions of an import descriptor come from its lookup table (OriginalFirstThunk),
//   else, when that is 0, from its address table (FirstThunk): the IAT slot of the k-th
//   lookup entry is FirstThunk + k * thunk size either way. A delay-load descriptor's come
//   from its import name table, the slot from its delay IAT. Each thunk array ends at its
//   zero entry.
// - A thunk with the ordinal flag (bit 31 in PE32, bit 63 in PE32+) imports by ordinal: its
//   low 16 bits (the other bits are ignored, as the loader does). Otherwise its low 31 bits
//   are the RVA of a hint (16 bits) and a zero-terminated name.
// - A delay-load descriptor whose Attributes has bit 0 clear holds virtual addresses (the
//   old form): its Name, handle, IAT and name table fields, and the name table's by-name
//   entries, are read as VA - ImageBase (modulo 2^32), and rvaBased says false. With bit 0
//   set they are RVAs and rvaBased says true.
// - Texts are the file's bytes, unchanged: a hostile file may put any byte but zero into them.
// - One broken table does not hide the others: a delay-load directory whose walk fails
//   (OutsideFile, TooLarge) leaves the call true, with the import directory's records and so
//   the import hash whole, and its reason in delayImportsFailure. A failure in the import
//   directory fails the call, since the hash would be wrong without it.
//
// Cost. A call on N bytes spends at most the budget of import_list.h (8 * N + 1 MiB, never
// more than 32 MiB): each record costs sizeof(ImportRecord) plus its module name plus twice
// its function name (once as examined, once as kept), each descriptor sizeof(std::string)
// plus its module name; at that budget the call stops with TooLarge, so its time and memory
// are bounded by a fixed multiple of N. A text is followed for at most the budget left, so
// that one that runs through many sections mapping the same bytes costs no more than that. Reading a file on POSIX adds the reader's block buffer of 32 KiB, off the
// caller's stack, as for GetImportList.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "import_list.h"

// The optional header's layout, from its Magic (see Layout above).
enum class ImageLayout {
    Pe32,      // 32-bit thunks; every Magic but 0x20B
    Pe32Plus,  // 64-bit thunks; Magic 0x20B
};

// One imported function.
struct ImportRecord {
    std::string module;        // the descriptor's module name, as the file holds it
    std::string name;          // the function's name; empty when byOrdinal
    std::uint16_t ordinal = 0; // when byOrdinal: the thunk's low 16 bits
    std::uint16_t hint = 0;    // when by name: the hint before the name
    bool byOrdinal = false;
    // The RVA of the slot the loader fills with the function's address: the import address
    // table's (FirstThunk), or for a delay-load record the delay IAT's.
    std::uint32_t iatRva = 0;
    // The RVA of the thunk that named the function: its entry in the descriptor's lookup
    // table, in its address table when it has none (then equal to iatRva), or in the delay
    // import name table.
    std::uint32_t thunkRva = 0;
    // Delay-load records only (0 and false in import directory records): the RVA of the
    // descriptor's module handle slot, and whether its attributes say RVAs (see the rules
    // above; for the old VA form both slots are given as RVAs all the same).
    std::uint32_t moduleHandleRva = 0;
    bool rvaBased = false;
};

struct ImageImports {
    ImageLayout layout = ImageLayout::Pe32;
    std::uint16_t machine = 0;  // the COFF header's Machine (ImageMachineName names it; since 1.4)
    bool isDll = false;         // its Characteristics has IMAGE_FILE_DLL (0x2000; since 1.4)
    std::vector<ImportRecord> imports;       // data directory 1, in the file's order
    std::vector<ImportRecord> delayImports;  // data directory 13, in the file's order
    // None when the delay-load import directory was walked to its end, or is absent; else
    // why its walk stopped (OutsideFile or TooLarge, as for the whole call; OutsideFile also
    // when the directory's entry in the optional header lies past the end of the file).
    // delayImports then holds the records of the descriptors before the one that failed,
    // and none of that one's: nothing read from a whole descriptor is lost, and no part of a
    // broken one passes for all of it. (Since 1.4.)
    ImportListFailure delayImportsFailure = ImportListFailure::None;
};

// Fills `image` from the file at `path`. True when the file was read, carries both
// signatures and its import directory, when present, was walked to its end; `failure` then
// says None (and image.delayImportsFailure how the delay-load directory's walk went).
// False otherwise, with both lists empty and `failure` naming the first check that failed,
// in the order of ImportListFailure: NotOpened, NotMapped, Changed as for GetImportList;
// NoDosSignature, NoPeSignature; OutsideFile when a header lies past the end of the file, or
// a descriptor, thunk, name or terminator of the import directory outside the image as
// mapped (see the rules); TooLarge at the budget (also before std::bad_alloc passes on, with
// the lists emptied). Never Pe32PlusImage, and never NoImportDirectory: an
// image that imports nothing reads fine, with empty lists.
bool ReadImageImports(const std::string& path, ImageImports& image, ImportListFailure& failure);

// As above, and writes to `openError` on every return the system's error code of the failed
// open when `failure` is NotOpened (POSIX: errno; Windows: GetLastError()), else 0, as
// GetImportList's five-argument form does: what a caller needs to word the failure as the
// system's own tools do, without opening the file again. (Since 1.4.)
bool ReadImageImports(const std::string& path, ImageImports& image, ImportListFailure& failure, int& openError);

// The same over the `size` bytes at `bytes` (only read, never beyond `size`; they must stay
// unchanged and readable during the call). Never NotOpened, NotMapped or Changed.
bool ReadImageImportsFromMemory(const unsigned char* bytes, std::size_t size, ImageImports& image,
                                ImportListFailure& failure);

// The import hash of `image`, as pefile's PE.get_imphash() computes it: 32 lowercase hex digits of the MD5 of "module.function" texts joined by commas, one
// per record of the import directory (delay-load records take no part), in the file's order:
// - module: the module name lowercased (ASCII), its extension dropped when it is "dll",
//   "ocx" or "sys" (after the last dot, in any case);
// - function: the name lowercased; an ordinal of ws2_32.dll, wsock32.dll or oleaut32.dll
//   named through pefile's ordinal tables (the record's module name, in any
//   case), lowercased; any other ordinal "ord" and its decimal number.
// Which records reach it, as in pefile: a function name is read up to its 512th byte; one
// that is empty, or holds a byte other than ASCII letters, digits and `._?@$()<>`, is left
// out, as is ordinal 0; a module name is read up to its 512th byte, and one holding a byte
// other than ASCII letters, digits, `!#$%&'()-@^_`{}~+,.;=[]` and the slashes is hashed as
// "*invalid*". pefile's cap on the thunks it reads holds too: it reads each descriptor's
// lookup table and its address table, counting each entry and each table's terminator, and
// stops after 8192 (a descriptor's records count as its lookup table's entries, and twice
// when it has one; see thunkRva); the records after that point take no part. pefile's guesses
// about corrupt thunk tables (a thunk by ordinal above 65535, fifteen repeated name RVAs,
// names spread over 128 MiB) are not made: no image a linker makes meets them
// (docs/library.md lists the differences).
// An image with no record in its import directory gives "", as pefile gives. YARA's
// pe.imphash() (4.2.3) differs: on such an image it gives the MD5 of the empty text
// (d41d8cd98f00b204e9800998ecf8427e); it drops ".dll" only from a module name with a single
// dot ("libpython3.11.dll.function" where this gives "libpython3.11.function"); it ignores
// pefile's cap of 8192 thunks and hashes the first 16,384 records; and it keeps function names
// that pefile leaves out for their bytes (docs/library.md). Costs time linear in the
// records' texts; MD5 from OpenSSL's libcrypto (Linux) or BCrypt (Windows). A library
// configured with ZELVORA_IMPORT_HASH=OFF (for a target without libcrypto) throws
// std::runtime_error here; every package of Zelvora's has it on.
std::string ComputeImportHash(const ImageImports& image);
