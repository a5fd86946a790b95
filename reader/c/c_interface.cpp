// The C interface (<zelvora/zelvora.h>) over the C++ one: arguments checked, exceptions
// turned into reasons, and each list copied into one block of malloc's memory that the
// caller frees through the library.
#include "include/zelvora/zelvora.h"

#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>
#include <string>
#include <vector>

#include "image_exports.h"
#include "image_imports.h"
#include "import_list.h"

// The C++ records themselves: each record's texts are the strings' own, NUL-terminated.
struct zelvora_ImageImports {
    // The C++ reader fills this record in place; the pointers that zelvora_GetImportRecord hands
    // out point into its strings, so they stay valid until zelvora_FreeImageImports deletes the
    // handle.
    ImageImports image;
};

struct zelvora_ImageExports {
    // Filled by ReadImageExports; zelvora_GetExportRecord and zelvora_ExportName return pointers
    // into its strings, valid until zelvora_FreeImageExports.
    ImageExports exports;
};

// One allocation: this header, then count + 1 offsets into the texts, then the texts, each
// followed by a NUL. Entry i runs from offsets[i] to offsets[i + 1] - 1.
struct zelvora_ImportList {
    // Number of entries; offsets holds one more value than this, so the last entry's length can be
    // taken by difference too.
    std::size_t count;
    // Points just past the header inside the same block. The header's size is a multiple of its
    // own alignment, which is at least size_t's, so these offsets are aligned.
    std::size_t* offsets;
    // Points past the offsets; chars need no alignment.
    char* texts;
};

