// The image export reader over many files in one process, as a caller that wants the records
// (or the export hash) of each: for the comparison with the C floor (zelvora_exports_floor) and
// with pefile's export hash (bench/image_exports.sh).
//   zelvora_image_exports_bench --records [--passes N] FILE...
//       N passes over the files, each timed: the counts of one pass, the median pass
//   zelvora_image_exports_bench --hash [--passes N] FILE...
//       the same with each file's export hash computed; with one pass, prints each hash
//   zelvora_image_exports_bench --print FILE...
//       one pass, printing every file's records as zelvora_exports_floor --print does
#include <zelvora/image_exports.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

void Print(const char* path, const ImageExports& image)
{
    std::printf("%s %s\n", path, image.dllName.c_str());
    for (const ExportRecord& record : image.exports) {
        std::printf("%llu %u", static_cast<unsigned long long>(record.ordinal), record.rva);
        for (const ExportName& name : record.names) std::printf(" %s", name.text.c_str());
        if (record.forwarded) std::printf(" -> %s", record.forwarder.c_str());
        std::putchar('\n');
    }
    for (const ExportName& name : image.unboundNames)
        std::printf("unbound %u %u %s\n", name.position, name.slot, name.text.c_str());
}

}  // namespace

int main(int argc, char** argv)
{
    const bool known = argc >= 2 && (std::strcmp(argv[1], "--records") == 0 || std::strcmp(argv[1], "--hash") == 0 ||
                                     std::strcmp(argv[1], "--print") == 0);
    if (!known) {
        std::fprintf(stderr, "usage: %s --records|--hash|--print [--passes N] FILE...\n", argv[0]);
        return 2;
    }
    const bool hash = std::strcmp(argv[1], "--hash") == 0;
    const bool print = std::strcmp(argv[1], "--print") == 0;
    int first = 2;
    int passes = 1;
    if (!print && argc > 3 && std::strcmp(argv[2], "--passes") == 0) {
        passes = std::atoi(argv[3]);
        first = 4;
    }
    if (passes < 1 || passes > 1000) return 2;
    ImageExports image;
    ImportListFailure failure = ImportListFailure::None;
    std::size_t records = 0;
    std::size_t names = 0;
    std::size_t forwarders = 0;
    std::size_t hashes = 0;
    int failed = 0;
    std::vector<long long> times;
    for (int pass = 0; pass < passes; ++pass) {
        records = names = forwarders = hashes = 0;
        failed = 0;
        const auto start = std::chrono::steady_clock::now();
        for (int index = first; index < argc; ++index) {
            if (!ReadImageExports(argv[index], image, failure)) {
                ++failed;
                continue;
            }
            records += image.exports.size();
            names += image.unboundNames.size();
            for (const ExportRecord& record : image.exports) {
                names += record.names.size();
                forwarders += record.forwarded;
            }
            if (print) Print(argv[index], image);
            if (hash) {
                const std::string text = ComputeExportHash(image);
                hashes += !text.empty();
                if (passes == 1) std::printf("%s %s\n", text.c_str(), argv[index]);
            }
        }
        times.push_back(std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - start)
                            .count());
    }
    std::sort(times.begin(), times.end());
    if (!print && (passes > 1 || !hash))
        std::printf("%zu records, %zu names, %zu forwarders, %zu hashes, median pass %lld us, fastest %lld us\n",
                    records, names, forwarders, hashes, times[times.size() / 2], times.front());
    return failed ? 1 : 0;
}
