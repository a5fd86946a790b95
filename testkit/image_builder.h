// Builds small PE images of either layout (PE32 or PE32+) with an import directory and a
// delay-load import directory, for the tests of the image import walk: one section holds
// every table, so that each test states its image in a few lines and breaks one field of it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

struct ImageFunction {
    std::string name;
    std::uint16_t hint = 0;
    std::uint16_t ordinal = 0;
    bool byOrdinal = false;
    bool raw = false;          // the thunk holds `rawValue` as it stands
    std::uint64_t rawValue = 0;
};
ImageFunction Named(const std::string& name, std::uint16_t hint = 0);
ImageFunction Ordinal(std::uint16_t ordinal);
ImageFunction RawEntry(std::uint64_t value);

struct ImageModule {
    std::string name;
    std::vector<ImageFunction> functions;
};

struct ImagePlan {
    bool pe32Plus = false;          // 64-bit thunks and the PE32+ optional header
    std::uint16_t magic = 0;        // the Magic written; 0: that of the layout (a Magic may lie)
    std::vector<ImageModule> imports;
    std::vector<ImageModule> delayImports;
    bool lookupTables = true;       // import descriptors with OriginalFirstThunk
    bool delayVirtualAddresses = false;  // delay-load descriptors of the old form (Attributes 0)
    std::uint32_t directoryCount = 16;   // NumberOfRvaAndSizes
    // No section at all: the tables lie in the headers' mapping, each RVA equal to its file
    // offset, as in the smallest images that Windows runs.
    bool sectionless = false;
};

// File offsets and RVAs of what BuildImage wrote, for tests that break one of them.
struct ImageLayout32 {
    std::uint32_t ntHeaders = 0;
    std::uint32_t optionalHeader = 0;
    std::uint32_t dataDirectories = 0;
    std::uint32_t sectionHeader = 0;      // the one section's header (none when sectionless)
    std::uint32_t importDescriptors = 0;  // file offsets of the tables
    std::uint32_t delayDescriptors = 0;
    std::vector<std::uint32_t> importNames;     // per import module: its lookup table (file offset)
    std::vector<std::uint32_t> importSlots;     // its address table (RVA)
    std::vector<std::uint32_t> delayNames;      // per delay module: its name table (file offset)
    std::vector<std::uint32_t> delaySlots;      // its delay IAT (RVA)
    std::vector<std::uint32_t> delayHandles;    // its module handle slot (RVA)
    std::vector<std::uint32_t> moduleNames;     // file offsets: the import modules', then the delay modules'
    std::vector<std::vector<std::uint32_t>> hintNames;  // file offsets, per module in the same order; 0 by ordinal
};

struct BuiltImage {
    std::vector<unsigned char> bytes;
    ImageLayout32 layout;
    std::uint64_t imageBase = 0;
    static constexpr std::uint32_t SectionRva = 0x1000;
    static constexpr std::uint32_t SectionOffset = 0x200;
    std::uint32_t tablesRva = SectionRva;  // the RVA of file offset SectionOffset

    std::uint32_t RvaOf(std::uint32_t fileOffset) const { return fileOffset - SectionOffset + tablesRva; }
    std::uint32_t OffsetOf(std::uint32_t rva) const { return rva - tablesRva + SectionOffset; }
    void Put16(std::uint32_t offset, std::uint16_t value);
    void Put32(std::uint32_t offset, std::uint32_t value);
    void Put64(std::uint32_t offset, std::uint64_t value);
};

BuiltImage BuildImage(const ImagePlan& plan);
