// The C interface (<zelvora/zelvora.h>) over the C++ one: arguments checked, exceptions
// turned into reasons, and each list copied into one block of malloc's memory that the
// caller frees through the library.
#include "include/zelvora/zelvora.h"

#include <cstdlib>
#include <cstring>
#include <new>
#include <string>

#include "import_list.h"

// One allocation: this header, then count + 1 offsets into the texts, then the texts, each
// followed by a NUL. Entry i runs from offsets[i] to offsets[i + 1] - 1.
struct zelvora_ImportList {
    std::size_t count;
    std::size_t* offsets;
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

constexpr zelvora_Failure OutOfMemory = ZELVORA_FAILURE_TOO_LARGE;

bool ValidMode(std::int32_t mode)
{
    return mode == ZELVORA_MODE_MODULES || mode == ZELVORA_MODE_FUNCTIONS;
}

// The entries copied into a new list; null when memory runs out or the sizes overflow.
zelvora_ImportList* CopyList(const ImportList& entries)
{
    std::size_t textBytes = 0;
    for (const std::string& entry : entries) {
        if (entry.size() >= SIZE_MAX - textBytes) return nullptr;
        textBytes += entry.size() + 1;
    }
    const std::size_t count = entries.size();
    const std::size_t offsetBytes = (count + 1) * sizeof(std::size_t);
    if (offsetBytes / sizeof(std::size_t) != count + 1) return nullptr;
    const std::size_t header = sizeof(zelvora_ImportList);
    if (textBytes > SIZE_MAX - header - offsetBytes) return nullptr;
    void* block = std::malloc(header + offsetBytes + textBytes);
    if (block == nullptr) return nullptr;
    auto* list = static_cast<zelvora_ImportList*>(block);
    list->count = count;
    list->offsets = reinterpret_cast<std::size_t*>(static_cast<char*>(block) + header);
    list->texts = static_cast<char*>(block) + header + offsetBytes;
    std::size_t at = 0;
    for (std::size_t index = 0; index < count; ++index) {
        list->offsets[index] = at;
        std::memcpy(list->texts + at, entries[index].data(), entries[index].size());
        at += entries[index].size();
        list->texts[at++] = '\0';
    }
    list->offsets[count] = at;
    return list;
}

// The C++ call's result as the C call's: a new list for None, else the reason.
zelvora_Failure Deliver(bool read, ImportListFailure failure, const ImportList& entries,
                        zelvora_ImportList** list)
{
    if (!read) return static_cast<zelvora_Failure>(failure);
    *list = CopyList(entries);
    return *list == nullptr ? OutOfMemory : ZELVORA_FAILURE_NONE;
}

}  // namespace

extern "C" {

zelvora_Failure zelvora_GetImportList(const char* path, size_t pathLength, int32_t mode,
                                      zelvora_ImportList** list)
{
    if (list == nullptr) return ZELVORA_FAILURE_INVALID_ARGUMENT;
    *list = nullptr;
    if ((path == nullptr && pathLength != 0) || !ValidMode(mode)) return ZELVORA_FAILURE_INVALID_ARGUMENT;
    if (pathLength != 0 && std::memchr(path, '\0', pathLength) != nullptr) return ZELVORA_FAILURE_INVALID_ARGUMENT;
    try {
        const std::string name(path == nullptr ? "" : path, pathLength);
        ImportList entries;
        ImportListFailure failure = ImportListFailure::None;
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
        const bool read = GetImportListFromMemory(bytes == nullptr ? none : bytes, size, entries, mode, failure);
        return Deliver(read, failure, entries, list);
    } catch (...) {
        return OutOfMemory;
    }
}

size_t zelvora_ImportListCount(const zelvora_ImportList* list)
{
    return list == nullptr ? 0 : list->count;
}

const char* zelvora_ImportListEntry(const zelvora_ImportList* list, size_t index, size_t* length)
{
    if (list == nullptr || index >= list->count) {
        if (length != nullptr) *length = 0;
        return nullptr;
    }
    if (length != nullptr) *length = list->offsets[index + 1] - list->offsets[index] - 1;
    return list->texts + list->offsets[index];
}

void zelvora_FreeImportList(zelvora_ImportList** list)
{
    if (list == nullptr) return;
    std::free(*list);
    *list = nullptr;
}

const char* zelvora_DescribeFailure(zelvora_Failure failure)
{
    if (failure == ZELVORA_FAILURE_INVALID_ARGUMENT) return "an argument of the call is invalid";
    // The C++ interface's texts for its reasons, and for every other value.
    if (failure < ZELVORA_FAILURE_NONE || failure > ZELVORA_FAILURE_TOO_LARGE) return "unknown failure";
    return DescribeImportListFailure(static_cast<ImportListFailure>(failure));
}

const char* zelvora_Version(void)
{
    return ZELVORA_VERSION_TEXT;
}

}  // extern "C"
