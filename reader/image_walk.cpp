#include "image_walk.h"

#include <string>
#include <string_view>

#include "image_bytes.h"

namespace {

using namespace zelvora::detail;

constexpr std::uint64_t OptionalHeaderOffset = 24;  // from the NT headers
constexpr std::uint32_t Pe32PlusMagic = 0x20B;

// Offsets within the optional header, which differ between the layouts.
struct OptionalHeaderLayout {
    std::uint64_t imageBase;
    std::uint64_t numberOfRvaAndSizes;
    std::uint64_t dataDirectories;
    std::uint64_t thunkSize;
    std::uint64_t ordinalFlag;
};
constexpr OptionalHeaderLayout Pe32Fields{28, 92, 96, 4, 0x80000000u};
constexpr OptionalHeaderLayout Pe32PlusFields{24, 108, 112, 8, 0x8000000000000000u};

constexpr std::uint32_t ImportDirectoryIndex = 1;
constexpr std::uint32_t DelayImportDirectoryIndex = 13;
constexpr std::uint64_t DataDirectorySize = 8;

constexpr std::uint64_t DescriptorSize = 20;
constexpr std::uint64_t DescriptorLookupTableOffset = 0;
constexpr std::uint64_t DescriptorNameOffset = 12;
constexpr std::uint64_t DescriptorAddressTableOffset = 16;

constexpr std::uint64_t DelayDescriptorSize = 32;
constexpr std::uint64_t DelayAttributesOffset = 0;
constexpr std::uint64_t DelayNameOffset = 4;
constexpr std::uint64_t DelayModuleHandleOffset = 8;
constexpr std::uint64_t DelayAddressTableOffset = 12;
constexpr std::uint64_t DelayNameTableOffset = 16;
constexpr std::uint32_t DelayRvaBased = 1;  // Attributes bit 0: the fields are RVAs, not VAs

constexpr std::uint64_t HintSize = 2;
constexpr std::uint32_t NameRvaMask = 0x7FFFFFFFu;
// What a descriptor and a record cost beyond their characters.
constexpr std::uint64_t DescriptorOverhead = sizeof(std::string);
constexpr std::uint64_t RecordOverhead = sizeof(ImportRecord);

// What the walk knows of the image once its headers are read.
struct ImageWalk {
    const ImageBytes& image;
    RvaTranslation& translation;
    const OptionalHeaderLayout& fields;
    std::uint32_t imageBase;  // its low 32 bits: what the old delay-load form's VAs add to RVAs
    TextBudget& budget;
};

// One descriptor's thunk array, as the walk reads it.
struct ThunkArray {
    std::uint32_t names;     // the array whose entries name the functions
    std::uint32_t slots;     // the array of the slots that the loader fills
    std::uint32_t moduleHandle;
    bool rvaBased;
    bool virtualAddresses;   // the names array's by-name entries are VAs
};

// The module name at `nameRva`, in `copy` when the image is read in blocks (its block may
// give way while the functions are read).
ImportListFailure ReadModuleName(ImageWalk& walk, std::uint32_t nameRva, std::string_view& module, std::string& copy)
{
    std::uint64_t nameOffset = 0;
    if (!walk.translation.ToFileOffset(nameRva, nameOffset) ||
        !walk.image.ReadText(nameOffset, walk.budget.Left(), module, copy))
        return ImportListFailure::OutsideFile;
    if (walk.image.blocks != nullptr && module.data() != copy.data()) {
        copy.assign(module);
        module = copy;
    }
    if (!walk.budget.Spend(module.size() + DescriptorOverhead)) return ImportListFailure::TooLarge;
    return ImportListFailure::None;
}

ImportListFailure AppendRecords(ImageWalk& walk, std::string_view module, const ThunkArray& array,
                                std::vector<ImportRecord>& records)
{
    std::string nameCopy;  // each name read in blocks that spans two or more, in turn
    std::uint64_t thunk = 0;
    if (!walk.translation.ToFileOffset(array.names, thunk)) return ImportListFailure::OutsideFile;
    const std::uint64_t step = walk.fields.thunkSize;
    std::uint32_t thunkRva = array.names;
    for (std::uint32_t slot = array.slots;; thunk += step, slot += std::uint32_t(step), thunkRva += std::uint32_t(step)) {
        std::uint64_t value = 0;
        if (step == 8) {
            if (!walk.image.Read64(thunk, value)) return ImportListFailure::OutsideFile;
        } else {
            std::uint32_t value32 = 0;
            if (!walk.image.Read32(thunk, value32)) return ImportListFailure::OutsideFile;
            value = value32;
        }
        if (value == 0) return ImportListFailure::None;
        std::string_view name;
        std::uint32_t hint = 0;
        const bool byOrdinal = (value & walk.fields.ordinalFlag) != 0;
        if (!byOrdinal) {
            std::uint32_t nameRva = std::uint32_t(value);
            if (array.virtualAddresses) nameRva -= walk.imageBase;
            nameRva &= NameRvaMask;
            std::uint64_t hintName = 0;
            if (!walk.translation.ToFileOffset(nameRva, hintName) || !walk.image.Read16(hintName, hint) ||
                !walk.image.ReadText(hintName + HintSize, walk.budget.Left(), name, nameCopy))
                return ImportListFailure::OutsideFile;
        }
        if (!walk.budget.Spend(RecordOverhead + module.size() + 2 * name.size())) return ImportListFailure::TooLarge;
        ImportRecord& record = records.emplace_back();  // filled in place: no move of its texts
        record.module.assign(module);
        record.name.assign(name);
        record.byOrdinal = byOrdinal;
        record.ordinal = byOrdinal ? std::uint16_t(value & 0xFFFFu) : 0;
        record.hint = std::uint16_t(hint);
        record.iatRva = slot;
        record.thunkRva = thunkRva;
        record.moduleHandleRva = array.moduleHandle;
        record.rvaBased = array.rvaBased;
    }
}

// The import directory: descriptors up to the one whose Name or FirstThunk is 0, each one's
// functions from its lookup table, or its address table when it has none.
ImportListFailure WalkImportDescriptors(ImageWalk& walk, std::uint32_t directoryRva, std::vector<ImportRecord>& records)
{
    std::uint64_t descriptor = 0;
    if (!walk.translation.ToFileOffset(directoryRva, descriptor)) return ImportListFailure::OutsideFile;
    std::string moduleCopy;
    for (;; descriptor += DescriptorSize) {
        std::uint32_t nameRva = 0;
        std::uint32_t lookupTable = 0;
        std::uint32_t addressTable = 0;
        if (!walk.image.Read32(descriptor + DescriptorLookupTableOffset, lookupTable) ||
            !walk.image.Read32(descriptor + DescriptorNameOffset, nameRva) ||
            !walk.image.Read32(descriptor + DescriptorAddressTableOffset, addressTable))
            return ImportListFailure::OutsideFile;
        if (nameRva == 0 || addressTable == 0) return ImportListFailure::None;
        std::string_view module;
        ImportListFailure failure = ReadModuleName(walk, nameRva, module, moduleCopy);
        if (failure != ImportListFailure::None) return failure;
        const ThunkArray array{lookupTable != 0 ? lookupTable : addressTable, addressTable, 0, false, false};
        failure = AppendRecords(walk, module, array, records);
        if (failure != ImportListFailure::None) return failure;
    }
}

// The delay-load import directory: descriptors up to the one whose Name is 0, each one's
// functions from its import name table (none when that is 0).
ImportListFailure WalkDelayDescriptors(ImageWalk& walk, std::uint32_t directoryRva, std::vector<ImportRecord>& records)
{
    std::uint64_t descriptor = 0;
    if (!walk.translation.ToFileOffset(directoryRva, descriptor)) return ImportListFailure::OutsideFile;
    std::string moduleCopy;
    for (;; descriptor += DelayDescriptorSize) {
        std::uint32_t attributes = 0;
        std::uint32_t nameRva = 0;
        std::uint32_t moduleHandle = 0;
        std::uint32_t addressTable = 0;
        std::uint32_t nameTable = 0;
        if (!walk.image.Read32(descriptor + DelayAttributesOffset, attributes) ||
            !walk.image.Read32(descriptor + DelayNameOffset, nameRva) ||
            !walk.image.Read32(descriptor + DelayModuleHandleOffset, moduleHandle) ||
            !walk.image.Read32(descriptor + DelayAddressTableOffset, addressTable) ||
            !walk.image.Read32(descriptor + DelayNameTableOffset, nameTable))
            return ImportListFailure::OutsideFile;
        if (nameRva == 0) return ImportListFailure::None;
        const bool rvaBased = (attributes & DelayRvaBased) != 0;
        if (!rvaBased) {  // the old form: virtual addresses at the image's preferred base
            nameRva -= walk.imageBase;
            moduleHandle -= walk.imageBase;
            addressTable -= walk.imageBase;
            if (nameTable != 0) nameTable -= walk.imageBase;
        }
        std::string_view module;
        ImportListFailure failure = ReadModuleName(walk, nameRva, module, moduleCopy);
        if (failure != ImportListFailure::None) return failure;
        if (nameTable == 0) continue;
        const ThunkArray array{nameTable, addressTable, moduleHandle, rvaBased, !rvaBased};
        failure = AppendRecords(walk, module, array, records);
        if (failure != ImportListFailure::None) return failure;
    }
}

// The RVA of data directory `index`; 0 when NumberOfRvaAndSizes does not reach it.
bool ReadDirectory(const ImageBytes& image, std::uint64_t optionalHeader, const OptionalHeaderLayout& fields,
                   std::uint32_t count, std::uint32_t index, std::uint32_t& rva)
{
    rva = 0;
    if (index >= count) return true;
    return image.Read32(optionalHeader + fields.dataDirectories + index * DataDirectorySize, rva);
}

ImportListFailure WalkImage(const ImageBytes& image, ImageImports& result, TextBudget& budget)
{
    std::uint32_t ntHeaders = 0;
    const ImportListFailure signatures = CheckSignatures(image, ntHeaders);
    if (signatures != ImportListFailure::None) return signatures;
    const std::uint64_t optionalHeader = std::uint64_t(ntHeaders) + OptionalHeaderOffset;
    std::uint32_t magic = 0;
    if (!image.Read16(optionalHeader, magic)) return ImportListFailure::OutsideFile;
    result.layout = magic == Pe32PlusMagic ? ImageLayout::Pe32Plus : ImageLayout::Pe32;
    const OptionalHeaderLayout& fields = magic == Pe32PlusMagic ? Pe32PlusFields : Pe32Fields;
    std::uint32_t imageBase = 0;  // the low half of PE32+'s 64-bit field (little-endian)
    std::uint32_t directoryCount = 0;
    std::uint32_t importRva = 0;
    std::uint32_t delayRva = 0;
    if (!image.Read32(optionalHeader + fields.imageBase, imageBase) ||
        !image.Read32(optionalHeader + fields.numberOfRvaAndSizes, directoryCount) ||
        !ReadDirectory(image, optionalHeader, fields, directoryCount, ImportDirectoryIndex, importRva) ||
        !ReadDirectory(image, optionalHeader, fields, directoryCount, DelayImportDirectoryIndex, delayRva))
        return ImportListFailure::OutsideFile;
    if (importRva == 0 && delayRva == 0) return ImportListFailure::None;

    const SectionTable table = ReadSectionTable(image, ntHeaders);
    // A section that holds no RVA: every RVA goes through the first section in table order
    // that holds it, and one in no section is the file offset of its own value.
    const SectionHeader noSection{0, 0, 0};
    RvaTranslation translation(image, table, noSection);
    ImageWalk walk{image, translation, fields, imageBase, budget};
    if (importRva != 0) {
        const ImportListFailure failure = WalkImportDescriptors(walk, importRva, result.imports);
        if (failure != ImportListFailure::None) return failure;
    }
    if (delayRva != 0) return WalkDelayDescriptors(walk, delayRva, result.delayImports);
    return ImportListFailure::None;
}

void Clear(ImageImports& image)
{
    image.layout = ImageLayout::Pe32;
    image.imports.clear();
    image.delayImports.clear();
}

// The walk with the lists' guarantees: empty unless the walk passed, also when memory runs out.
ImportListFailure WalkInto(const ImageBytes& bytes, ImageImports& image, std::uint64_t textBudget)
{
    Clear(image);
    ImportListFailure failure = ImportListFailure::None;
    try {
        TextBudget budget{textBudget};
        failure = WalkImage(bytes, image, budget);
    } catch (...) {
        Clear(image);
        throw;
    }
    if (failure != ImportListFailure::None) Clear(image);
    return failure;
}

}  // namespace

namespace zelvora::detail {

ImportListFailure WalkImageImports(const unsigned char* bytes, std::size_t size, ImageImports& image,
                                   std::uint64_t textBudget)
{
    return WalkInto(ImageBytes{bytes, size, nullptr}, image, textBudget);
}

ImportListFailure WalkImageImports(const ImageReader& reader, ImageImports& image, std::uint64_t textBudget)
{
    Clear(image);
    BlockCache blocks(reader);
    ImportListFailure failure = WalkInto(ImageBytes{nullptr, reader.size, &blocks}, image, textBudget);
    if (blocks.Failed()) {  // what was read of a file that changed is void
        failure = ImportListFailure::Changed;
        Clear(image);
    }
    return failure;
}

}  // namespace zelvora::detail
