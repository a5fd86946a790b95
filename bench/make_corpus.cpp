// Writes the benchmark images.
//   make_corpus image PATH MODULES FUNCTIONS [FILE_SIZE]   one image (FILE_SIZE in bytes)
//   make_corpus many DIR COUNT MODULES FUNCTIONS           DIR/image_0000.exe and on
//   make_corpus sections PATH MODULES FUNCTIONS FILLERS last|none
//       FILLERS more sections, and the address tables, names and hint/name entries in a last
//       section of their own or in no section's range
#include <cstdio>
#include <cstdlib>
#include <string>

#include "pe_corpus.h"

namespace {

int Usage()
{
    std::fprintf(stderr,
                 "usage: make_corpus image PATH MODULES FUNCTIONS [FILE_SIZE]\n"
                 "       make_corpus many DIR COUNT MODULES FUNCTIONS\n"
                 "       make_corpus sections PATH MODULES FUNCTIONS FILLERS last|none\n");
    return 1;
}

bool Write(const std::string& path, int modules, int functions, std::uint64_t fileSize, int seed,
           const CorpusSections& sections = {})
{
    if (WriteCorpusImage(path, BuildCorpusImage(MakeCorpusModules(modules, functions, seed), fileSize, sections)))
        return true;
    std::fprintf(stderr, "make_corpus: cannot write %s\n", path.c_str());
    return false;
}

}  // namespace

int main(int argc, char** argv)
{
    if (argc < 2) return Usage();
    const std::string what = argv[1];
    if (what == "image" && (argc == 5 || argc == 6)) {
        const std::uint64_t size = argc == 6 ? std::strtoull(argv[5], nullptr, 10) : 0;
        return Write(argv[2], std::atoi(argv[3]), std::atoi(argv[4]), size, 0) ? 0 : 1;
    }
    if (what == "many" && argc == 6) {
        const int count = std::atoi(argv[3]);
        for (int i = 0; i < count; ++i) {
            char name[32];
            std::snprintf(name, sizeof name, "/image_%04d.exe", i);
            if (!Write(argv[2] + std::string(name), std::atoi(argv[4]), std::atoi(argv[5]), 0, i)) return 1;
        }
        return 0;
    }
    if (what == "sections" && argc == 7) {
        const std::string place = argv[6];
        if (place != "last" && place != "none") return Usage();
        CorpusSections sections;
        sections.fillers = std::uint32_t(std::strtoul(argv[5], nullptr, 10));
        sections.place = place == "last" ? ThunksInLastSection : ThunksInNoSection;
        return Write(argv[2], std::atoi(argv[3]), std::atoi(argv[4]), 0, 0, sections) ? 0 : 1;
    }
    return Usage();
}
