// Writes the fuzzer's seed inputs: small images made by the tests' PE builder, and real
// PE32 images cut down to their headers and import section. Each image is written three
// times, behind a first byte that picks mode 0, mode 1 and a mode that lists nothing.
//   make_fuzz_seeds OUTPUT_DIRECTORY [REAL_IMAGE...]
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "image_builder.h"
#include "import_walk.h"
#include "pe_builder.h"

// The reader's inner parts, below its interface.
using namespace zelvora::detail;

namespace {

using Bytes = std::vector<unsigned char>;

// Real sections holding imports can be large; beyond this a seed only slows the fuzzer.
constexpr std::size_t MaxSeedSize = 32 * 1024;

std::uint32_t Get(const Bytes& bytes, std::size_t offset, int width)
{
    std::uint32_t value = 0;
    for (int i = width - 1; i >= 0; --i)
        value = value << 8 | (offset + i < bytes.size() ? bytes[offset + i] : 0);
    return value;
}

std::vector<PeImage> BuilderImages()
{
    std::vector<PeImage> images;
    images.push_back(BuildPe32({{"KERNEL32.dll", {ByName("ExitProcess", 0x15C), ByOrdinal(7)}}}));
    images.push_back(BuildPe32({}));  // empty descriptor table
    images.push_back(BuildPe32({{"EMPTY.dll", {}}, {"msvcrt.dll", {ByName("printf"), ByName("malloc")}}}));
    images.push_back(BuildPe32({{"a.dll", {ByOrdinal(16, 0x7FFF), ByOrdinal(65535), ByOrdinal(1)}},
                                {"a.dll", {ByName("f: g")}}}));
    images.push_back(BuildPe32({{"BOUND.dll", {RawThunk(0x7C801D7B), ByName("LoadLibraryA")}}}));
    PeOptions leading;
    leading.leadingSections = {{0x1000, 0x800}, {0xFFFFF000u, 0x2000}};
    leading.sectionVirtualAddress = 0x3000;
    images.push_back(BuildPe32({{"USER32.dll", {ByName("MessageBoxA")}}}, leading));
    PeOptions plus;
    plus.pe32Plus = true;
    images.push_back(BuildPe32({{"KERNEL32.dll", {ByName("ExitProcess")}}}, plus));
    PeOptions low;
    low.sectionVirtualAddress = 0x200;
    low.sectionFileOffset = 0x200;
    images.push_back(BuildPe32({{"ws2_32.dll", {ByOrdinal(115), ByOrdinal(3)}}}, low));

    // The import address table and a hint/name entry in sections of their own, as some
    // linkers lay them out; an overlapping section after them.
    PeImage spread = BuildPe32({{"kernel32.dll", {ByName("Sleep"), ByOrdinal(9)}}});
    AppendSection(spread, 0x6000, 0x100, HintName("WriteFile"));
    AppendSection(spread, 0x5000, 0x100, Values32({0x6000, 0x80000009u, 0}));
    AppendSection(spread, 0x5080, 0x1000, Text("other.dll"));
    spread.Put32(spread.layout.descriptors[0] + 16, 0x5000);
    images.push_back(spread);
    // Bound: addresses in FirstThunk, a time stamp, the names in the lookup table.
    PeImage bound = BuildPe32({{"USER32.dll", {ByName("MessageBoxA"), ByName("wsprintfA")}}});
    AppendSection(bound, 0x5000, 0x100, Values32({0x7E4507EA, 0x7E42A4D5, 0}));
    bound.Put32(bound.layout.descriptors[0] + 0, bound.RvaOf(bound.layout.thunkArrays[0]));
    bound.Put32(bound.layout.descriptors[0] + 4, 0xFFFFFFFFu);
    bound.Put32(bound.layout.descriptors[0] + 16, 0x5000);
    images.push_back(bound);
    return images;
}

// A real image reduced to its headers and the raw data of the section that holds the import
// directory, placed right after the headers; empty when that section cannot be found.
Bytes CutDown(const Bytes& image)
{
    if (image.size() < 64 || Get(image, 0, 2) != 0x5A4D) return {};
    const std::uint32_t nt = Get(image, 60, 4);
    if (Get(image, nt, 4) != 0x00004550) return {};
    const std::uint32_t rva = Get(image, nt + 128, 4);
    const std::uint32_t table = nt + 24 + Get(image, nt + 20, 2);
    const std::uint32_t count = Get(image, nt + 6, 2);
    const std::size_t headersEnd = table + std::size_t(count) * 40;
    for (std::uint32_t index = 0; index < count; ++index) {
        const std::size_t header = table + std::size_t(index) * 40;
        const std::uint32_t virtualSize = Get(image, header + 8, 4);
        const std::uint32_t virtualAddress = Get(image, header + 12, 4);
        const std::uint32_t rawSize = Get(image, header + 16, 4);
        const std::uint32_t rawPointer = Get(image, header + 20, 4);
        if (!(virtualAddress <= rva && rva - virtualAddress < virtualSize)) continue;
        if (headersEnd > image.size() || rawPointer > image.size()) return {};
        const std::size_t rawEnd = std::min<std::size_t>(image.size(), std::size_t(rawPointer) + rawSize);
        const std::size_t newPointer = (headersEnd + 15) & ~std::size_t(15);
        Bytes seed(image.begin(), image.begin() + static_cast<std::ptrdiff_t>(headersEnd));
        seed.resize(newPointer, 0);
        seed.insert(seed.end(), image.begin() + rawPointer, image.begin() + static_cast<std::ptrdiff_t>(rawEnd));
        Put32(seed, header + 20, static_cast<std::uint32_t>(newPointer));
        return seed;
    }
    return {};
}

bool WriteSeeds(const std::string& directory, const std::string& name, const Bytes& image)
{
    for (unsigned char selector : {0x00, 0x01, 0x03}) {
        const std::string path = directory + "/" + name + "-mode" + std::to_string(selector);
        std::ofstream file(path, std::ios::binary);
        file.put(static_cast<char>(selector));
        file.write(reinterpret_cast<const char*>(image.data()), static_cast<std::streamsize>(image.size()));
        if (!file.flush()) {
            std::fprintf(stderr, "cannot write %s\n", path.c_str());
            return false;
        }
    }
    return true;
}

std::string BaseName(const std::string& path)
{
    const std::size_t slash = path.find_last_of('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

}  // namespace

int main(int argc, char** argv)
{
    if (argc < 2) {
        std::fprintf(stderr, "usage: %s OUTPUT_DIRECTORY [REAL_IMAGE...]\n", argv[0]);
        return 1;
    }
    const std::string directory = argv[1];
    int written = 0;
    int index = 0;
    for (const PeImage& image : BuilderImages()) {
        if (!WriteSeeds(directory, "built" + std::to_string(++index), image.bytes)) return 1;
        ++written;
    }
    // Both layouts with both import directories, for the image import walk.
    for (const bool pe32Plus : {false, true}) {
        for (const bool virtualAddresses : {false, true}) {
            ImagePlan plan;
            plan.pe32Plus = pe32Plus;
            plan.delayVirtualAddresses = virtualAddresses;
            plan.imports = {{"KERNEL32.dll", {Named("ExitProcess", 0x15C), Ordinal(7)}},
                            {"WS2_32.dll", {Ordinal(3), Named("WSAStartup", 2)}}};
            plan.delayImports = {{"alpha.dll", {Named("AlphaOne", 1), Ordinal(9)}}, {"beta.dll", {Ordinal(2)}}};
            if (!WriteSeeds(directory, "built" + std::to_string(++index), BuildImage(plan).bytes)) return 1;
            ++written;
        }
    }
    for (int arg = 2; arg < argc; ++arg) {
        std::ifstream file(argv[arg], std::ios::binary);
        const Bytes image{std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>()};
        const Bytes seed = CutDown(image);
        // A seed must list what the whole image lists, or it teaches the fuzzer nothing real.
        ImportList whole;
        ImportList cut;
        if (seed.empty() || seed.size() > MaxSeedSize ||
            !ReadImportDirectory(image.data(), image.size(), whole, 1) ||
            !ReadImportDirectory(seed.data(), seed.size(), cut, 1) || cut != whole) {
            std::fprintf(stderr, "skipped %s\n", argv[arg]);
            continue;
        }
        if (!WriteSeeds(directory, "real" + std::to_string(arg - 1) + "-" + BaseName(argv[arg]), seed)) return 1;
        ++written;
    }
    std::printf("%d seed images in %s\n", written, directory.c_str());
    return 0;
}
