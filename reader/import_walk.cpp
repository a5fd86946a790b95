/*
 * Lists what a PE image imports: either module names alone (mode 0) or one "module: function"
 * entry per thunk (mode 1). ImageBytes bounds every read by the image's size, ImportSection turns
 * each RVA into a file offset through the one section that holds the directory, and TextBudget
 * caps the text examined and stored. WalkImports checks both signatures, finds that section, then
 * reads the descriptors in turn; ReadImportDirectory runs it and empties the list whenever it
 * fails or throws.
 */
#include "import_walk.h"

#include <cstring>
#include <string_view>

namespace {

// All positions are 64-bit so that a field offset or a step added to a 32-bit file
// offset never wraps back into the file.
struct ImageBytes {
    const unsigned char* bytes;
    std::uint64_t size;

    bool Read16(std::uint64_t offset, std::uint32_t& value) const
    {
        // Tests offset > size first so that size - offset cannot wrap; an offset exactly at size
        // fails on the length test.
        if (offset > size || size - offset < 2) return false;
        value = std::uint32_t(bytes[offset]) | std::uint32_t(bytes[offset + 1]) << 8;
        return true;
    }

    bool Read32(std::uint64_t offset, std::uint32_t& value) const
    {
        if (offset > size || size - offset < 4) return false;
        value = std::uint32_t(bytes[offset]) | std::uint32_t(bytes[offset + 1]) << 8 |
                std::uint32_t(bytes[offset + 2]) << 16 | std::uint32_t(bytes[offset + 3]) << 24;
        return true;
    }

    // A zero-terminated text that starts at `offset`; its zero must lie inside the file.
    bool ReadText(std::uint64_t offset, std::string_view& text) const
    {
        if (offset >= size) return false;
        // The search stops at the file's end, so a text with no zero before it fails instead of
        // running past the buffer; the view points into the image's bytes and lives only as long
        // as they do.
        const void* end = std::memchr(bytes + offset, 0, std::size_t(size - offset));
        if (end == nullptr) return false;
        text = std::string_view(reinterpret_cast<const char*>(bytes + offset),
                                std::size_t(static_cast<const unsigned char*>(end) - (bytes + offset)));
        return true;
    }
};

// The one section through which every RVA of the import directory is translated.
struct ImportSection {
    std::uint32_t virtualAddress;
    std::uint32_t pointerToRawData;

    // 32-bit arithmetic: an RVA from another section is translated all the same.
    std::uint64_t ToFileOffset(std::uint32_t rva) const
    {
        // Example: a section at 0x2000 with raw data at 0x400 maps RVA 0x2150 to 0x550; an RVA
        // below 0x2000 wraps to an offset near 2^32, which the reads then refuse unless the file
        // is that large.
        return std::uint32_t(rva - virtualAddress + pointerToRawData);
    }
};

// Counts what the walk has examined and produced against MaxImportTextBytes.
struct TextBudget {
    std::uint64_t used = 0;

