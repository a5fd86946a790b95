#include "import_walk.h"

#include <string>
#include <string_view>

#include "image_bytes.h"

namespace {

using namespace zelvora::detail;

constexpr std::uint64_t OptionalHeaderMagicOffset = 24;
constexpr std::uint32_t Pe32PlusMagic = 0x20B;
constexpr std::uint64_t ImportDirectoryOffset = 128;
constexpr std::uint64_t DescriptorSize = 20;
constexpr std::uint64_t DescriptorOriginalFirstThunkOffset = 0;
constexpr std::uint64_t DescriptorTimeDateStampOffset = 4;
constexpr std::uint64_t DescriptorNameOffset = 12;
constexpr std::uint64_t DescriptorFirstThunkOffset = 16;
constexpr std::uint64_t HintSize = 2;
constexpr std::uint32_t OrdinalFlag = 0x80000000u;
// What a stored entry costs beyond its characters.
constexpr std::uint64_t EntryOverhead = sizeof(std::string);

// In table order, the first section that holds `rva`; every header up to it must lie in
// the file. When none does: OutsideFile if the table runs past the end of the file (a
// missing header might have held it), otherwise the image has no import directory that the
// 32-bit layout finds.
ImportListFailure FindImportSection(const ImageBytes& image, std::uint64_t ntHeaders, const SectionTable& table,
                                    std::uint32_t rva, SectionHeader& found)
{
    for (std::uint32_t index = 0; index < table.inFile; ++index) {
        found = table.Header(image, index);
        if (found.Holds(rva)) return ImportListFailure::None;
    }
    if (table.inFile < table.count) return ImportListFailure::OutsideFile;
    std::uint32_t magic = 0;
    image.Read16(ntHeaders + OptionalHeaderMagicOffset, magic);  // before the directory's field
    return magic == Pe32PlusMagic ? ImportListFailure::Pe32PlusImage : ImportListFailure::NoImportDirectory;
}

// Entries are joined with this constant rather than with ImportSeparator, so that a call made
// while the program's globals are still being built does not depend on their order.
constexpr std::string_view EntrySeparator = ": ";

std::string JoinEntry(std::string_view module, std::string_view function)
{
    std::string entry;
    entry.reserve(module.size() + EntrySeparator.size() + function.size());
    entry.append(module).append(EntrySeparator).append(function);
    return entry;
}

ImportListFailure AppendFunctions(const ImageBytes& image, RvaTranslation& translation, std::string_view module,
                                  std::uint32_t thunkArray, ImportList& list, TextBudget& budget)
{
    std::string nameCopy;  // each name read in blocks that spans two or more, in turn
    std::uint64_t thunk = 0;
    if (!translation.ToFileOffset(thunkArray, thunk)) return ImportListFailure::OutsideFile;
    for (;; thunk += 4) {
        std::uint32_t value = 0;
        if (!image.Read32(thunk, value)) return ImportListFailure::OutsideFile;
        if (value == 0) return ImportListFailure::None;
        if (value & OrdinalFlag) {
            const std::string ordinal = "#" + std::to_string(value & 0xFFFFu);
            if (!budget.Spend(module.size() + ordinal.size() + EntryOverhead)) return ImportListFailure::TooLarge;
            list.push_back(JoinEntry(module, ordinal));
        } else {
            std::uint64_t hintName = 0;
            std::string_view name;
            if (!translation.ToFileOffset(value, hintName) ||
                !image.ReadText(hintName + HintSize, budget.Left(), name, nameCopy))
                return ImportListFailure::OutsideFile;
            if (!budget.Spend(module.size() + 2 * name.size() + EntryOverhead)) return ImportListFailure::TooLarge;
            list.push_back(JoinEntry(module, name));
        }
    }
}

// The thunk array that names the functions. A binding tool overwrites the FirstThunk array
// with the functions' addresses and stamps the descriptor (TimeDateStamp non-zero); the names
// then stay only in the lookup table at OriginalFirstThunk.
bool ThunkArrayOf(const ImageBytes& image, std::uint64_t descriptor, std::uint32_t& thunkArray)
{
    std::uint32_t lookupTable = 0;
    std::uint32_t timeDateStamp = 0;
    if (!image.Read32(descriptor + DescriptorOriginalFirstThunkOffset, lookupTable) ||
        !image.Read32(descriptor + DescriptorTimeDateStampOffset, timeDateStamp) ||
        !image.Read32(descriptor + DescriptorFirstThunkOffset, thunkArray))
        return false;
    if (timeDateStamp != 0 && lookupTable != 0) thunkArray = lookupTable;
    return true;
}

ImportListFailure WalkImports(const ImageBytes& image, ImportList& list, ImportListMode mode, TextBudget& budget)
{
    std::uint32_t ntHeaders = 0;
    const ImportListFailure signatures = CheckSignatures(image, ntHeaders);
    if (signatures != ImportListFailure::None) return signatures;
    std::uint32_t directoryRva = 0;
    if (!image.Read32(ntHeaders + ImportDirectoryOffset, directoryRva)) return ImportListFailure::OutsideFile;
    const SectionTable table = ReadSectionTable(image, ntHeaders);
    SectionHeader importSection{};
    const ImportListFailure found = FindImportSection(image, ntHeaders, table, directoryRva, importSection);
    if (found != ImportListFailure::None) return found;
    RvaTranslation translation(image, table, importSection);

    std::string moduleCopy;  // the module name read in blocks, kept while its functions are read
    for (std::uint64_t descriptor = importSection.ToFileOffset(directoryRva);; descriptor += DescriptorSize) {
        std::uint32_t nameRva = 0;
        if (!image.Read32(descriptor + DescriptorNameOffset, nameRva)) return ImportListFailure::OutsideFile;
        if (nameRva == 0) return ImportListFailure::None;
        std::uint64_t nameOffset = 0;
        std::string_view module;
        if (!translation.ToFileOffset(nameRva, nameOffset) ||
            !image.ReadText(nameOffset, budget.Left(), module, moduleCopy))
            return ImportListFailure::OutsideFile;
        if (image.blocks != nullptr && module.data() != moduleCopy.data()) {
            moduleCopy.assign(module);  // its block may give way while the functions are read
            module = moduleCopy;
        }
        if (!budget.Spend(module.size() + EntryOverhead)) return ImportListFailure::TooLarge;
        if (mode == 0) {
            list.emplace_back(module);
        } else if (mode == 1) {
            std::uint32_t thunkArray = 0;
            if (!ThunkArrayOf(image, descriptor, thunkArray)) return ImportListFailure::OutsideFile;
            const ImportListFailure functions = AppendFunctions(image, translation, module, thunkArray, list, budget);
            if (functions != ImportListFailure::None) return functions;
        }
    }
}

}  // namespace

