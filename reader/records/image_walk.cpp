#include "image_walk.h"

#include <algorithm>
#include <cstring>
#include <string>
#include <string_view>

#include "image_bytes.h"

namespace {

using namespace zelvora::detail;

constexpr std::uint64_t SectionAlignmentOffset = 32;  // within the optional header, in both layouts
constexpr std::uint64_t FileAlignmentOffset = 36;
constexpr std::uint64_t SizeOfImageOffset = 56;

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

// The image as the loader maps it, read by RVA: each section's raw data at its
// VirtualAddress, and zeros for the rest of its virtual size (rounded up as SectionTable's
// loaderView says) and for raw data that lies past the end of the file. An RVA in no section
// reads the file at the offset of its own value while that lies in the file (the headers, as
// they are mapped), and zeros from the end of the file up to the first section or the end of
// SizeOfImage's last page, whichever comes first (the rest of the headers' mapping: an image
// without sections is mapped as one piece, in whole pages). Every other RVA lies outside the
// image. Zeros end every table and text of the walk, so they never lengthen it.
class LoaderView {
public:
    LoaderView(const ImageBytes& image, RvaTranslation& translation, std::uint32_t sizeOfImage)
        : image_(image), translation_(translation), sizeOfImage_(sizeOfImage)
    {
    }

    // `count` bytes at `rva`; false when one of them lies outside the image, or a read of the
    // file failed.
    bool Read(std::uint64_t rva, unsigned char* into, std::size_t count)
    {
        while (count > 0) {
            if (!Locate(rva)) return false;
            const std::size_t piece = std::size_t(std::min<std::uint64_t>(count, run_.end - rva));
            if (run_.fromFile) {
                if (!image_.ReadBytes(run_.fileOffset + (rva - run_.start), into, piece)) return false;
            } else {
                std::memset(into, 0, piece);
            }
            rva += piece;
            into += piece;
            count -= piece;
        }
        return true;
    }

    bool Read16(std::uint64_t rva, std::uint32_t& value)
    {
        unsigned char field[2];
        if (!Read(rva, field, 2)) return false;
        value = std::uint32_t(field[0]) | std::uint32_t(field[1]) << 8;
        return true;
    }

    bool Read32(std::uint64_t rva, std::uint32_t& value)
    {
        unsigned char field[4];
        if (!Read(rva, field, 4)) return false;
        value = std::uint32_t(field[0]) | std::uint32_t(field[1]) << 8 | std::uint32_t(field[2]) << 16 |
                std::uint32_t(field[3]) << 24;
        return true;
    }

    bool Read64(std::uint64_t rva, std::uint64_t& value)
    {
        unsigned char field[8];
        if (!Read(rva, field, 8)) return false;
        value = 0;
        for (int index = 7; index >= 0; --index) value = value << 8 | field[index];
        return true;
    }

    // The zero-terminated text at `rva`, its zero inside the image (zeros after the file's
    // bytes end it). `text` points into the image's bytes when it lies in one piece of them
    // (read in blocks: valid until the next read), else into `copy`. A text is followed for
    // at most `limit` + 1 bytes (the caller's budget for it): one longer than that holds
    // those bytes alone, enough for the caller to see that it does not fit, so that a text
    // that runs through many sections mapping the same bytes costs no more than its budget.
    bool ReadText(std::uint64_t rva, std::uint64_t limit, std::string_view& text, std::string& copy)
    {
        const std::uint64_t room = limit < std::uint64_t(SIZE_MAX) ? limit + 1 : limit;
        bool copied = false;
        for (std::uint64_t followed = 0;;) {
            if (!Locate(rva)) return false;
            if (!run_.fromFile) {
                text = copied ? std::string_view(copy) : std::string_view();
                return true;
            }
            std::uint64_t offset = run_.fileOffset + (rva - run_.start);
            const std::uint64_t runEnd = run_.fileOffset + (run_.end - run_.start);
            while (offset < runEnd) {
                std::uint64_t length = 0;
                const unsigned char* piece = image_.Piece(offset, runEnd - offset, length);
                if (piece == nullptr) return false;
                const void* zero = std::memchr(piece, 0, std::size_t(length));
                const std::size_t before =
                    zero != nullptr ? std::size_t(static_cast<const unsigned char*>(zero) - piece) : std::size_t(length);
                if (zero != nullptr && !copied) {
                    text = std::string_view(reinterpret_cast<const char*>(piece), before);
                    return true;
                }
                if (!copied) copy.clear();
                copied = true;
                if (copy.size() < room)
                    copy.append(reinterpret_cast<const char*>(piece),
                                std::size_t(std::min<std::uint64_t>(before, room - copy.size())));
                followed += length;
                if (zero != nullptr || followed > room) {
                    text = copy;
                    return true;
                }
                offset += length;
                rva += length;
            }
        }
    }

private:
    // A run of RVAs [start, end) whose bytes come from the file from `fileOffset` on, or are
    // zeros.
    struct Run {
        std::uint64_t start = 0;
        std::uint64_t end = 0;
        bool fromFile = false;
        std::uint64_t fileOffset = 0;
    };

