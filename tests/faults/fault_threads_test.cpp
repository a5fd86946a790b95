// Calls of the reader on many threads at once, while files under some of them change: each
// call gives its own file's exact list or fails, and a page lost under one call (a file
// shrunk by someone else, a page that cannot be read) never fails, nor ends, another.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <functional>
#include <glob.h>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <time.h>
#include <unistd.h>

#include "failing_page_file_system.h"
#include "image_imports.h"
#include "import_list.h"
#include "pe_builder.h"
#include "test_support.h"

namespace {

// Headers in the first page, the import section 1 MiB further on, at the end of the file: a
// shrink to the first page takes the import section's pages away.
constexpr std::uint32_t ImportSectionOffset = 0x100000;

PeImage ImportsAtTheEnd(const std::string& module)
{
    PeOptions options;
    options.sectionFileOffset = ImportSectionOffset;
    return BuildPe32({{module, {ByName("ExitProcess"), ByOrdinal(7)}}, {"USER32.dll", {ByName("MessageBoxA")}}},
                     options);
}

std::vector<std::string> Glob(const std::string& pattern)
{
    glob_t found{};
    std::vector<std::string> paths;
    if (glob(pattern.c_str(), 0, nullptr, &found) == 0)
        paths.assign(found.gl_pathv, found.gl_pathv + found.gl_pathc);
    globfree(&found);
    return paths;
}

// The list of the file's bytes as they are now, walked in memory: no call of GetImportList
// comes before the threads', so that their first calls race each other too.
ImportList ListOfBytes(const std::string& path)
{
    const std::string bytes = ReadWholeFile(path);
    ImportList list;
    EXPECT_TRUE(GetImportListFromMemory(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(), list, 1))
        << path;
    return list;
}

// A file and what a call must give for it.
struct Listed {
    std::string path;
    ImportList entries;
    bool mayFail;    // its file changes under the calls
    bool mustFail;   // a page of it can never be read
};

// What the calls of one thread met.
struct Tally {
    int listed = 0;
    int failed = 0;
    std::string firstWrong;  // the first call that gave neither its list nor a failure
};

// Changes the file from whole to its first page and back (its import section written
// again), with a short pause in each state, until `stop`: between changes the file is whole.
void ShrinkAndRestore(const std::string& path, const std::vector<unsigned char>& bytes, const std::atomic<bool>& stop,
                      std::atomic<int>& changes)
{
    const int file = open(path.c_str(), O_WRONLY | O_CLOEXEC);
    if (file < 0) return;
    const std::size_t tailSize = bytes.size() - ImportSectionOffset;
    while (!stop) {
        if (ftruncate(file, 4096) != 0 ||
            pwrite(file, bytes.data() + ImportSectionOffset, tailSize, off_t(ImportSectionOffset)) !=
                ssize_t(tailSize))
            break;
        changes.fetch_add(1);
        const timespec pause{0, 50000};
        nanosleep(&pause, nullptr);
    }
    close(file);
}

// Lists `files` in turn, starting at `first`, `rounds` times over.
Tally ListOverAndOver(const std::vector<Listed>& files, std::size_t first, int rounds)
{
    Tally tally;
    ImportList list;
    for (int round = 0; round < rounds; ++round) {
        const Listed& file = files[(first + std::size_t(round)) % files.size()];
        list = {"stale"};
        const bool read = GetImportList(file.path, list, 1);
        const bool right = read ? !file.mustFail && list == file.entries : file.mayFail && list.empty();
        if (read) ++tally.listed;
        else ++tally.failed;
        if (!right && tally.firstWrong.empty())
            tally.firstWrong = file.path + (read ? ": listed " + std::to_string(list.size()) + " entries"
                                                 : ": failed");
    }
    return tally;
}

TEST(FaultThreads, CallsOnManyThreadsAreIndependent)
{
    // Steady files: the i686 toolchain's DLLs, and crafted images that nothing changes.
    std::vector<Listed> steady;
    for (const char* pattern :
         {"/usr/lib/gcc/i686-w64-mingw32/*/*.dll", "/usr/i686-w64-mingw32/lib/*.dll"})
        for (const std::string& path : Glob(pattern)) steady.push_back({path, {}, false, false});
    for (const char* module : {"KERNEL32.dll", "ADVAPI32.dll"}) {
        const std::string path = ScratchPath(std::string("steady-") + module);
        WriteBytes(path, ImportsAtTheEnd(module).bytes);
        steady.push_back({path, {}, false, false});
    }
    for (Listed& file : steady) file.entries = ListOfBytes(file.path);
    ASSERT_GE(steady.size(), 4u) << "the i686 toolchain's DLLs are missing";

    // Files that another thread shrinks and restores while they are read.
    std::vector<Listed> shrinking;
    std::vector<PeImage> shrinkingImages;
    for (const char* module : {"SHRUNK1.dll", "SHRUNK2.dll"}) {
        shrinkingImages.push_back(ImportsAtTheEnd(module));
        const std::string path = ScratchPath(std::string("shrinking-") + module);
        WriteBytes(path, shrinkingImages.back().bytes);
        shrinking.push_back({path, ListOfBytes(path), true, false});
    }

    // A file whose import section's page cannot be read: every call on it meets a fault.
    const PeImage failingImage = ImportsAtTheEnd("FAILING.dll");
    FailingPageFileSystem files(failingImage.bytes, ImportSectionOffset);
    std::vector<Listed> failing;
    if (files.Mounted()) {
        failing.push_back({files.FilePath(), {}, true, true});
        ASSERT_TRUE(GetImportListFromMemory(failingImage.bytes.data(), failingImage.bytes.size(),
                                            failing.back().entries, 1));
    }
    else std::printf("no FUSE file system can be mounted here (%s): no page fails\n", files.Error().c_str());

    std::atomic<bool> stop{false};
    std::atomic<int> changes{0};
    std::vector<std::thread> changers;
    for (std::size_t index = 0; index < shrinking.size(); ++index)
        changers.emplace_back(ShrinkAndRestore, shrinking[index].path, std::cref(shrinkingImages[index].bytes),
                              std::cref(stop), std::ref(changes));

    // Readers: some of steady files alone, some of changing files alone, some of both.
    std::vector<std::vector<Listed>> work = {steady, steady, shrinking};
    if (!failing.empty()) work.push_back(failing);
    std::vector<Listed> mixed = steady;
    mixed.insert(mixed.end(), shrinking.begin(), shrinking.end());
    mixed.insert(mixed.end(), failing.begin(), failing.end());
    work.push_back(mixed);
    constexpr int Rounds = 2000;
    std::vector<Tally> tallies(work.size());
    std::vector<std::thread> readers;
    for (std::size_t index = 0; index < work.size(); ++index)
        readers.emplace_back([&, index] { tallies[index] = ListOverAndOver(work[index], index, Rounds); });
    for (std::thread& reader : readers) reader.join();
    stop = true;
    for (std::thread& changer : changers) changer.join();

    for (std::size_t index = 0; index < work.size(); ++index) {
        const Tally& tally = tallies[index];
        std::printf("thread %zu over %zu files: %d listed, %d failed\n", index, work[index].size(), tally.listed,
                    tally.failed);
        EXPECT_EQ(tally.firstWrong, "") << "thread " << index << ": a call gave neither its list nor a failure";
    }
    // The steady files' threads never fail; the failing file's thread never lists.
    EXPECT_EQ(tallies[0].failed + tallies[1].failed, 0);
    if (!failing.empty()) {
        EXPECT_EQ(tallies[3].listed, 0);
    }
    std::printf("%d changes of the shrinking files; %d calls on them failed\n", changes.load(), tallies[2].failed);
    EXPECT_GT(changes.load(), 0);

    // Afterwards every file lists in full again, the failing one once it is served whole.
    files.StopFailing();
    for (const std::vector<Listed>* group : {&steady, &shrinking, &failing}) {
        for (const Listed& file : *group) {
            ImportList list;
            EXPECT_TRUE(GetImportList(file.path, list, 1)) << file.path;
            EXPECT_EQ(list, file.entries) << file.path;
        }
    }
}

// The image import reader and the import hash from many threads at once, over images of both
// layouts: each call gives what one call alone gives (the records as text, and the hash).
TEST(FaultThreads, ImageImportsOnManyThreadsAreIndependent)
{
    std::vector<std::string> paths;
    for (const char* pattern : {"/usr/lib/gcc/i686-w64-mingw32/*/*.dll", "/usr/lib/gcc/x86_64-w64-mingw32/*/*.dll"})
        for (const std::string& path : Glob(pattern)) paths.push_back(path);
    ASSERT_GE(paths.size(), 4u) << "the MinGW-w64 toolchains' DLLs are missing";
    const auto describe = [](const std::string& path) {
        ImageImports image;
        ImportListFailure failure = ImportListFailure::None;
        if (!ReadImageImports(path, image, failure)) return std::string("failed: ") + DescribeImportListFailure(failure);
        std::string text = image.layout == ImageLayout::Pe32Plus ? "pe32+\n" : "pe32\n";
        for (const ImportRecord& r : image.imports)
            text += r.module + " " + r.name + " " + std::to_string(r.ordinal) + " " + std::to_string(r.iatRva) + "\n";
#ifndef ZELVORA_NO_IMPORT_HASH
        text += ComputeImportHash(image);
#endif
        return text;
    };
    std::vector<std::string> expected;
    for (const std::string& path : paths) expected.push_back(describe(path));
    constexpr int Rounds = 40;
    std::vector<std::string> firstWrong(4);
    std::vector<std::thread> readers;
    for (std::size_t thread = 0; thread < firstWrong.size(); ++thread)
        readers.emplace_back([&, thread] {
            for (int round = 0; round < Rounds && firstWrong[thread].empty(); ++round)
                for (std::size_t index = (thread + std::size_t(round)) % paths.size(), n = 0; n < paths.size();
                     ++n, index = (index + 1) % paths.size())
                    if (describe(paths[index]) != expected[index]) firstWrong[thread] = paths[index];
        });
    for (std::thread& reader : readers) reader.join();
    for (std::size_t thread = 0; thread < firstWrong.size(); ++thread)
        EXPECT_EQ(firstWrong[thread], "") << "thread " << thread << ": another result than one call alone gives";
}

}  // namespace