// Built before every initialiser of default priority (101 is the first that programs may
// use), so that other globals' constructors may read it; MinGW honours the attribute too.
#if defined(__GNUC__)
__attribute__((init_priority(101)))
#endif
const std::string ImportSeparator = ": ";

namespace zelvora::detail {

namespace {

// The walk with the list's guarantees: empty unless the walk passed, also when memory runs out.
ImportListFailure WalkInto(const ImageBytes& image, ImportList& list, ImportListMode mode, std::uint64_t textBudget)
{
    list.clear();
    ImportListFailure failure = ImportListFailure::None;
    try {
        TextBudget budget{textBudget};
        failure = WalkImports(image, list, mode, budget);
    } catch (...) {
        list.clear();
        throw;
    }
    if (failure != ImportListFailure::None) list.clear();
    return failure;
}

}  // namespace

ImportListFailure WalkImportDirectory(const unsigned char* bytes, std::size_t size, ImportList& list,
                                      ImportListMode mode, std::uint64_t textBudget)
{
    return WalkInto(ImageBytes{bytes, size, nullptr}, list, mode, textBudget);
}

ImportListFailure WalkImportDirectory(const ImageReader& reader, ImportList& list, ImportListMode mode,
                                      std::uint64_t textBudget)
{
    list.clear();
    BlockCache blocks(reader);
    ImportListFailure failure = WalkInto(ImageBytes{nullptr, reader.size, &blocks}, list, mode, textBudget);
    // Whatever the walk concluded from what it could read, the file was not what it was.
    if (blocks.Failed()) {
        failure = ImportListFailure::Changed;
        list.clear();
    }
    return failure;
}

bool ReadImportDirectory(const unsigned char* bytes, std::size_t size, ImportList& list,
                         ImportListMode mode, std::uint64_t textBudget)
{
    return WalkImportDirectory(bytes, size, list, mode, textBudget) == ImportListFailure::None;
}

bool ReadImportDirectory(const unsigned char* bytes, std::size_t size, ImportList& list, ImportListMode mode)
{
    return ReadImportDirectory(bytes, size, list, mode, ImportTextBudget(size));
}

}  // namespace zelvora::detail