    // Makes run_ the run that holds `rva`; false when it lies outside the image. The walk
    // reads mostly on from where it read last: the run found last is looked at first.
    bool Locate(std::uint64_t rva)
    {
        if (run_.start <= rva && rva < run_.end) return true;
        if (rva >> 32 != 0) return false;
        const std::uint32_t at = std::uint32_t(rva);
        const SectionHeader* holder = nullptr;
        if (!translation_.Holder(at, holder)) return false;
        const std::uint64_t next = translation_.NextStart(at);
        if (holder != nullptr) {
            // Where the section gives way: its end, or a section before it in the table.
            const std::uint64_t end = std::min<std::uint64_t>(holder->end, next);
            const std::uint64_t within = rva - holder->virtualAddress;
            const std::uint64_t offset = std::uint64_t(holder->pointerToRawData) + within;
            if (within < holder->rawSize && offset < image_.size) {
                run_ = {rva, std::min({end, rva + (holder->rawSize - within), rva + (image_.size - offset)}), true,
                        offset};
            } else {
                run_ = {rva, end, false, 0};
            }
            return true;
        }
        if (rva < image_.size) {
            run_ = {rva, std::min(image_.size, next), true, rva};
            return true;
        }
        const std::uint64_t mappedEnd = (sizeOfImage_ + LoaderPageSize - 1) / LoaderPageSize * LoaderPageSize;
        const std::uint64_t headersEnd = std::min<std::uint64_t>(mappedEnd, translation_.FirstStart());
        if (rva >= headersEnd) return false;
        run_ = {rva, std::min(headersEnd, next), false, 0};
        return true;
    }

