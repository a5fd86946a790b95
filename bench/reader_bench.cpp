// GetImportList in process: time per file and per entry, on a mapped file that is already
// in the page cache (warm), against the same walk over bytes already in memory, and
// against file size with the entry count fixed.
#include <benchmark/benchmark.h>

#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <map>
#include <string>

#include "import_list.h"
#include "import_walk.h"
#include "mapped_image.h"
#include "pe_corpus.h"

// The reader's inner parts, below its interface.
using namespace zelvora::detail;

namespace {

// Entries are made as modules of 50 functions (one module for fewer entries).
std::vector<CorpusModule> ModulesFor(std::int64_t entries)
{
    const int perModule = entries < 50 ? int(entries) : 50;
    return MakeCorpusModules(int(entries / perModule), perModule);
}

std::filesystem::path ScratchDirectory()
{
    static const std::filesystem::path directory = [] {
        auto path = std::filesystem::temp_directory_path() /
                    ("zelvora-reader-bench-" + std::to_string(getpid()));
        std::filesystem::create_directories(path);
        return path;
    }();
    return directory;
}

// One image file per (entries, size), written on first use and removed at exit.
const std::string& ImagePath(std::int64_t entries, std::uint64_t fileSize)
{
    static std::map<std::pair<std::int64_t, std::uint64_t>, std::string> paths;
    auto& path = paths[{entries, fileSize}];
    if (path.empty()) {
        path = (ScratchDirectory() /
                ("image_" + std::to_string(entries) + "_" + std::to_string(fileSize) + ".exe"))
                   .string();
        if (!WriteCorpusImage(path, BuildCorpusImage(ModulesFor(entries), fileSize))) {
            std::fprintf(stderr, "cannot write %s\n", path.c_str());
            std::exit(1);
        }
    }
    return path;
}

// items_per_second is entries per second; "entries" lets a report divide the time per file.
void CountEntries(benchmark::State& state, std::int64_t entries)
{
    state.SetItemsProcessed(std::int64_t(state.iterations()) * entries);
    state.counters["entries"] = double(entries);
}

void BM_GetImportList_Mapped(benchmark::State& state)
{
    const std::string& path = ImagePath(state.range(0), 0);
    ImportList list;
    GetImportList(path, list, 1);  // warm: the file is in the page cache from here on
    for (auto _ : state) {
        if (!GetImportList(path, list, 1)) state.SkipWithError("GetImportList failed");
        benchmark::DoNotOptimize(list.data());
    }
    CountEntries(state, state.range(0));
}

// The same walk over bytes already in memory: what remains is the walk and the texts.
void BM_ReadImportDirectory_InMemory(benchmark::State& state)
{
    const std::vector<unsigned char> bytes = JoinedBytes(BuildCorpusImage(ModulesFor(state.range(0))));
    ImportList list;
    for (auto _ : state) {
        if (!ReadImportDirectory(bytes.data(), bytes.size(), list, 1)) state.SkipWithError("walk failed");
        benchmark::DoNotOptimize(list.data());
    }
    CountEntries(state, state.range(0));
}

// Open, map, unmap, close alone: the fixed cost of one file.
void BM_OpenCloseMappedImage(benchmark::State& state)
{
    const std::string& path = ImagePath(50, 0);
    for (auto _ : state) {
        MappedImage image;
        if (!OpenMappedImage(path, image)) state.SkipWithError("open failed");
        benchmark::DoNotOptimize(image.size);
        CloseMappedImage(image);
    }
}

// 50 entries at the end of files of 1 MB to 500 MB: only the pages read should count.
void BM_GetImportList_FileSize(benchmark::State& state)
{
    const std::uint64_t megabytes = std::uint64_t(state.range(0));
    const std::string& path = ImagePath(50, megabytes << 20);
    ImportList list;
    GetImportList(path, list, 1);
    for (auto _ : state) {
        if (!GetImportList(path, list, 1)) state.SkipWithError("GetImportList failed");
        benchmark::DoNotOptimize(list.data());
    }
    state.counters["file_MB"] = double(megabytes);
    CountEntries(state, 50);
}

BENCHMARK(BM_GetImportList_Mapped)->Arg(1)->Arg(50)->Arg(1000)->Arg(10000)->Arg(100000);
BENCHMARK(BM_ReadImportDirectory_InMemory)->Arg(1)->Arg(50)->Arg(1000)->Arg(10000)->Arg(100000);
BENCHMARK(BM_OpenCloseMappedImage);
BENCHMARK(BM_GetImportList_FileSize)->Arg(1)->Arg(10)->Arg(100)->Arg(500);

}  // namespace

int main(int argc, char** argv)
{
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    std::error_code ignored;
    std::filesystem::remove_all(ScratchDirectory(), ignored);
    return 0;
}
