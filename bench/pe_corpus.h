// PE32 images for the benchmarks: complete enough headers that llvm-readobj and objdump read
// them as the reader does, any number of imports, and any file size without using the disk
// (the bulk of a large image is a hole in a sparse file).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "pe_builder.h"

struct CorpusModule {
    std::string name;
    std::vector<std::string> functions;  // "#N" imports by ordinal N, anything else by name
};

// `moduleCount` modules named like real DLLs, `functionsPerModule` functions each, every
// tenth by ordinal. Names differ from image to image when `seed` does.
std::vector<CorpusModule> MakeCorpusModules(int moduleCount, int functionsPerModule, int seed = 0);

// The image: headers, a .text section and the .idata section, as the tests' PE builder
// makes them. With `fileSize` above what the imports need, .text grows so that the file has
// about that size and .idata is last, so that a reader touches the first and the last
// pages only; the bytes between are zeros.
using CorpusImage = PeParts;

// Where the import address tables, module names and hint/name entries lie (the descriptors
// and lookup tables are always in .idata): in .idata, in a last section of their own, or in
// no section's range (the bytes still follow .idata's). `fillers` empty-data sections stand
// between .text and .idata, the table in rising order of address.
enum CorpusThunkPlace { AllInIdata, ThunksInLastSection, ThunksInNoSection };
struct CorpusSections {
    std::uint32_t fillers = 0;
    CorpusThunkPlace place = AllInIdata;
};

CorpusImage BuildCorpusImage(const std::vector<CorpusModule>& modules, std::uint64_t fileSize = 0,
                             const CorpusSections& sections = {});

// Writes the image, leaving the zeros between headers and .idata as a hole. False on error.
bool WriteCorpusImage(const std::string& path, const CorpusImage& image);