    const ImageBytes& image_;
    RvaTranslation& translation_;
    const std::uint64_t sizeOfImage_;
    Run run_;
};

// What the walk knows of the image once its headers are read.
struct ImageWalk {
    LoaderView& view;
    const OptionalHeaderLayout& fields;
    std::uint32_t imageBase;  // its low 32 bits: what the old delay-load form's VAs add to RVAs
    TextBudget& budget;
    bool inBlocks;  // the image is read in blocks: a text that points into one must be copied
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
    if (!walk.view.ReadText(nameRva, walk.budget.Left(), module, copy)) return ImportListFailure::OutsideFile;
    if (walk.inBlocks && module.data() != copy.data()) {
        copy.assign(module);
        module = copy;
    }
    if (!walk.budget.Spend(module.size() + DescriptorOverhead)) return ImportListFailure::TooLarge;
    return ImportListFailure::None;
}

ImportListFailure AppendRecords(ImageWalk& walk, std::string_view module, const ThunkArray& array,
                                std::vector<ImportRecord>& records)
{
    std::string nameCopy;  // each name that does not lie in one piece, in turn
    const std::uint64_t step = walk.fields.thunkSize;
    std::uint32_t slot = array.slots;
    for (std::uint64_t thunkRva = array.names;; thunkRva += step, slot += std::uint32_t(step)) {
        std::uint64_t value = 0;
        if (step == 8) {
            if (!walk.view.Read64(thunkRva, value)) return ImportListFailure::OutsideFile;
        } else {
            std::uint32_t value32 = 0;
            if (!walk.view.Read32(thunkRva, value32)) return ImportListFailure::OutsideFile;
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
            if (!walk.view.Read16(nameRva, hint) ||
                !walk.view.ReadText(std::uint64_t(nameRva) + HintSize, walk.budget.Left(), name, nameCopy))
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
        record.thunkRva = std::uint32_t(thunkRva);
        record.moduleHandleRva = array.moduleHandle;
        record.rvaBased = array.rvaBased;
    }
}

// The import directory: descriptors up to the one whose Name or FirstThunk is 0, each one's
// functions from its lookup table, or its address table when it has none. The directory's
// Size is not read, as the loader does not read it: the table ends at its null descriptor
// (zeros past the file's bytes are one), and the budget bounds how many come before it.
ImportListFailure WalkImportDescriptors(ImageWalk& walk, std::uint32_t directoryRva, std::vector<ImportRecord>& records)
{
    std::string moduleCopy;
    for (std::uint64_t descriptor = directoryRva;; descriptor += DescriptorSize) {
        std::uint32_t nameRva = 0;
        std::uint32_t lookupTable = 0;
        std::uint32_t addressTable = 0;
        if (!walk.view.Read32(descriptor + DescriptorLookupTableOffset, lookupTable) ||
            !walk.view.Read32(descriptor + DescriptorNameOffset, nameRva) ||
            !walk.view.Read32(descriptor + DescriptorAddressTableOffset, addressTable))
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

// The delay-load descriptor at `descriptor`: its records appended to `records`, or `last`
// set at the one whose Name is 0, which ends the table.
ImportListFailure WalkDelayDescriptor(ImageWalk& walk, std::uint64_t descriptor, std::vector<ImportRecord>& records,
                                      std::string& moduleCopy, bool& last)
{
    std::uint32_t attributes = 0;
    std::uint32_t nameRva = 0;
    std::uint32_t moduleHandle = 0;
    std::uint32_t addressTable = 0;
    std::uint32_t nameTable = 0;
    if (!walk.view.Read32(descriptor + DelayAttributesOffset, attributes) ||
        !walk.view.Read32(descriptor + DelayNameOffset, nameRva) ||
        !walk.view.Read32(descriptor + DelayModuleHandleOffset, moduleHandle) ||
        !walk.view.Read32(descriptor + DelayAddressTableOffset, addressTable) ||
        !walk.view.Read32(descriptor + DelayNameTableOffset, nameTable))
        return ImportListFailure::OutsideFile;
    last = nameRva == 0;
    if (last) return ImportListFailure::None;
    const bool rvaBased = (attributes & DelayRvaBased) != 0;
    if (!rvaBased) {  // the old form: virtual addresses at the image's preferred base
        nameRva -= walk.imageBase;
        moduleHandle -= walk.imageBase;
        addressTable -= walk.imageBase;
        if (nameTable != 0) nameTable -= walk.imageBase;
    }
    std::string_view module;
    const ImportListFailure failure = ReadModuleName(walk, nameRva, module, moduleCopy);
    if (failure != ImportListFailure::None || nameTable == 0) return failure;
    return AppendRecords(walk, module, ThunkArray{nameTable, addressTable, moduleHandle, rvaBased, !rvaBased}, records);
}

// The delay-load import directory: descriptors up to the one whose Name is 0, each one's
// functions from its import name table (none when that is 0). On a failure the records of
// the descriptors before the failing one stay, and that one's are dropped: its table is the
// one found broken, and a part of it would pass for the whole.
ImportListFailure WalkDelayDescriptors(ImageWalk& walk, std::uint32_t directoryRva, std::vector<ImportRecord>& records)
{
    std::string moduleCopy;
    for (std::uint64_t descriptor = directoryRva;; descriptor += DelayDescriptorSize) {
        const std::size_t recordsBefore = records.size();
        bool last = false;
        const ImportListFailure failure = WalkDelayDescriptor(walk, descriptor, records, moduleCopy, last);
        if (failure != ImportListFailure::None) {
            records.resize(recordsBefore);
            return failure;
        }
        if (last) return ImportListFailure::None;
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
    NtHeaderFields header;
    if (!ReadNtHeaderFields(image, ntHeaders, header)) return ImportListFailure::OutsideFile;
    result.machine = header.machine;
    result.isDll = header.isDll;
    result.layout = header.pe32Plus ? ImageLayout::Pe32Plus : ImageLayout::Pe32;
    const std::uint64_t optionalHeader = header.optionalHeader;
    const OptionalHeaderLayout& fields = header.pe32Plus ? Pe32PlusFields : Pe32Fields;
    std::uint32_t imageBase = 0;  // the low half of PE32+'s 64-bit field (little-endian)
    std::uint32_t directoryCount = 0;
    std::uint32_t importRva = 0;
    std::uint32_t delayRva = 0;
    if (!image.Read32(optionalHeader + fields.imageBase, imageBase) ||
        !image.Read32(optionalHeader + fields.numberOfRvaAndSizes, directoryCount) ||
        !ReadDirectory(image, optionalHeader, fields, directoryCount, ImportDirectoryIndex, importRva))
        return ImportListFailure::OutsideFile;
    // A delay-load directory entry cut off by the end of the file fails that directory alone.
    if (!ReadDirectory(image, optionalHeader, fields, directoryCount, DelayImportDirectoryIndex, delayRva))
        result.delayImportsFailure = ImportListFailure::OutsideFile;
    if (importRva == 0 && delayRva == 0) return ImportListFailure::None;

    std::uint32_t sectionAlignment = 0;
    std::uint32_t fileAlignment = 0;
    std::uint32_t sizeOfImage = 0;
    if (!image.Read32(optionalHeader + SectionAlignmentOffset, sectionAlignment) ||
        !image.Read32(optionalHeader + FileAlignmentOffset, fileAlignment) ||
        !image.Read32(optionalHeader + SizeOfImageOffset, sizeOfImage))
        return ImportListFailure::OutsideFile;
    SectionTable table = ReadSectionTable(image, ntHeaders);
    table.loaderView = true;
    table.fileAlignment = fileAlignment;
    table.sectionAlignment = sectionAlignment;
    // Every RVA goes through the first section in table order that holds it (the records
    // walk names no import section of its own).
    const SectionHeader noSection{0, 0, 0};
    RvaTranslation translation(image, table, noSection);
    LoaderView view(image, translation, sizeOfImage);
    ImageWalk walk{view, fields, imageBase, budget, image.blocks != nullptr};
    if (importRva != 0) {
        const ImportListFailure failure = WalkImportDescriptors(walk, importRva, result.imports);
        if (failure != ImportListFailure::None) return failure;
    }
    // A broken delay-load directory leaves the import directory's records and hash standing:
    // its reason goes beside them.
    if (delayRva != 0) result.delayImportsFailure = WalkDelayDescriptors(walk, delayRva, result.delayImports);
    return ImportListFailure::None;
}

// The walk with the lists' guarantees: empty unless the walk passed, also when memory runs out.
ImportListFailure WalkInto(const ImageBytes& bytes, ImageImports& image, std::uint64_t textBudget)
{
    ClearImageImports(image);
    ImportListFailure failure = ImportListFailure::None;
    try {
        TextBudget budget{textBudget};
        failure = WalkImage(bytes, image, budget);
    } catch (...) {
        ClearImageImports(image);
        throw;
    }
    if (failure != ImportListFailure::None) ClearImageImports(image);
    return failure;
}

}  // namespace

namespace zelvora::detail {

// Empty lists that keep their capacity: a caller reading many files in turn into one
// ImageImports reuses its memory.
void ClearImageImports(ImageImports& image)
{
    image.layout = ImageLayout::Pe32;
    image.machine = 0;
    image.isDll = false;
    image.imports.clear();
    image.delayImports.clear();
    image.delayImportsFailure = ImportListFailure::None;
}

ImportListFailure WalkImageImports(const unsigned char* bytes, std::size_t size, ImageImports& image,
                                   std::uint64_t textBudget)
{
    return WalkInto(ImageBytes{bytes, size, nullptr}, image, textBudget);
}

ImportListFailure WalkImageImports(const ImageReader& reader, ImageImports& image, std::uint64_t textBudget)
{
    ClearImageImports(image);
    BlockCache blocks(reader);
    ImportListFailure failure = WalkInto(ImageBytes{nullptr, reader.size, &blocks}, image, textBudget);
    if (blocks.Failed()) {  // what was read of a file that changed is void
        failure = ImportListFailure::Changed;
        ClearImageImports(image);
    }
    return failure;
}

}  // namespace zelvora::detail
