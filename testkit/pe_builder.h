// Builds PE images in memory: small ones so that each test states its bytes in a few lines,
// and the benchmarks' large ones, complete enough for llvm-readobj, objdump and a loader.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

struct PeThunk {
    std::uint32_t value = 0;  // used as it stands unless `name` is set
    bool byName = false;
    std::string name;
    std::uint16_t hint = 0;
};

PeThunk ByName(const std::string& name, std::uint16_t hint = 0);
PeThunk ByOrdinal(std::uint16_t ordinal, std::uint32_t highBits = 0);  // highBits: bits 16-30
PeThunk RawThunk(std::uint32_t value);                                 // e.g. a bound address

struct PeModule {
    std::string name;
    std::vector<PeThunk> thunks;
};

// One entry of the section table.
struct PeSection {
    std::uint32_t virtualAddress = 0;
    std::uint32_t virtualSize = 0;
    std::uint32_t rawSize = 0;
    std::uint32_t rawOffset = 0;
    std::string name{};  // up to 8 characters
    std::uint32_t characteristics = 0;
};

struct PeOptions {
    std::uint32_t sectionVirtualAddress = 0x1000;
    std::uint32_t sectionFileOffset = 0x200;
    bool pe32Plus = false;  // PE32+ optional header: its import directory is not at NT + 128
    // Sections put in the table before the import section, and after it.
    std::vector<PeSection> leadingSections{};
    std::vector<PeSection> trailingSections{};
    // Import lookup tables too (each descriptor's OriginalFirstThunk), before the address
    // tables, as linkers write them; without them the address tables stand alone.
    bool lookupTables = false;
    // The import section's virtual size; 0: what its content takes.
    std::uint32_t importSectionVirtualSize = 0;
    // The headers of a whole program, as loaders and other tools read them (PE32 only): code
    // and data sizes and bases, entry point at the first code section, image base,
    // alignments, a console subsystem, the image's size, the import address table's
    // directory; the import section's characteristics those of initialised data.
    bool completeHeaders = false;
    // SizeOfHeaders with completeHeaders, and the length of PeParts::head; 0: up to the
    // import section.
    std::uint32_t headersSize = 0;
};

// Where the builder put each structure (file offsets), for tests that break one of them.
struct PeLayout {
    std::uint32_t ntHeaders = 0;
    std::uint32_t sectionTable = 0;
    std::uint32_t importSectionHeader = 0;
    std::uint32_t directory = 0;
    std::vector<std::uint32_t> descriptors;  // one per module, then the terminating one
    std::vector<std::uint32_t> moduleNames;
    std::vector<std::uint32_t> lookupTables;  // with PeOptions::lookupTables
    std::vector<std::uint32_t> thunkArrays;   // the import address tables
    std::vector<std::vector<std::uint32_t>> hintNames;  // per module, per thunk; 0 for ordinals
};

struct PeImage {
    std::vector<unsigned char> bytes;
    PeLayout layout;
    std::uint32_t sectionVirtualAddress = 0;
    std::uint32_t sectionFileOffset = 0;

    void Put16(std::uint32_t offset, std::uint16_t value);
    void Put32(std::uint32_t offset, std::uint32_t value);
    std::uint32_t Get32(std::uint32_t offset) const;
    // The RVA that lands on `fileOffset` through the import section.
    std::uint32_t RvaOf(std::uint32_t fileOffset) const;
};

PeImage BuildPe32(const std::vector<PeModule>& modules, const PeOptions& options = {});

// The same image as two runs of bytes with zeros between them, the headers at 0 and the
// import section at its file offset: a large image costs little memory, and written with
// a hole, little disk.
struct PeParts {
    std::vector<unsigned char> head;
    std::uint32_t importSectionOffset = 0;
    std::vector<unsigned char> importSection;
    PeLayout layout;
    std::uint64_t FileSize() const;
};
PeParts BuildPe32Parts(const std::vector<PeModule>& modules, const PeOptions& options = {});
// The whole file in memory; only for small images.
std::vector<unsigned char> JoinedBytes(const PeParts& parts);

// Little-endian values into bytes; std::out_of_range past their end.
void Put16(std::vector<unsigned char>& bytes, std::size_t offset, std::uint16_t value);
void Put32(std::vector<unsigned char>& bytes, std::size_t offset, std::uint32_t value);

// Adds a section header after the last one of the table and `data` at the end of the file
// (at a file-aligned offset, which it returns). The table must have room before the import
// section's data: BuildPe32's default layout leaves room for four more headers.
std::uint32_t AppendSection(PeImage& image, std::uint32_t virtualAddress, std::uint32_t virtualSize,
                            const std::vector<unsigned char>& data);
// Bytes for a section's data: 32-bit values, and a hint/name entry or a zero-terminated text.
std::vector<unsigned char> Values32(const std::vector<std::uint32_t>& values);
std::vector<unsigned char> HintName(const std::string& name, std::uint16_t hint = 0);
std::vector<unsigned char> Text(const std::string& text);

// Writes bytes to a file; aborts the test program when that fails.
void WriteBytes(const std::string& path, const std::vector<unsigned char>& bytes);

// Writes, at `path`, an image that imports ExitProcess and Sleep from KERNEL32.dll and
// ordinal 16 from USER32.dll; returns the path.
std::string WriteGoodImage(const std::string& path);
