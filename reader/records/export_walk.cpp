#include "export_walk.h"

#include <algorithm>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "image_bytes.h"

namespace {

using namespace zelvora::detail;


// Offsets within the optional header, which differ between the layouts.
struct DirectoryFields {
    std::uint64_t numberOfRvaAndSizes;
    std::uint64_t dataDirectories;  // the export directory is the first
};
constexpr DirectoryFields Pe32Fields{92, 96};
constexpr DirectoryFields Pe32PlusFields{108, 112};

// IMAGE_EXPORT_DIRECTORY.
constexpr std::uint64_t TimeDateStampOffset = 4;
constexpr std::uint64_t NameOffset = 12;
constexpr std::uint64_t BaseOffset = 16;
constexpr std::uint64_t NumberOfFunctionsOffset = 20;
constexpr std::uint64_t NumberOfNamesOffset = 24;
constexpr std::uint64_t AddressOfFunctionsOffset = 28;
constexpr std::uint64_t AddressOfNamesOffset = 32;
constexpr std::uint64_t AddressOfNameOrdinalsOffset = 36;

constexpr std::uint64_t SlotSize = 4;
constexpr std::uint64_t NamePointerSize = 4;
constexpr std::uint64_t NameOrdinalSize = 2;

// What the walk knows of the image once its headers are read.
struct ExportWalk {
    const ImageBytes& image;
    RvaTranslation& translation;
    TextBudget& budget;
    std::string copy;  // a text read in blocks that spans two or more
};

// The text at `rva`, charged `timesCharged` times its length; valid until the walk's next read.
ImportListFailure ReadTextAt(ExportWalk& walk, std::uint32_t rva, std::uint64_t timesCharged, std::string_view& text)
{
    std::uint64_t offset = 0;
    if (!walk.translation.ToFileOffset(rva, offset) ||
        !walk.image.ReadText(offset, walk.budget.Left() / timesCharged, text, walk.copy))
        return ImportListFailure::OutsideFile;
    if (!walk.budget.Spend(timesCharged * text.size())) return ImportListFailure::TooLarge;
    return ImportListFailure::None;
}

// The file offset of a table of `count` entries of `entrySize` bytes at `rva`, all of whose
// bytes lie in the file, charged at their size; none is read here.
ImportListFailure PlaceTable(ExportWalk& walk, std::uint32_t rva, std::uint32_t count, std::uint64_t entrySize,
                             std::uint64_t& offset)
{
    offset = 0;
    if (count == 0) return ImportListFailure::None;
    if (!walk.translation.ToFileOffset(rva, offset) || offset > walk.image.size ||
        (walk.image.size - offset) / entrySize < count)
        return ImportListFailure::OutsideFile;
    if (!walk.budget.Spend(entrySize * count)) return ImportListFailure::TooLarge;
    return ImportListFailure::None;
}

// "MODULE.NAME" or "MODULE.#ORDINAL", cut at its last dot.
void SplitForwarder(ExportRecord& record)
{
    const std::string& text = record.forwarder;
    const std::size_t dot = text.rfind('.');
    if (dot == std::string::npos) return;
    record.forwarderModule.assign(text, 0, dot);
    const std::string_view rest = std::string_view(text).substr(dot + 1);
    if (rest.size() >= 2 && rest.size() <= 6 && rest[0] == '#' &&
        std::all_of(rest.begin() + 1, rest.end(), [](char c) { return c >= '0' && c <= '9'; })) {
        std::uint32_t value = 0;
        for (const char c : rest.substr(1)) value = value * 10 + std::uint32_t(c - '0');
        if (value <= 0xFFFFu) {
            record.forwarderByOrdinal = true;
            record.forwarderOrdinal = std::uint16_t(value);
            return;
        }
    }
    record.forwarderName.assign(rest);
}

// One record per non-zero slot of the address table, in slot order. `recordOfSlot` gets, for
// each slot, its record's index + 1, or 0 for an empty slot: the names find their records by it.
ImportListFailure ReadFunctions(ExportWalk& walk, std::uint64_t table, std::uint64_t forwarderStart,
                                std::uint64_t forwarderEnd, ImageExports& result,
                                std::vector<std::uint32_t>& recordOfSlot)
{
    // The table lies in the file (PlaceTable), but a hostile count may still promise far more
    // records than the budget lets the walk keep: room only for what it can afford.
    result.exports.reserve(std::size_t(
        std::min<std::uint64_t>(result.functionCount, walk.budget.Left() / sizeof(ExportRecord))));
    // 4 bytes per slot, as its entry in the table costs: within the budget already spent.
    recordOfSlot.assign(result.functionCount, 0);
    for (std::uint32_t slot = 0; slot < result.functionCount; ++slot) {
        std::uint32_t rva = 0;
        if (!walk.image.Read32(table + slot * SlotSize, rva)) return ImportListFailure::OutsideFile;
        if (rva == 0) continue;
        if (!walk.budget.Spend(sizeof(ExportRecord))) return ImportListFailure::TooLarge;
        ExportRecord& record = result.exports.emplace_back();
        recordOfSlot[slot] = std::uint32_t(result.exports.size());
        record.ordinal = std::uint64_t(result.ordinalBase) + slot;
        record.rva = rva;
        if (rva < forwarderStart || rva >= forwarderEnd) continue;
        record.forwarded = true;
        std::string_view text;
        const ImportListFailure failure = ReadTextAt(walk, rva, 3, text);
        if (failure != ImportListFailure::None) return failure;
        record.forwarder = std::string(text);
        SplitForwarder(record);
    }
    return ImportListFailure::None;
}

// Each name onto the record of its slot, or into unboundNames.
ImportListFailure ReadNames(ExportWalk& walk, std::uint64_t pointers, std::uint64_t ordinals,
                            const std::vector<std::uint32_t>& recordOfSlot, ImageExports& result)
{
    for (std::uint32_t position = 0; position < result.nameCount; ++position) {
        std::uint32_t nameRva = 0;
        std::uint32_t slot = 0;
        if (!walk.image.Read32(pointers + position * NamePointerSize, nameRva) ||
            !walk.image.Read16(ordinals + position * NameOrdinalSize, slot))
            return ImportListFailure::OutsideFile;
        if (!walk.budget.Spend(sizeof(ExportName))) return ImportListFailure::TooLarge;
        std::string_view text;
        const ImportListFailure failure = ReadTextAt(walk, nameRva, 2, text);
        if (failure != ImportListFailure::None) return failure;
        const std::uint32_t record = slot < recordOfSlot.size() ? recordOfSlot[slot] : 0;
        std::vector<ExportName>& into = record != 0 ? result.exports[record - 1].names : result.unboundNames;
        into.push_back(ExportName{std::string(text), position, slot});
    }
    return ImportListFailure::None;
}

ImportListFailure WalkImage(const ImageBytes& image, ImageExports& result, TextBudget& budget)
{
    std::uint32_t ntHeaders = 0;
    const ImportListFailure signatures = CheckSignatures(image, ntHeaders);
    if (signatures != ImportListFailure::None) return signatures;
    NtHeaderFields header;
    if (!ReadNtHeaderFields(image, ntHeaders, header)) return ImportListFailure::OutsideFile;
    result.machine = header.machine;
    result.isDll = header.isDll;
    result.layout = header.pe32Plus ? ImageLayout::Pe32Plus : ImageLayout::Pe32;
    const std::uint64_t optionalHeader = header.optionalHeader;
    const DirectoryFields& fields = header.pe32Plus ? Pe32PlusFields : Pe32Fields;
    std::uint32_t directoryCount = 0;
    if (!image.Read32(optionalHeader + fields.numberOfRvaAndSizes, directoryCount))
        return ImportListFailure::OutsideFile;
    if (directoryCount == 0) return ImportListFailure::None;
    if (!image.Read32(optionalHeader + fields.dataDirectories, result.directoryRva))
        return ImportListFailure::OutsideFile;
    if (result.directoryRva == 0) return ImportListFailure::None;
    if (!image.Read32(optionalHeader + fields.dataDirectories + 4, result.directorySize))
        return ImportListFailure::OutsideFile;
    result.hasDirectory = true;

    const SectionTable table = ReadSectionTable(image, ntHeaders);
    // A section that holds no RVA: every RVA goes through the first section in table order
    // that holds it, and one in no section is the file offset of its own value.
    const SectionHeader noSection{0, 0, 0};
    RvaTranslation translation(image, table, noSection);
    ExportWalk walk{image, translation, budget, {}};

    std::uint64_t directory = 0;
    std::uint32_t nameRva = 0;
    std::uint32_t functions = 0;
    std::uint32_t names = 0;
    std::uint32_t nameOrdinals = 0;
    if (!translation.ToFileOffset(result.directoryRva, directory) ||
        !image.Read32(directory + TimeDateStampOffset, result.timeDateStamp) ||
        !image.Read32(directory + NameOffset, nameRva) || !image.Read32(directory + BaseOffset, result.ordinalBase) ||
        !image.Read32(directory + NumberOfFunctionsOffset, result.functionCount) ||
        !image.Read32(directory + NumberOfNamesOffset, result.nameCount) ||
        !image.Read32(directory + AddressOfFunctionsOffset, functions) ||
        !image.Read32(directory + AddressOfNamesOffset, names) ||
        !image.Read32(directory + AddressOfNameOrdinalsOffset, nameOrdinals))
        return ImportListFailure::OutsideFile;
    if (nameRva != 0) {
        std::string_view text;
        const ImportListFailure failure = ReadTextAt(walk, nameRva, 2, text);
        if (failure != ImportListFailure::None) return failure;
        result.dllName.assign(text);
    }
    std::uint64_t functionTable = 0;
    std::uint64_t nameTable = 0;
    std::uint64_t ordinalTable = 0;
    ImportListFailure failure = PlaceTable(walk, functions, result.functionCount, SlotSize, functionTable);
    if (failure == ImportListFailure::None)
        failure = PlaceTable(walk, names, result.nameCount, NamePointerSize, nameTable);
    if (failure == ImportListFailure::None)
        failure = PlaceTable(walk, nameOrdinals, result.nameCount, NameOrdinalSize, ordinalTable);
    if (failure != ImportListFailure::None) return failure;
    const std::uint64_t forwarderStart = result.directoryRva;
    const std::uint64_t forwarderEnd = forwarderStart + result.directorySize;  // 64 bits: no wrap
    std::vector<std::uint32_t> recordOfSlot;
    failure = ReadFunctions(walk, functionTable, forwarderStart, forwarderEnd, result, recordOfSlot);
    if (failure != ImportListFailure::None) return failure;
    return ReadNames(walk, nameTable, ordinalTable, recordOfSlot, result);
}

// The walk with the result's guarantee: as new unless the walk passed, also when memory runs
// out. A walk that failed gives its memory back, since a hostile file may have taken much.
ImportListFailure WalkInto(const ImageBytes& bytes, ImageExports& exports, std::uint64_t textBudget)
{
    ClearImageExports(exports);
    ImportListFailure failure = ImportListFailure::None;
    try {
        TextBudget budget{textBudget};
        failure = WalkImage(bytes, exports, budget);
    } catch (...) {
        exports = ImageExports{};
        throw;
    }
    if (failure != ImportListFailure::None) exports = ImageExports{};
    return failure;
}

}  // namespace

namespace zelvora::detail {

// `exports` as a new ImageExports holds it, its vectors' room kept for the next walk.
void ClearImageExports(ImageExports& exports)
{
    std::vector<ExportRecord> records = std::move(exports.exports);
    std::vector<ExportName> unbound = std::move(exports.unboundNames);
    records.clear();
    unbound.clear();
    exports = ImageExports{};
    exports.exports = std::move(records);
    exports.unboundNames = std::move(unbound);
}

ImportListFailure WalkImageExports(const unsigned char* bytes, std::size_t size, ImageExports& exports,
                                   std::uint64_t textBudget)
{
    return WalkInto(ImageBytes{bytes, size, nullptr}, exports, textBudget);
}

ImportListFailure WalkImageExports(const ImageReader& reader, ImageExports& exports, std::uint64_t textBudget)
{
    ClearImageExports(exports);  // before the block buffer, which may fail to be had
    BlockCache blocks(reader);
    ImportListFailure failure = WalkInto(ImageBytes{nullptr, reader.size, &blocks}, exports, textBudget);
    if (blocks.Failed()) {  // what was read of a file that changed is void
        failure = ImportListFailure::Changed;
        exports = ImageExports{};
    }
    return failure;
}

}  // namespace zelvora::detail
