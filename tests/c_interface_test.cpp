// The C interface of the shared library (<zelvora/zelvora.h>) against the C++ interface of
// the static one, on the same images: the same entries and reasons; then what the C
// interface adds: its checks of the arguments, its lists and their ownership, no exception
// across the boundary, calls from many threads.
#include <gtest/gtest.h>

#include <zelvora/zelvora.h>

#include <atomic>
#include <climits>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#ifndef _WIN32
#include <sys/mman.h>
#include <unistd.h>
#endif

#include "failing_allocator.h"
#include "import_list.h"
#include "pe_builder.h"
#include "test_support.h"

namespace {

// A list's entries as strings (lengths included, so a NUL or a cut text would show).
std::vector<std::string> Entries(const zelvora_ImportList* list)
{
    std::vector<std::string> entries;
    for (size_t index = 0; index < zelvora_ImportListCount(list); ++index) {
        size_t length = SIZE_MAX;
        const char* text = zelvora_ImportListEntry(list, index, &length);
        EXPECT_NE(text, nullptr);
        if (text == nullptr) break;
        EXPECT_EQ(text[length], '\0') << "entry " << index << " is not NUL-terminated at its length";
        entries.emplace_back(text, length);
    }
    return entries;
}

struct Listed {
    zelvora_Failure failure;
    std::vector<std::string> entries;
};

Listed ListFile(const std::string& path, int32_t mode)
{
    zelvora_ImportList* list = nullptr;
    const zelvora_Failure failure = zelvora_GetImportList(path.data(), path.size(), mode, &list);
    EXPECT_EQ(failure == ZELVORA_FAILURE_NONE, list != nullptr) << path << ": a list on failure, or none on success";
    Listed listed{failure, Entries(list)};
    zelvora_FreeImportList(&list);
    return listed;
}

Listed ListMemory(const std::vector<unsigned char>& bytes, int32_t mode)
{
    zelvora_ImportList* list = nullptr;
    const zelvora_Failure failure = zelvora_GetImportListFromMemory(bytes.data(), bytes.size(), mode, &list);
    EXPECT_EQ(failure == ZELVORA_FAILURE_NONE, list != nullptr);
    Listed listed{failure, Entries(list)};
    zelvora_FreeImportList(&list);
    return listed;
}

PeImage Pe32PlusImage()
{
    PeOptions options;
    options.pe32Plus = true;
    return BuildPe32({{"KERNEL32.dll", {ByName("ExitProcess")}}}, options);
}

struct ImageCase {
    const char* what;
    std::vector<unsigned char> bytes;
};

// Images of every outcome: read, and each reason that bytes can give.
std::vector<ImageCase> ImageCases()
{
    std::vector<ImageCase> cases;
    cases.push_back({"names, ordinals, two modules",
                     BuildPe32({{"KERNEL32.dll", {ByName("ExitProcess", 7), ByOrdinal(42)}},
                                {"user32.dll", {ByName("MessageBoxA")}}})
                         .bytes});
    // A name of bytes that are no ASCII and control bytes: passed on as they are.
    cases.push_back({"a name of any bytes but NUL",
                     BuildPe32({{"\x01\xff\x7f.dll", {ByName("\xe2\x82\xac\x1b[31m")}}}).bytes});
    cases.push_back({"a module named twice",
                     BuildPe32({{"A.dll", {ByName("F")}}, {"B.dll", {ByOrdinal(1)}}, {"A.dll", {ByName("G")}}}).bytes});
    cases.push_back({"no MZ", {'Z', 'M', 0, 0}});
    cases.push_back({"one byte", {'M'}});
    std::vector<unsigned char> noPe = BuildPe32({{"A.dll", {ByName("F")}}}).bytes;
    noPe[noPe[60]] = 'X';
    cases.push_back({"no PE signature", noPe});
    cases.push_back({"PE32+", Pe32PlusImage().bytes});
    PeImage cut = BuildPe32({{"A.dll", {ByName("F")}}});
    cut.bytes.resize(cut.layout.moduleNames[0] + 2);
    cases.push_back({"cut in a module name", cut.bytes});
    return cases;
}

TEST(CInterface, ListsAsTheCppInterfaceDoesFromMemoryAndFromFiles)
{
    for (const ImageCase& image : ImageCases()) {
        const std::string path = ScratchPath("c-interface.dll");
        WriteBytes(path, image.bytes);
        for (int32_t mode : {ZELVORA_MODE_MODULES, ZELVORA_MODE_FUNCTIONS}) {
            SCOPED_TRACE(std::string(image.what) + ", mode " + std::to_string(mode));
            ImportList expected;
            ImportListFailure reason = ImportListFailure::None;
            GetImportListFromMemory(image.bytes.data(), image.bytes.size(), expected, mode, reason);
            const Listed memory = ListMemory(image.bytes, mode);
            EXPECT_EQ(memory.failure, static_cast<zelvora_Failure>(reason));
            EXPECT_EQ(memory.entries, expected);

            GetImportList(path, expected, mode, reason);
            const Listed file = ListFile(path, mode);
            EXPECT_EQ(file.failure, static_cast<zelvora_Failure>(reason));
            EXPECT_EQ(file.entries, expected);
        }
    }
    // The first case, spelt out: the C++ interface is no yardstick if both are wrong.
    EXPECT_EQ(ListMemory(ImageCases()[0].bytes, ZELVORA_MODE_FUNCTIONS).entries,
              (std::vector<std::string>{"KERNEL32.dll: ExitProcess", "KERNEL32.dll: #42", "user32.dll: MessageBoxA"}));
    EXPECT_EQ(ListMemory(ImageCases()[2].bytes, ZELVORA_MODE_MODULES).entries,
              (std::vector<std::string>{"A.dll", "B.dll", "A.dll"}));
}

TEST(CInterface, FileReasonsAreTheCppInterfaces)
{
    const std::string empty = ScratchPath("c-interface-empty.dll");
    WriteBytes(empty, {});
    EXPECT_EQ(ListFile(ScratchPath("c-interface-missing.dll"), 1).failure, ZELVORA_FAILURE_NOT_OPENED);
    EXPECT_EQ(ListFile(empty, 1).failure, ZELVORA_FAILURE_NOT_MAPPED);
#ifndef _WIN32
    EXPECT_EQ(ListFile(ScratchDirectory(), 1).failure, ZELVORA_FAILURE_NOT_OPENED);
#endif
}

// The bad calls that the header defines, each with its answer; *list is NULL after each,
// whatever it held.
TEST(CInterface, RefusesBadArgumentsWithAClearReason)
{
    const std::vector<unsigned char> image = ImageCases()[0].bytes;
    const std::string path = ScratchPath("c-interface-arguments.dll");
    WriteBytes(path, image);
    zelvora_ImportList* const garbage = reinterpret_cast<zelvora_ImportList*>(&ImageCases);
    struct Call {
        const char* what;
        zelvora_Failure (*call)(const std::string& path, const std::vector<unsigned char>& image,
                                zelvora_ImportList** list);
        zelvora_Failure expected;
    };
    const Call calls[] = {
        {"path NULL with a length", [](const std::string&, const std::vector<unsigned char>&, zelvora_ImportList** list) {
             return zelvora_GetImportList(nullptr, 5, 1, list);
         }, ZELVORA_FAILURE_INVALID_ARGUMENT},
        {"path NULL, length 0: no file", [](const std::string&, const std::vector<unsigned char>&, zelvora_ImportList** list) {
             return zelvora_GetImportList(nullptr, 0, 1, list);
         }, ZELVORA_FAILURE_NOT_OPENED},
        {"path of length 0", [](const std::string& path, const std::vector<unsigned char>&, zelvora_ImportList** list) {
             return zelvora_GetImportList(path.c_str(), 0, 1, list);
         }, ZELVORA_FAILURE_NOT_OPENED},
        {"a NUL inside the path's length", [](const std::string& path, const std::vector<unsigned char>&, zelvora_ImportList** list) {
             return zelvora_GetImportList(path.c_str(), path.size() + 1, 1, list);
         }, ZELVORA_FAILURE_INVALID_ARGUMENT},
        {"mode 2", [](const std::string& path, const std::vector<unsigned char>&, zelvora_ImportList** list) {
             return zelvora_GetImportList(path.data(), path.size(), 2, list);
         }, ZELVORA_FAILURE_INVALID_ARGUMENT},
        {"mode -1", [](const std::string&, const std::vector<unsigned char>& image, zelvora_ImportList** list) {
             return zelvora_GetImportListFromMemory(image.data(), image.size(), -1, list);
         }, ZELVORA_FAILURE_INVALID_ARGUMENT},
        {"mode INT32_MIN", [](const std::string&, const std::vector<unsigned char>& image, zelvora_ImportList** list) {
             return zelvora_GetImportListFromMemory(image.data(), image.size(), INT32_MIN, list);
         }, ZELVORA_FAILURE_INVALID_ARGUMENT},
        {"bytes NULL with a size", [](const std::string&, const std::vector<unsigned char>&, zelvora_ImportList** list) {
             return zelvora_GetImportListFromMemory(nullptr, 4096, 1, list);
         }, ZELVORA_FAILURE_INVALID_ARGUMENT},
        {"bytes NULL, size 0", [](const std::string&, const std::vector<unsigned char>&, zelvora_ImportList** list) {
             return zelvora_GetImportListFromMemory(nullptr, 0, 1, list);
         }, ZELVORA_FAILURE_NO_DOS_SIGNATURE},
        {"size 0", [](const std::string&, const std::vector<unsigned char>& image, zelvora_ImportList** list) {
             return zelvora_GetImportListFromMemory(image.data(), 0, 1, list);
         }, ZELVORA_FAILURE_NO_DOS_SIGNATURE},
    };
    for (const Call& call : calls) {
        zelvora_ImportList* list = garbage;
        EXPECT_EQ(call.call(path, image, &list), call.expected) << call.what;
        EXPECT_EQ(list, nullptr) << call.what << ": *list not NULL after a failure";
    }
    // No place for the list: refused, and nothing read.
    EXPECT_EQ(zelvora_GetImportList(path.data(), path.size(), 1, nullptr), ZELVORA_FAILURE_INVALID_ARGUMENT);
    EXPECT_EQ(zelvora_GetImportListFromMemory(image.data(), image.size(), 1, nullptr),
              ZELVORA_FAILURE_INVALID_ARGUMENT);
    // The same path, well formed, reads.
    EXPECT_EQ(ListFile(path, 1).failure, ZELVORA_FAILURE_NONE);
}

TEST(CInterface, AccessorsAndFreeTakeNullAndIndexesPastTheEnd)
{
    EXPECT_EQ(zelvora_ImportListCount(nullptr), 0u);
    size_t length = 99;
    EXPECT_EQ(zelvora_ImportListEntry(nullptr, 0, &length), nullptr);
    EXPECT_EQ(length, 0u);
    zelvora_FreeImportList(nullptr);
    zelvora_ImportList* list = nullptr;
    zelvora_FreeImportList(&list);

    const std::vector<unsigned char> image = ImageCases()[0].bytes;
    ASSERT_EQ(zelvora_GetImportListFromMemory(image.data(), image.size(), 1, &list), ZELVORA_FAILURE_NONE);
    ASSERT_EQ(zelvora_ImportListCount(list), 3u);
    EXPECT_STREQ(zelvora_ImportListEntry(list, 2, nullptr), "user32.dll: MessageBoxA");
    for (size_t index : {size_t(3), size_t(4), SIZE_MAX}) {
        length = 99;
        EXPECT_EQ(zelvora_ImportListEntry(list, index, &length), nullptr) << index;
        EXPECT_EQ(length, 0u) << index;
    }
    // Freed through the same variable twice: the first free leaves NULL, the second frees
    // nothing (the sanitizer build would see a double free).
    zelvora_FreeImportList(&list);
    EXPECT_EQ(list, nullptr);
    zelvora_FreeImportList(&list);
    EXPECT_EQ(zelvora_ImportListCount(list), 0u);
}

#ifndef _WIN32
// A path given by its length alone, whose last byte is the last of a readable page: the
// library reads none of the page after it, and needs no NUL.
TEST(CInterface, ReadsAPathByItsLengthAlone)
{
    const std::string path = ScratchPath("c-interface-unterminated.dll");
    WriteBytes(path, ImageCases()[0].bytes);
    const size_t page = size_t(sysconf(_SC_PAGESIZE));
    void* pages = mmap(nullptr, 2 * page, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    ASSERT_NE(pages, MAP_FAILED);
    ASSERT_EQ(mprotect(static_cast<char*>(pages) + page, page, PROT_NONE), 0);
    char* const text = static_cast<char*>(pages) + page - path.size();
    std::memcpy(text, path.data(), path.size());
    zelvora_ImportList* list = nullptr;
    EXPECT_EQ(zelvora_GetImportList(text, path.size(), 1, &list), ZELVORA_FAILURE_NONE);
    EXPECT_EQ(zelvora_ImportListCount(list), 3u);
    zelvora_FreeImportList(&list);
    // Its first bytes alone name another file, which does not exist.
    EXPECT_EQ(zelvora_GetImportList(text, path.size() - 1, 1, &list), ZELVORA_FAILURE_NOT_OPENED);
    munmap(pages, 2 * page);
}
#endif

TEST(CInterface, RunningOutOfMemoryIsAReasonNotAnException)
{
    std::vector<PeThunk> thunks;
    for (int i = 0; i < 100; ++i) thunks.push_back(ByName("Function" + std::to_string(i)));
    const std::vector<unsigned char> image = BuildPe32({{"MODULE.dll", thunks}}).bytes;
    const std::string path = ScratchPath("c-interface-memory.dll");
    WriteBytes(path, image);
    for (long failAt : {0L, 20L, 90L}) {
        zelvora_ImportList* list = nullptr;
        FailAllocationsAfter(failAt);
        const zelvora_Failure fromMemory = zelvora_GetImportListFromMemory(image.data(), image.size(), 1, &list);
        const bool refused = AllocationWasRefused();
        FailAllocationsAfter(failAt);
        const zelvora_Failure fromFile = zelvora_GetImportList(path.data(), path.size(), 1, &list);
        StopFailingAllocations();
        EXPECT_TRUE(refused) << "no allocation failed after " << failAt;
        EXPECT_EQ(fromMemory, ZELVORA_FAILURE_TOO_LARGE) << failAt;
        EXPECT_EQ(fromFile, ZELVORA_FAILURE_TOO_LARGE) << failAt;
        EXPECT_EQ(list, nullptr);
    }
    EXPECT_EQ(ListFile(path, 1).entries.size(), 100u);
}

TEST(CInterface, DescribesEveryReasonAsTheCppInterfaceDoes)
{
    for (zelvora_Failure failure = ZELVORA_FAILURE_NONE; failure <= ZELVORA_FAILURE_TOO_LARGE; ++failure)
        EXPECT_STREQ(zelvora_DescribeFailure(failure),
                     DescribeImportListFailure(static_cast<ImportListFailure>(failure)))
            << failure;
    EXPECT_STREQ(zelvora_DescribeFailure(ZELVORA_FAILURE_INVALID_ARGUMENT), "an argument of the call is invalid");
    for (zelvora_Failure other : {-2, 10, 1000, INT32_MIN, INT32_MAX})
        EXPECT_STREQ(zelvora_DescribeFailure(other), "unknown failure") << other;
    EXPECT_STREQ(zelvora_Version(), ZELVORA_PROJECT_VERSION);
}

// Many threads at once, each on images of its own and on one they share, from files and
// from memory: every call gives what a lone call gives.
TEST(CInterface, CallsFromManyThreadsAtOnce)
{
    const std::vector<ImageCase> cases = ImageCases();
    std::vector<std::string> paths;
    std::vector<Listed> expected;
    for (size_t index = 0; index < cases.size(); ++index) {
        paths.push_back(ScratchPath("c-interface-thread-" + std::to_string(index) + ".dll"));
        WriteBytes(paths.back(), cases[index].bytes);
        expected.push_back(ListMemory(cases[index].bytes, 1));
    }
    std::atomic<int> wrong{0};
    std::atomic<bool> go{false};
    std::vector<std::thread> threads;
    for (int thread = 0; thread < 8; ++thread) {
        threads.emplace_back([&, thread] {
            while (!go.load()) std::this_thread::yield();
            for (int round = 0; round < 50; ++round) {
                const size_t index = size_t(thread + round) % cases.size();
                zelvora_ImportList* list = nullptr;
                const zelvora_Failure failure =
                    round % 2 == 0 ? zelvora_GetImportList(paths[index].data(), paths[index].size(), 1, &list)
                                   : zelvora_GetImportListFromMemory(cases[index].bytes.data(),
                                                                     cases[index].bytes.size(), 1, &list);
                if (failure != expected[index].failure || Entries(list) != expected[index].entries) ++wrong;
                zelvora_FreeImportList(&list);
            }
        });
    }
    go = true;
    for (std::thread& thread : threads) thread.join();
    EXPECT_EQ(wrong.load(), 0);
}

}  // namespace