namespace {

// The C enumeration mirrors the C++ one value for value; a new C++ reason must be added to
// both, with the same number.
static_assert(ZELVORA_FAILURE_NONE == static_cast<int>(ImportListFailure::None));
static_assert(ZELVORA_FAILURE_NOT_OPENED == static_cast<int>(ImportListFailure::NotOpened));
static_assert(ZELVORA_FAILURE_NOT_MAPPED == static_cast<int>(ImportListFailure::NotMapped));
static_assert(ZELVORA_FAILURE_NO_DOS_SIGNATURE == static_cast<int>(ImportListFailure::NoDosSignature));
static_assert(ZELVORA_FAILURE_NO_PE_SIGNATURE == static_cast<int>(ImportListFailure::NoPeSignature));
static_assert(ZELVORA_FAILURE_PE32_PLUS_IMAGE == static_cast<int>(ImportListFailure::Pe32PlusImage));
static_assert(ZELVORA_FAILURE_NO_IMPORT_DIRECTORY == static_cast<int>(ImportListFailure::NoImportDirectory));
static_assert(ZELVORA_FAILURE_OUTSIDE_FILE == static_cast<int>(ImportListFailure::OutsideFile));
static_assert(ZELVORA_FAILURE_CHANGED == static_cast<int>(ImportListFailure::Changed));
static_assert(ZELVORA_FAILURE_TOO_LARGE == static_cast<int>(ImportListFailure::TooLarge));

// Running out of memory has no reason of its own in the C enumeration, so it is reported as the
// too-large reason, the highest value zelvora_DescribeFailure maps through the C++ texts.
constexpr zelvora_Failure OutOfMemory = ZELVORA_FAILURE_TOO_LARGE;

// Any other value is rejected as an invalid argument before a file is opened or bytes are read.
bool ValidMode(std::int32_t mode)
{
    return mode == ZELVORA_MODE_MODULES || mode == ZELVORA_MODE_FUNCTIONS;
}

// The entries copied into a new list; null when memory runs out or the sizes overflow.
zelvora_ImportList* CopyList(const ImportList& entries)
{
    std::size_t textBytes = 0;
    for (const std::string& entry : entries) {
        // If entry.size() < SIZE_MAX - textBytes, then textBytes + entry.size() + 1 <= SIZE_MAX,
        // so the sum below never wraps.
        if (entry.size() >= SIZE_MAX - textBytes) return nullptr;
        textBytes += entry.size() + 1;
    }
    const std::size_t count = entries.size();
    // For example, 3 entries on a 64-bit build need 4 offsets, 32 bytes.
    const std::size_t offsetBytes = (count + 1) * sizeof(std::size_t);
    // A wrapped product no longer divides back to count + 1.
    if (offsetBytes / sizeof(std::size_t) != count + 1) return nullptr;
    const std::size_t header = sizeof(zelvora_ImportList);
    // Checked so that the three parts added in malloc's size do not wrap.
    if (textBytes > SIZE_MAX - header - offsetBytes) return nullptr;
    // One block for header, offsets and texts, so zelvora_FreeImportList releases the whole list
    // with one std::free.
    void* block = std::malloc(header + offsetBytes + textBytes);
    if (block == nullptr) return nullptr;
    auto* list = static_cast<zelvora_ImportList*>(block);
    list->count = count;
    list->offsets = reinterpret_cast<std::size_t*>(static_cast<char*>(block) + header);
    list->texts = static_cast<char*>(block) + header + offsetBytes;
    // `at` is the next free byte in texts. Entries "a.dll" and "b" give offsets 0, 6, 8 and texts
    // "a.dll\0b\0".
    std::size_t at = 0;
    for (std::size_t index = 0; index < count; ++index) {
        list->offsets[index] = at;
        std::memcpy(list->texts + at, entries[index].data(), entries[index].size());
        at += entries[index].size();
        list->texts[at++] = '\0';
    }
    // The closing offset equals textBytes.
    list->offsets[count] = at;
    return list;
}

// The C++ call's result as the C call's: a new list for None, else the reason.
zelvora_Failure Deliver(bool read, ImportListFailure failure, const ImportList& entries,
                        zelvora_ImportList** list)
{
    // The reason passes through unchanged; the static_asserts keep the numbers equal.
    if (!read) return static_cast<zelvora_Failure>(failure);
    *list = CopyList(entries);
    return *list == nullptr ? OutOfMemory : ZELVORA_FAILURE_NONE;
}

// Null for a null handle or an unknown directory; callers turn that into a count of 0 or an
// invalid argument.
const std::vector<ImportRecord>* Directory(const zelvora_ImageImports* image, std::int32_t directory)
{
    if (image == nullptr) return nullptr;
    if (directory == ZELVORA_DIRECTORY_IMPORTS) return &image->image.imports;
    if (directory == ZELVORA_DIRECTORY_DELAY_IMPORTS) return &image->image.delayImports;
    return nullptr;
}

// The struct as 1.3 defined it ends with rvaBased; a caller's may be longer, never shorter.
constexpr std::size_t RecordSizeOf1_3 = offsetof(zelvora_ImportRecord, rvaBased) + 1;

// The export record as 1.4 defined it ends with forwarderByOrdinal.
constexpr std::size_t ExportRecordSizeOf1_4 = offsetof(zelvora_ExportRecord, forwarderByOrdinal) + 1;

// `filled`'s first `recordSize` bytes into `record`: a longer struct of a later header gets
// zeros in the fields this library does not know.
void CopyRecord(const void* filled, std::size_t filledSize, void* record, std::size_t recordSize)
{
    // A caller struct of an earlier header that is shorter than ours gets only its own bytes; one
    // 16 bytes longer gets our struct and then 16 zero bytes.
    const std::size_t known = recordSize < filledSize ? recordSize : filledSize;
    std::memcpy(record, filled, known);
    if (recordSize > known) std::memset(static_cast<unsigned char*>(record) + known, 0, recordSize - known);
}

// A hash into the caller's buffer: `compute` gives it, `size` is the longest hash plus its NUL.
template <typename Compute>
zelvora_Failure WriteHash(Compute compute, char* hash, std::size_t size)
{
    try {
        const std::string computed = compute();
        // `size` is the library's constant, not the caller's buffer size, which the caller of
        // WriteHash has already checked is at least that large; a hash that would not fit with its
        // NUL is refused.
        if (computed.size() >= size) return ZELVORA_FAILURE_INVALID_ARGUMENT;
        // Copies the NUL too.
        std::memcpy(hash, computed.c_str(), computed.size() + 1);
        return ZELVORA_FAILURE_NONE;
    } catch (const std::bad_alloc&) {
        return OutOfMemory;
    } catch (...) {
        // std::runtime_error from a build without the hashes (ZELVORA_IMPORT_HASH=OFF).
        return ZELVORA_FAILURE_UNSUPPORTED;
    }
}

// Handle is one of the two C handle structs; `read` fills it and sets the reason, returning
// whether it succeeded.
template <typename Handle, typename Read>
zelvora_Failure ReadImage(Handle** image, Read read)
{
    try {
        // Owned here until it is handed out: a read that throws frees it.
        std::unique_ptr<Handle> made(new Handle);
        ImportListFailure failure = ImportListFailure::None;
        if (read(*made, failure)) {
            *image = made.release();
            // Only now does the caller own the handle; *image stays null on every other path.
            return ZELVORA_FAILURE_NONE;
        }
        // On a false read `made` is destroyed here, so a partly filled handle never reaches the
        // caller.
        return static_cast<zelvora_Failure>(failure);
    } catch (...) {
        // std::bad_alloc: the handle, the path's copy or the records (the C++ call has
        // freed what it held).
        return OutOfMemory;
    }
}

}  // namespace

