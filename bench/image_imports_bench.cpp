// The image import reader over many files in one process, as a caller that wants the records
// (or the import hash) of each: for the comparison with the C floor (zelvora_floor --records)
// and with pefile's and YARA's import hash (bench/image_imports.sh).
//   zelvora_image_imports_bench --records [--passes N] FILE...
//       N passes over the files, each timed: the records of one pass, the median pass
//   zelvora_image_imports_bench --hash [--passes N] FILE...
//       the same with each file's import hash computed; with one pass, prints each hash
#include <zelvora/image_imports.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

int main(int argc, char** argv)
{
    if (argc < 2 || (std::strcmp(argv[1], "--records") != 0 && std::strcmp(argv[1], "--hash") != 0)) {
        std::fprintf(stderr, "usage: %s --records|--hash [--passes N] FILE...\n", argv[0]);
        return 2;
    }
    const bool hash = std::strcmp(argv[1], "--hash") == 0;
    int first = 2;
    int passes = 1;
    if (argc > 3 && std::strcmp(argv[2], "--passes") == 0) {
        passes = std::atoi(argv[3]);
        first = 4;
    }
    if (passes < 1 || passes > 1000) return 2;
    ImageImports image;
    ImportListFailure failure = ImportListFailure::None;
    std::size_t records = 0;
    std::size_t hashes = 0;
    int failed = 0;
    std::vector<long long> times;
    for (int pass = 0; pass < passes; ++pass) {
        records = hashes = 0;
        failed = 0;
        const auto start = std::chrono::steady_clock::now();
        for (int index = first; index < argc; ++index) {
            if (!ReadImageImports(argv[index], image, failure)) {
                ++failed;
                continue;
            }
            records += image.imports.size() + image.delayImports.size();
            if (hash) {
                const std::string text = ComputeImportHash(image);
                hashes += !text.empty();
                if (passes == 1) std::printf("%s %s\n", text.c_str(), argv[index]);
            }
        }
        times.push_back(std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - start)
                            .count());
    }
    std::sort(times.begin(), times.end());
    if (passes > 1 || !hash)
        std::printf("%zu records, %zu hashes, median pass %lld us, fastest %lld us\n", records, hashes,
                    times[times.size() / 2], times.front());
    return failed ? 1 : 0;
}
