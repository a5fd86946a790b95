#include "pe_corpus.h"

#include <algorithm>
#include <cstdio>

namespace {

constexpr std::uint32_t FileAlignment = 0x200;
constexpr std::uint32_t SectionAlignment = 0x1000;
constexpr std::uint32_t MinimumHeadersSize = 0x400;
constexpr std::uint32_t NtHeaders = 0x40;
constexpr std::uint32_t OptionalHeader = NtHeaders + 24;
constexpr std::uint32_t OptionalHeaderSize = 224;
constexpr std::uint32_t SectionTable = OptionalHeader + OptionalHeaderSize;
constexpr std::uint32_t TextVirtualAddress = 0x1000;

std::uint64_t AlignUp(std::uint64_t value, std::uint64_t alignment)
{
    return (value + alignment - 1) / alignment * alignment;
}

void Put16(std::vector<unsigned char>& bytes, std::uint64_t offset, std::uint32_t value)
{
    bytes[offset] = static_cast<unsigned char>(value);
    bytes[offset + 1] = static_cast<unsigned char>(value >> 8);
}

void Put32(std::vector<unsigned char>& bytes, std::uint64_t offset, std::uint32_t value)
{
    Put16(bytes, offset, value & 0xFFFFu);
    Put16(bytes, offset + 2, value >> 16);
}

void PutText(std::vector<unsigned char>& bytes, std::uint64_t offset, const std::string& text)
{
    for (std::size_t i = 0; i < text.size(); ++i) bytes[offset + i] = static_cast<unsigned char>(text[i]);
}

bool IsOrdinal(const std::string& function)
{
    return !function.empty() && function[0] == '#';
}

// The .idata section at `virtualAddress`: descriptors, lookup tables, address tables,
// module names, hint/name entries.
std::vector<unsigned char> BuildIdata(const std::vector<CorpusModule>& modules, std::uint32_t virtualAddress,
                                      std::uint32_t& addressTable, std::uint32_t& addressTableSize)
{
    std::uint64_t cursor = (modules.size() + 1) * 20;
    std::vector<std::uint64_t> lookupTables, addressTables, names;
    std::vector<std::vector<std::uint64_t>> hintNames(modules.size());
    for (const CorpusModule& module : modules) {
        lookupTables.push_back(cursor);
        cursor += (module.functions.size() + 1) * 4;
    }
    addressTable = virtualAddress + std::uint32_t(cursor);
    for (const CorpusModule& module : modules) {
        addressTables.push_back(cursor);
        cursor += (module.functions.size() + 1) * 4;
    }
    addressTableSize = virtualAddress + std::uint32_t(cursor) - addressTable;
    for (const CorpusModule& module : modules) {
        names.push_back(cursor);
        cursor += module.name.size() + 1;
    }
    for (std::size_t m = 0; m < modules.size(); ++m) {
        for (const std::string& function : modules[m].functions) {
            if (IsOrdinal(function)) {
                hintNames[m].push_back(0);
                continue;
            }
            cursor = AlignUp(cursor, 2);
            hintNames[m].push_back(cursor);
            cursor += 2 + function.size() + 1;
        }
    }

    std::vector<unsigned char> idata(AlignUp(cursor, FileAlignment), 0);
    for (std::size_t m = 0; m < modules.size(); ++m) {
        const std::uint64_t descriptor = m * 20;
        Put32(idata, descriptor + 0, virtualAddress + std::uint32_t(lookupTables[m]));
        Put32(idata, descriptor + 12, virtualAddress + std::uint32_t(names[m]));
        Put32(idata, descriptor + 16, virtualAddress + std::uint32_t(addressTables[m]));
        PutText(idata, names[m], modules[m].name);
        for (std::size_t f = 0; f < modules[m].functions.size(); ++f) {
            const std::string& function = modules[m].functions[f];
            std::uint32_t thunk = 0;
            if (IsOrdinal(function)) {
                thunk = 0x80000000u | (std::stoul(function.substr(1)) & 0xFFFFu);
            } else {
                Put16(idata, hintNames[m][f], std::uint32_t(f));
                PutText(idata, hintNames[m][f] + 2, function);
                thunk = virtualAddress + std::uint32_t(hintNames[m][f]);
            }
            Put32(idata, lookupTables[m] + f * 4, thunk);
            Put32(idata, addressTables[m] + f * 4, thunk);
        }
    }
    return idata;
}

void PutSection(std::vector<unsigned char>& head, int index, const char* name, std::uint32_t virtualSize,
                std::uint32_t virtualAddress, std::uint32_t rawSize, std::uint32_t rawOffset,
                std::uint32_t characteristics)
{
    const std::uint64_t header = SectionTable + std::uint64_t(index) * 40;
    PutText(head, header, name);
    Put32(head, header + 8, virtualSize);
    Put32(head, header + 12, virtualAddress);
    Put32(head, header + 16, rawSize);
    Put32(head, header + 20, rawOffset);
    Put32(head, header + 36, characteristics);
}

}  // namespace