extern "C" {

// The path is given as pointer and length and need not be NUL-terminated.
zelvora_Failure zelvora_GetImportList(const char* path, size_t pathLength, int32_t mode,
                                      zelvora_ImportList** list)
{
    // Checked first, since *list is written next and must be null on every failure.
    if (list == nullptr) return ZELVORA_FAILURE_INVALID_ARGUMENT;
    *list = nullptr;
    // A null path is accepted only with length 0, and is read as an empty name.
    if ((path == nullptr && pathLength != 0) || !ValidMode(mode)) return ZELVORA_FAILURE_INVALID_ARGUMENT;
    // The name reaches the system as a C string; an embedded NUL would cut it there and name
    // another file.
    if (pathLength != 0 && std::memchr(path, '\0', pathLength) != nullptr) return ZELVORA_FAILURE_INVALID_ARGUMENT;
    try {
        const std::string name(path == nullptr ? "" : path, pathLength);
        ImportList entries;
        ImportListFailure failure = ImportListFailure::None;
        // The mode, already checked by ValidMode, is passed through as an int.
        const bool read = GetImportList(name, entries, mode, failure);
        return Deliver(read, failure, entries, list);
    } catch (...) {
        // std::bad_alloc, from the path's copy, the walk or the entries: nothing else throws.
        return OutOfMemory;
    }
}

zelvora_Failure zelvora_GetImportListFromMemory(const unsigned char* bytes, size_t size, int32_t mode,
                                                zelvora_ImportList** list)
{
    if (list == nullptr) return ZELVORA_FAILURE_INVALID_ARGUMENT;
    *list = nullptr;
    if ((bytes == nullptr && size != 0) || !ValidMode(mode)) return ZELVORA_FAILURE_INVALID_ARGUMENT;
    // The walk reads nothing of an empty image, but gets a pointer it may compare.
    static const unsigned char none[1] = {0};
    try {
        ImportList entries;
        ImportListFailure failure = ImportListFailure::None;
        // The substituted pointer is used only when bytes is null, that is only when size is 0.
        const bool read = GetImportListFromMemory(bytes == nullptr ? none : bytes, size, entries, mode, failure);
        return Deliver(read, failure, entries, list);
    } catch (...) {
        return OutOfMemory;
    }
}

size_t zelvora_ImportListCount(const zelvora_ImportList* list)
{
    // A failed call leaves the list null, which thus reads as empty.
    return list == nullptr ? 0 : list->count;
}

const char* zelvora_ImportListEntry(const zelvora_ImportList* list, size_t index, size_t* length)
{
    if (list == nullptr || index >= list->count) {
        if (length != nullptr) *length = 0;
        return nullptr;
    }
    // The difference includes the NUL: offsets 0 and 6 give a length of 5.
    if (length != nullptr) *length = list->offsets[index + 1] - list->offsets[index] - 1;
    // NUL-terminated, inside the list's block, valid until the list is freed.
    return list->texts + list->offsets[index];
}

void zelvora_FreeImportList(zelvora_ImportList** list)
{
    if (list == nullptr) return;
    // std::free of a null pointer does nothing, and nulling *list makes a second free through the
    // same variable harmless.
    std::free(*list);
    *list = nullptr;
}

zelvora_Failure zelvora_ReadImageImports(const char* path, size_t pathLength, zelvora_ImageImports** image)
{
    if (image == nullptr) return ZELVORA_FAILURE_INVALID_ARGUMENT;
    *image = nullptr;
    if (path == nullptr && pathLength != 0) return ZELVORA_FAILURE_INVALID_ARGUMENT;
    if (pathLength != 0 && std::memchr(path, '\0', pathLength) != nullptr) return ZELVORA_FAILURE_INVALID_ARGUMENT;
    // The path is copied inside the lambda, so a std::bad_alloc from the copy is caught by
    // ReadImage and reported as OutOfMemory.
    return ReadImage(image, [&](zelvora_ImageImports& into, ImportListFailure& failure) {
        return ReadImageImports(std::string(path == nullptr ? "" : path, pathLength), into.image, failure);
    });
}

zelvora_Failure zelvora_ReadImageImportsFromMemory(const unsigned char* bytes, size_t size,
                                                   zelvora_ImageImports** image)
{
    if (image == nullptr) return ZELVORA_FAILURE_INVALID_ARGUMENT;
    *image = nullptr;
    if (bytes == nullptr && size != 0) return ZELVORA_FAILURE_INVALID_ARGUMENT;
    static const unsigned char none[1] = {0};
    return ReadImage(image, [&](zelvora_ImageImports& into, ImportListFailure& failure) {
        return ReadImageImportsFromMemory(bytes == nullptr ? none : bytes, size, into.image, failure);
    });
}

// A handle that read successfully still carries its own reason for the delay-load directory, read
// apart from the imports.
zelvora_Failure zelvora_ImageDelayImportsFailure(const zelvora_ImageImports* image)
{
    if (image == nullptr) return ZELVORA_FAILURE_INVALID_ARGUMENT;
    return static_cast<zelvora_Failure>(image->image.delayImportsFailure);
}

int32_t zelvora_ImageLayout(const zelvora_ImageImports* image)
{
    if (image == nullptr) return -1;
    // Every layout other than Pe32Plus is reported as PE32; -1 marks only a null handle.
    return image->image.layout == ImageLayout::Pe32Plus ? ZELVORA_LAYOUT_PE32_PLUS : ZELVORA_LAYOUT_PE32;
}

size_t zelvora_ImportRecordCount(const zelvora_ImageImports* image, int32_t directory)
{
    const std::vector<ImportRecord>* records = Directory(image, directory);
    // 0 both for a null handle and for an unknown directory value.
    return records == nullptr ? 0 : records->size();
}

zelvora_Failure zelvora_GetImportRecord(const zelvora_ImageImports* image, int32_t directory, size_t index,
                                        zelvora_ImportRecord* record, size_t recordSize)
{
    const std::vector<ImportRecord>* records = Directory(image, directory);
    // Any recordSize at least the 1.3 size is accepted; shorter ones would drop fields that struct
    // already had.
    if (records == nullptr || record == nullptr || index >= records->size() || recordSize < RecordSizeOf1_3)
        return ZELVORA_FAILURE_INVALID_ARGUMENT;
    const ImportRecord& from = (*records)[index];
    // Value-initialised, so any field this function does not set is zero.
    zelvora_ImportRecord filled{};
    // Pointers into the handle's strings, not copies; the lengths come from the strings
    // themselves.
    filled.module = from.module.c_str();
    filled.moduleLength = from.module.size();
    filled.name = from.name.c_str();
    filled.nameLength = from.name.size();
    filled.iatRva = from.iatRva;
    filled.moduleHandleRva = from.moduleHandleRva;
    filled.ordinal = from.ordinal;
    filled.hint = from.hint;
    // Booleans cross the C boundary as 0 or 1.
    filled.byOrdinal = from.byOrdinal ? 1 : 0;
    filled.rvaBased = from.rvaBased ? 1 : 0;
    CopyRecord(&filled, sizeof filled, record, recordSize);
    return ZELVORA_FAILURE_NONE;
}

zelvora_Failure zelvora_ComputeImportHash(const zelvora_ImageImports* image, char* hash, size_t hashSize)
{
    if (image == nullptr || hash == nullptr || hashSize < ZELVORA_IMPORT_HASH_SIZE)
        return ZELVORA_FAILURE_INVALID_ARGUMENT;
    // The fixed size is passed on, not hashSize, so a larger caller buffer changes nothing.
    return WriteHash([&] { return ComputeImportHash(image->image); }, hash, ZELVORA_IMPORT_HASH_SIZE);
}

uint32_t zelvora_ImageMachine(const zelvora_ImageImports* image)
{
    // 0 stands for a null handle here; the return has no other error value.
    return image == nullptr ? 0 : image->image.machine;
}

int32_t zelvora_ImageIsDll(const zelvora_ImageImports* image)
{
    if (image == nullptr) return -1;
    return image->image.isDll ? 1 : 0;
}

const char* zelvora_MachineName(uint32_t machine)
{
    // Values above 16 bits cannot be a machine field, so they get an empty name instead of being
    // truncated to 16 bits.
    return machine > 0xFFFFu ? "" : ImageMachineName(std::uint16_t(machine));
}

zelvora_Failure zelvora_ReadImageExports(const char* path, size_t pathLength, zelvora_ImageExports** exports)
{
    if (exports == nullptr) return ZELVORA_FAILURE_INVALID_ARGUMENT;
    *exports = nullptr;
    if (path == nullptr && pathLength != 0) return ZELVORA_FAILURE_INVALID_ARGUMENT;
    if (pathLength != 0 && std::memchr(path, '\0', pathLength) != nullptr) return ZELVORA_FAILURE_INVALID_ARGUMENT;
    // Same pattern as zelvora_ReadImageImports, filling the exports record.
    return ReadImage(exports, [&](zelvora_ImageExports& into, ImportListFailure& failure) {
        return ReadImageExports(std::string(path == nullptr ? "" : path, pathLength), into.exports, failure);
    });
}

zelvora_Failure zelvora_ReadImageExportsFromMemory(const unsigned char* bytes, size_t size,
                                                   zelvora_ImageExports** exports)
{
    if (exports == nullptr) return ZELVORA_FAILURE_INVALID_ARGUMENT;
    *exports = nullptr;
    if (bytes == nullptr && size != 0) return ZELVORA_FAILURE_INVALID_ARGUMENT;
    static const unsigned char none[1] = {0};
    return ReadImage(exports, [&](zelvora_ImageExports& into, ImportListFailure& failure) {
        return ReadImageExportsFromMemory(bytes == nullptr ? none : bytes, size, into.exports, failure);
    });
}

const char* zelvora_ExportsDllName(const zelvora_ImageExports* exports, size_t* length)
{
    // Length 0 and a null pointer for a null handle; otherwise the name's own length and text.
    if (length != nullptr) *length = exports == nullptr ? 0 : exports->exports.dllName.size();
    return exports == nullptr ? nullptr : exports->exports.dllName.c_str();
}

uint32_t zelvora_ExportsOrdinalBase(const zelvora_ImageExports* exports)
{
    return exports == nullptr ? 0 : exports->exports.ordinalBase;
}

int32_t zelvora_ExportsLayout(const zelvora_ImageExports* exports)
{
    if (exports == nullptr) return -1;
    return exports->exports.layout == ImageLayout::Pe32Plus ? ZELVORA_LAYOUT_PE32_PLUS : ZELVORA_LAYOUT_PE32;
}

uint32_t zelvora_ExportsMachine(const zelvora_ImageExports* exports)
{
    return exports == nullptr ? 0 : exports->exports.machine;
}

int32_t zelvora_ExportsIsDll(const zelvora_ImageExports* exports)
{
    if (exports == nullptr) return -1;
    return exports->exports.isDll ? 1 : 0;
}

size_t zelvora_ExportRecordCount(const zelvora_ImageExports* exports)
{
    return exports == nullptr ? 0 : exports->exports.exports.size();
}

zelvora_Failure zelvora_GetExportRecord(const zelvora_ImageExports* exports, size_t index,
                                        zelvora_ExportRecord* record, size_t recordSize)
{
    if (exports == nullptr || record == nullptr || index >= exports->exports.exports.size() ||
        recordSize < ExportRecordSizeOf1_4)
        return ZELVORA_FAILURE_INVALID_ARGUMENT;
    const ExportRecord& from = exports->exports.exports[index];
    zelvora_ExportRecord filled{};
    filled.ordinal = from.ordinal;
    // Only the first name goes into the record; nameCount tells how many zelvora_ExportName can
    // return.
    if (!from.names.empty()) {
        filled.name = from.names.front().text.c_str();
        filled.nameLength = from.names.front().text.size();
    }
    filled.nameCount = from.names.size();
    // For an export that is not forwarded, the forwarder pointers stay null and their lengths 0
    // from the zeroed struct.
    if (from.forwarded) {
        filled.forwarder = from.forwarder.c_str();
        filled.forwarderLength = from.forwarder.size();
        filled.forwarderModule = from.forwarderModule.c_str();
        filled.forwarderModuleLength = from.forwarderModule.size();
        filled.forwarderName = from.forwarderName.c_str();
        filled.forwarderNameLength = from.forwarderName.size();
    }
    filled.rva = from.rva;
    // Copied whether or not the export is forwarded.
    filled.forwarderOrdinal = from.forwarderOrdinal;
    filled.forwarded = from.forwarded ? 1 : 0;
    filled.forwarderByOrdinal = from.forwarderByOrdinal ? 1 : 0;
    // A recordSize at least the 1.4 size has passed the check above, so every field up to
    // forwarderByOrdinal reaches the caller.
    CopyRecord(&filled, sizeof filled, record, recordSize);
    return ZELVORA_FAILURE_NONE;
}

const char* zelvora_ExportName(const zelvora_ImageExports* exports, size_t index, size_t nameIndex, size_t* length)
{
    // Set first, so every failing return below leaves a length of 0.
    if (length != nullptr) *length = 0;
    if (exports == nullptr || index >= exports->exports.exports.size()) return nullptr;
    const std::vector<ExportName>& names = exports->exports.exports[index].names;
    if (nameIndex >= names.size()) return nullptr;
    if (length != nullptr) *length = names[nameIndex].text.size();
    // nameIndex 0 gives the same text as the record's name field.
    return names[nameIndex].text.c_str();
}

zelvora_Failure zelvora_ComputeExportHash(const zelvora_ImageExports* exports, char* hash, size_t hashSize)
{
    if (exports == nullptr || hash == nullptr || hashSize < ZELVORA_EXPORT_HASH_SIZE)
        return ZELVORA_FAILURE_INVALID_ARGUMENT;
    // As for the import hash, the fixed size goes to WriteHash.
    return WriteHash([&] { return ComputeExportHash(exports->exports); }, hash, ZELVORA_EXPORT_HASH_SIZE);
}

void zelvora_FreeImageExports(zelvora_ImageExports** exports)
{
    if (exports == nullptr) return;
    // Deleting a null handle does nothing; nulling the caller's pointer makes a repeat call
    // harmless.
    delete *exports;
    *exports = nullptr;
}

void zelvora_FreeImageImports(zelvora_ImageImports** image)
{
    if (image == nullptr) return;
    // Destroys the C++ record with the handle, so every pointer taken from its records is invalid
    // afterwards.
    delete *image;
    *image = nullptr;
}

const char* zelvora_DescribeFailure(zelvora_Failure failure)
{
    // The C-only reasons have no C++ counterpart among the asserted values, so they are answered
    // before the range test.
    if (failure == ZELVORA_FAILURE_INVALID_ARGUMENT) return "an argument of the call is invalid";
    if (failure == ZELVORA_FAILURE_UNSUPPORTED) return "this build of the library cannot do it";
    // The C++ interface's texts for its reasons, and for every other value.
    if (failure < ZELVORA_FAILURE_NONE || failure > ZELVORA_FAILURE_TOO_LARGE) return "unknown failure";
    // Only values from NONE through TOO_LARGE get here, each of which the static_asserts match to
    // a C++ reason.
    return DescribeImportListFailure(static_cast<ImportListFailure>(failure));
}

const char* zelvora_Version(void)
{
    // The same text for every call; the caller does not free it.
    return ZELVORA_VERSION_TEXT;
}

}  // extern "C"
