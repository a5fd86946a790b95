#include "pe_corpus.h"

#include <algorithm>
#include <cstdio>

namespace {

constexpr std::uint32_t FileAlignment = 0x200;
constexpr std::uint32_t SectionAlignment = 0x1000;
constexpr std::uint32_t MinimumHeadersSize = 0x400;
constexpr std::uint32_t SectionTable = 0x40 + 24 + 224;  // after the NT headers of a PE32 image
constexpr std::uint32_t TextVirtualAddress = 0x1000;

std::uint64_t AlignUp(std::uint64_t value, std::uint64_t alignment)
{
    return (value + alignment - 1) / alignment * alignment;
}

// The modules as the builder takes them: "#N" by ordinal N, anything else by name, with its
// index in the module as the hint.
std::vector<PeModule> BuilderModules(const std::vector<CorpusModule>& modules)
{
    std::vector<PeModule> built;
    for (const CorpusModule& module : modules) {
        built.push_back({module.name, {}});
        for (std::size_t f = 0; f < module.functions.size(); ++f) {
            const std::string& function = module.functions[f];
            built.back().thunks.push_back(!function.empty() && function[0] == '#'
                                              ? ByOrdinal(std::uint16_t(std::stoul(function.substr(1)) & 0xFFFFu))
                                              : ByName(function, std::uint16_t(f)));
        }
    }
    return built;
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
    const std::vector<PeModule> imports = BuilderModules(modules);
    const std::uint32_t sectionCount = 2 + sections.fillers + (sections.place == ThunksInLastSection ? 1 : 0);
    PeOptions options;
    options.lookupTables = true;
    options.completeHeaders = true;
    options.headersSize = std::uint32_t(
        std::max<std::uint64_t>(MinimumHeadersSize, AlignUp(SectionTable + sectionCount * 40ull, FileAlignment)));
    // .text is at least one file-alignment unit; it takes up what the requested size leaves.
    const std::uint64_t idataSize = BuildPe32Parts(imports, options).importSection.size();
    std::uint64_t textSize = FileAlignment;
    if (fileSize > options.headersSize + idataSize + FileAlignment)
        textSize = (fileSize - options.headersSize - idataSize) / FileAlignment * FileAlignment;
    options.leadingSections.push_back({TextVirtualAddress, std::uint32_t(textSize), std::uint32_t(textSize),
                                       options.headersSize, ".text", 0x60000020u});
    // Empty-data sections (as .bss is), a page of address space each, lie between .text and
    // .idata, so that the table stays in rising order of address as linkers write it.
    const std::uint32_t fillersVirtualAddress =
        std::uint32_t(AlignUp(TextVirtualAddress + textSize, SectionAlignment));
    for (std::uint32_t filler = 0; filler < sections.fillers; ++filler)
        options.leadingSections.push_back(
            {fillersVirtualAddress + filler * SectionAlignment, SectionAlignment, 0, 0, ".bss", 0xC0000080u});
    options.sectionVirtualAddress = fillersVirtualAddress + sections.fillers * SectionAlignment;
    options.sectionFileOffset = options.headersSize + std::uint32_t(textSize);
    // The descriptors and lookup tables come first in .idata; where the rest goes is up to
    // `sections`: in .idata, in a last section of its own, or in no section's range at all.
    std::uint32_t descriptorsAndLookup = std::uint32_t(modules.size() + 1) * 20;
    for (const CorpusModule& module : modules) descriptorsAndLookup += std::uint32_t(module.functions.size() + 1) * 4;
    options.importSectionVirtualSize = sections.place == AllInIdata ? std::uint32_t(idataSize) : descriptorsAndLookup;
    if (sections.place == ThunksInLastSection)
        options.trailingSections.push_back({options.sectionVirtualAddress + descriptorsAndLookup,
                                            std::uint32_t(idataSize) - descriptorsAndLookup, 0,
                                            options.sectionFileOffset + descriptorsAndLookup, ".data", 0xC0000040u});
    CorpusImage image = BuildPe32Parts(imports, options);
    image.head.push_back(0xC3);  // the first byte of .text: a return instruction at the entry point
    return image;
}

bool WriteCorpusImage(const std::string& path, const CorpusImage& image)
{
    std::FILE* file = std::fopen(path.c_str(), "wb");
    if (file == nullptr) return false;
    bool written = std::fwrite(image.head.data(), 1, image.head.size(), file) == image.head.size();
    // Seeking past the end and writing leaves a hole: a 500 MB image costs a few kilobytes.
    written = written && std::fseek(file, long(image.importSectionOffset), SEEK_SET) == 0 &&
              std::fwrite(image.importSection.data(), 1, image.importSection.size(), file) ==
                  image.importSection.size();
    return std::fclose(file) == 0 && written;
}