std::vector<CorpusModule> MakeCorpusModules(int moduleCount, int functionsPerModule, int seed)
{
    std::vector<CorpusModule> modules(static_cast<std::size_t>(moduleCount));
    char text[64];
    for (int m = 0; m < moduleCount; ++m) {
        std::snprintf(text, sizeof text, "ZVLIB%02d_%04d.dll", m % 100, (seed * 7 + m) % 10000);
        modules[m].name = text;
        for (int f = 0; f < functionsPerModule; ++f) {
            if (f % 10 == 9)
                std::snprintf(text, sizeof text, "#%d", (f + seed) % 65535 + 1);
            else
                std::snprintf(text, sizeof text, "ZvFunction%06d%sEx", f, (f % 3 == 0) ? "Query" : "");
            modules[m].functions.push_back(text);
        }
    }
    return modules;
}

CorpusImage BuildCorpusImage(const std::vector<CorpusModule>& modules, std::uint64_t fileSize,
                             const CorpusSections& sections)
{
    const std::uint32_t sectionCount = 2 + sections.fillers + (sections.place == ThunksInLastSection ? 1 : 0);
    const std::uint32_t headersSize = std::uint32_t(
        std::max<std::uint64_t>(MinimumHeadersSize, AlignUp(SectionTable + sectionCount * 40ull, FileAlignment)));
    // .text is at least one file-alignment unit; it takes up what the requested size leaves.
    std::uint32_t addressTable = 0, addressTableSize = 0;
    const std::uint64_t idataEstimate = BuildIdata(modules, 0, addressTable, addressTableSize).size();
    std::uint64_t textSize = FileAlignment;
    if (fileSize > headersSize + idataEstimate + FileAlignment)
        textSize = (fileSize - headersSize - idataEstimate) / FileAlignment * FileAlignment;
    // Empty-data sections (as .bss is), a page of address space each, lie between .text and
    // .idata, so that the table stays in rising order of address as linkers write it.
    const std::uint32_t fillersVirtualAddress =
        std::uint32_t(AlignUp(TextVirtualAddress + textSize, SectionAlignment));
    const std::uint32_t idataVirtualAddress = fillersVirtualAddress + sections.fillers * SectionAlignment;

    CorpusImage image;
    image.idata = BuildIdata(modules, idataVirtualAddress, addressTable, addressTableSize);
    image.idataOffset = headersSize + textSize;
    const std::uint32_t idataSize = std::uint32_t(image.idata.size());

    // Headers, then the first byte of .text (a return instruction at the entry point).
    std::vector<unsigned char>& head = image.headers;
    head.assign(headersSize + 1, 0);
    head[headersSize] = 0xC3;
    Put16(head, 0, 0x5A4D);
    Put32(head, 60, NtHeaders);
    Put32(head, NtHeaders, 0x00004550);
    Put16(head, NtHeaders + 4, 0x014C);   // i386
    Put16(head, NtHeaders + 6, sectionCount);
    Put16(head, NtHeaders + 20, OptionalHeaderSize);
    Put16(head, NtHeaders + 22, 0x0102);  // executable, 32-bit
    const std::uint32_t o = OptionalHeader;
    Put16(head, o + 0, 0x10B);
    Put32(head, o + 4, std::uint32_t(textSize));
    Put32(head, o + 8, idataSize);
    Put32(head, o + 16, TextVirtualAddress);  // entry point
    Put32(head, o + 20, TextVirtualAddress);  // base of code
    Put32(head, o + 24, idataVirtualAddress);
    Put32(head, o + 28, 0x400000);
    Put32(head, o + 32, SectionAlignment);
    Put32(head, o + 36, FileAlignment);
    Put16(head, o + 40, 4);
    Put16(head, o + 48, 4);
    // The descriptors and lookup tables come first in .idata; where the rest goes is up to
    // `sections`: in .idata, in a last section of its own, or in no section's range at all.
    const std::uint32_t descriptorsAndLookup = addressTable - idataVirtualAddress;
    const std::uint32_t idataVirtualSize = sections.place == AllInIdata ? idataSize : descriptorsAndLookup;
    const std::uint32_t imageEnd = std::uint32_t(AlignUp(idataVirtualAddress + idataSize, SectionAlignment));
    Put32(head, o + 56, imageEnd);
    Put32(head, o + 60, headersSize);
    Put16(head, o + 68, 3);  // console
    Put32(head, o + 72, 0x200000);
    Put32(head, o + 76, 0x1000);
    Put32(head, o + 80, 0x100000);
    Put32(head, o + 84, 0x1000);
    Put32(head, o + 92, 16);
    Put32(head, o + 96 + 1 * 8, idataVirtualAddress);
    Put32(head, o + 96 + 1 * 8 + 4, std::uint32_t((modules.size() + 1) * 20));
    Put32(head, o + 96 + 12 * 8, addressTable);
    Put32(head, o + 96 + 12 * 8 + 4, addressTableSize);
    PutSection(head, 0, ".text", std::uint32_t(textSize), TextVirtualAddress, std::uint32_t(textSize),
               headersSize, 0x60000020u);
    for (std::uint32_t filler = 0; filler < sections.fillers; ++filler)
        PutSection(head, int(1 + filler), ".bss", SectionAlignment, fillersVirtualAddress + filler * SectionAlignment,
                   0, 0, 0xC0000080u);
    PutSection(head, int(1 + sections.fillers), ".idata", idataVirtualSize, idataVirtualAddress, idataSize,
               std::uint32_t(image.idataOffset), 0xC0000040u);
    if (sections.place == ThunksInLastSection)
        PutSection(head, int(sectionCount - 1), ".data", idataSize - descriptorsAndLookup,
                   idataVirtualAddress + descriptorsAndLookup, 0,
                   std::uint32_t(image.idataOffset) + descriptorsAndLookup, 0xC0000040u);
    return image;
}

bool WriteCorpusImage(const std::string& path, const CorpusImage& image)
{
    std::FILE* file = std::fopen(path.c_str(), "wb");
    if (file == nullptr) return false;
    bool written = std::fwrite(image.headers.data(), 1, image.headers.size(), file) == image.headers.size();
    // Seeking past the end and writing leaves a hole: a 500 MB image costs a few kilobytes.
    written = written && std::fseek(file, long(image.idataOffset), SEEK_SET) == 0 &&
              std::fwrite(image.idata.data(), 1, image.idata.size(), file) == image.idata.size();
    return std::fclose(file) == 0 && written;
}

std::vector<unsigned char> CorpusImageBytes(const CorpusImage& image)
{
    std::vector<unsigned char> bytes(image.FileSize(), 0);
    std::copy(image.headers.begin(), image.headers.end(), bytes.begin());
    std::copy(image.idata.begin(), image.idata.end(), bytes.begin() + std::ptrdiff_t(image.idataOffset));
    return bytes;
}