    // used is never reset, so once a call returns false every later call does too; each walk
    // starts with a new TextBudget.
    bool Spend(std::uint64_t bytes)
    {
        used += bytes;
        return used <= MaxImportTextBytes;
    }
};

constexpr std::uint32_t DosSignature = 0x5A4D;
constexpr std::uint32_t NtSignature = 0x00004550;
constexpr std::uint64_t LfanewOffset = 60;
constexpr std::uint64_t NumberOfSectionsOffset = 6;
constexpr std::uint64_t SizeOfOptionalHeaderOffset = 20;
constexpr std::uint64_t ImportDirectoryOffset = 128;
constexpr std::uint64_t SectionTableBase = 24;
constexpr std::uint64_t SectionHeaderSize = 40;
constexpr std::uint64_t DescriptorSize = 20;
constexpr std::uint64_t DescriptorNameOffset = 12;
constexpr std::uint64_t DescriptorFirstThunkOffset = 16;
constexpr std::uint64_t HintSize = 2;
constexpr std::uint32_t OrdinalFlag = 0x80000000u;
// What a stored entry costs beyond its characters.
constexpr std::uint64_t EntryOverhead = sizeof(std::string);

bool FindImportSection(const ImageBytes& image, std::uint64_t ntHeaders, std::uint32_t rva,
                       ImportSection& found)
{
    std::uint32_t sectionCount = 0;
    std::uint32_t optionalHeaderSize = 0;
    if (!image.Read16(ntHeaders + NumberOfSectionsOffset, sectionCount) ||
        !image.Read16(ntHeaders + SizeOfOptionalHeaderOffset, optionalHeaderSize))
        return false;
    // The section table follows the 4-byte signature and the 20-byte COFF header (24 bytes), then
    // the optional header, whose size the COFF header gives.
    const std::uint64_t table = ntHeaders + SectionTableBase + optionalHeaderSize;
    for (std::uint32_t index = 0; index < sectionCount; ++index) {
        const std::uint64_t header = table + index * SectionHeaderSize;
        std::uint32_t virtualSize = 0;
        std::uint32_t virtualAddress = 0;
        std::uint32_t pointerToRawData = 0;
        if (!image.Read32(header + 8, virtualSize) || !image.Read32(header + 12, virtualAddress) ||
            !image.Read32(header + 20, pointerToRawData))
            return false;
        const std::uint32_t end = virtualAddress + virtualSize;  // wraps at 2^32 by design
        // Example: VirtualAddress 0xFFFFF000 with VirtualSize 0x2000 gives end 0x1000, so no RVA
        // passes both tests and the section is skipped; the first section in table order that
        // holds the RVA is returned.
        if (virtualAddress <= rva && rva < end) {
            found = ImportSection{virtualAddress, pointerToRawData};
            return true;
        }
    }
    return false;
}

std::string JoinEntry(std::string_view module, std::string_view function)
{
    std::string entry;
    entry.reserve(module.size() + ImportSeparator.size() + function.size());
    entry.append(module).append(ImportSeparator).append(function);
    return entry;
}

bool AppendFunctions(const ImageBytes& image, const ImportSection& section, std::string_view module,
                     std::uint32_t firstThunk, ImportList& list, TextBudget& budget)
{
    // Thunks are read from FirstThunk, the address table, 4 bytes each, until a zero value.
    for (std::uint64_t thunk = section.ToFileOffset(firstThunk);; thunk += 4) {
        std::uint32_t value = 0;
        if (!image.Read32(thunk, value)) return false;
        if (value == 0) return true;
        if (value & OrdinalFlag) {
            // Example: thunk 0x80000010 gives "#16"; only the low 16 bits are kept.
            const std::string ordinal = "#" + std::to_string(value & 0xFFFFu);
            if (!budget.Spend(module.size() + ordinal.size() + EntryOverhead)) return false;
            list.push_back(JoinEntry(module, ordinal));
        } else {
            std::string_view name;
            // The value is the RVA of a 2-byte hint followed by the name; the hint is skipped, not
            // read.
            if (!image.ReadText(section.ToFileOffset(value) + HintSize, name)) return false;
            // The name is counted twice, once as examined and once as stored in the entry.
            if (!budget.Spend(module.size() + 2 * name.size() + EntryOverhead)) return false;
            list.push_back(JoinEntry(module, name));
        }
    }
}

bool WalkImports(const ImageBytes& image, ImportList& list, ImportListMode mode)
{
    std::uint32_t dosSignature = 0;
    if (!image.Read16(0, dosSignature) || dosSignature != DosSignature) return false;
    std::uint32_t ntHeaders = 0;
    std::uint32_t ntSignature = 0;
    if (!image.Read32(LfanewOffset, ntHeaders) || !image.Read32(ntHeaders, ntSignature) ||
        ntSignature != NtSignature)
        return false;
    std::uint32_t directoryRva = 0;
    // 128 is data directory 1 (imports) in the PE32 layout: 24 to the optional header, 96 to its
    // directories, 8 per directory.
    if (!image.Read32(ntHeaders + ImportDirectoryOffset, directoryRva)) return false;
    ImportSection section{};
    if (!FindImportSection(image, ntHeaders, directoryRva, section)) return false;

    TextBudget budget;
    for (std::uint64_t descriptor = section.ToFileOffset(directoryRva);; descriptor += DescriptorSize) {
        std::uint32_t nameRva = 0;
        if (!image.Read32(descriptor + DescriptorNameOffset, nameRva)) return false;
        // Only a Name of 0 ends the descriptors; there is no count, so the loop runs until that or
        // a read past the file's end.
        if (nameRva == 0) return true;
        std::string_view module;
        if (!image.ReadText(section.ToFileOffset(nameRva), module)) return false;
        if (!budget.Spend(module.size() + EntryOverhead)) return false;
        // Any other mode adds nothing but still reads and budgets every module name.
        if (mode == 0) {
            list.emplace_back(module);
        } else if (mode == 1) {
            std::uint32_t firstThunk = 0;
            if (!image.Read32(descriptor + DescriptorFirstThunkOffset, firstThunk) ||
                !AppendFunctions(image, section, module, firstThunk, list, budget))
                return false;
        }
    }
}

}  // namespace

const std::string ImportSeparator = ": ";

// On an exception the partial list is emptied before the exception passes on, and on a failed walk
// it is emptied too, so a filled list comes only with true.
bool ReadImportDirectory(const unsigned char* bytes, std::size_t size, ImportList& list,
                         ImportListMode mode)
{
    list.clear();
    try {
        if (WalkImports(ImageBytes{bytes, size}, list, mode)) return true;
    } catch (...) {
        list.clear();
        throw;
    }
    list.clear();
    return false;
}
