// Calls from a thread whose stack is the smallest that POSIX threads may have
// (PTHREAD_STACK_MIN: 16 KiB on Linux x86-64), on a file and in memory: the reader's own stack
// use is a few hundred bytes, and the blocks it reads from a file live elsewhere. The stack
// is this test's own, with an unmapped page below it, so that a call that outgrows it dies
// at once instead of writing over other memory, and painted, so that the depth a call
// reached can be told afterwards.
#include <gtest/gtest.h>

#include <pthread.h>
#include <sys/mman.h>
#include <unistd.h>

#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <functional>

#include "import_list.h"
#include "pe_builder.h"
#include "test_support.h"

namespace {

constexpr unsigned char Paint = 0xA5;

// Runs `call` on a new thread with a stack of `stackSize` bytes; the bytes of that stack it
// reached, counted from the top (the thread's start and its thread-local storage, which
// glibc places there, included).
std::size_t RunOnSmallStack(std::size_t stackSize, const std::function<void()>& call)
{
    const std::size_t page = std::size_t(sysconf(_SC_PAGESIZE));
    const std::size_t mapped = page + (stackSize + page - 1) / page * page;
    void* region = mmap(nullptr, mapped, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    EXPECT_NE(region, MAP_FAILED);
    if (region == MAP_FAILED) return 0;
    EXPECT_EQ(mprotect(region, page, PROT_NONE), 0);  // the guard page, below the stack
    unsigned char* stack = static_cast<unsigned char*>(region) + page;
    const std::size_t size = mapped - page;
    std::memset(stack, Paint, size);
    pthread_attr_t attributes;
    pthread_attr_init(&attributes);
    EXPECT_EQ(pthread_attr_setstack(&attributes, stack, size), 0);
    struct Start {
        const std::function<void()>* call;
    } start{&call};
    pthread_t thread;
    const int created = pthread_create(
        &thread, &attributes,
        [](void* argument) -> void* {
            (*static_cast<Start*>(argument)->call)();
            return nullptr;
        },
        &start);
    pthread_attr_destroy(&attributes);
    EXPECT_EQ(created, 0) << std::strerror(created);
    if (created != 0) return 0;
    pthread_join(thread, nullptr);
    std::size_t untouched = 0;
    while (untouched < size && stack[untouched] == Paint) ++untouched;
    munmap(region, mapped);
    return size - untouched;
}

struct Outcome {
    bool listed = false;
    ImportListFailure failure = ImportListFailure(-1);
    ImportList list;
};

// Several modules whose names, lookup tables and address tables lie in different blocks, so
// that a file call fills several of the reader's blocks, and a long name across two blocks.
PeImage SpreadImage()
{
    std::vector<PeModule> modules;
    for (int module = 0; module < 12; ++module) {
        PeModule each{"MODULE" + std::to_string(module) + ".dll", {}};
        for (int function = 0; function < 40; ++function)
            each.thunks.push_back(function % 7 == 0 ? ByOrdinal(std::uint16_t(function))
                                                    : ByName("Function_" + std::string(60, 'a' + function % 26) +
                                                             std::to_string(function)));
        modules.push_back(each);
    }
    modules.push_back({"LONG.dll", {ByName(std::string(6000, 'L'))}});
    PeOptions options;
    options.lookupTables = true;
    return BuildPe32(modules, options);
}

TEST(ReaderSmallStack, CallsFromAThreadWithTheSmallestStackListAsOnTheMainThread)
{
    const PeImage image = SpreadImage();
    ASSERT_GT(image.bytes.size(), 8u * 4096) << "the image must take more blocks than the reader keeps";
    const std::string path = ScratchPath("small-stack.dll");
    WriteBytes(path, image.bytes);
    Outcome expected;
    expected.listed = GetImportList(path, expected.list, 1, expected.failure);
    ASSERT_TRUE(expected.listed) << DescribeImportListFailure(expected.failure);
    ASSERT_EQ(expected.list.size(), 12u * 40 + 1);

    const std::size_t stackSize = std::size_t(PTHREAD_STACK_MIN);
    const struct {
        const char* what;
        std::function<void(Outcome&)> call;
        ImportListFailure failure;
    } calls[] = {
        {"a file", [&](Outcome& out) { out.listed = GetImportList(path, out.list, 1, out.failure); },
         ImportListFailure::None},
        {"memory",
         [&](Outcome& out) {
             out.listed = GetImportListFromMemory(image.bytes.data(), image.bytes.size(), out.list, 1, out.failure);
         },
         ImportListFailure::None},
        {"a missing file", [&](Outcome& out) { out.listed = GetImportList(path + ".missing", out.list, 1, out.failure); },
         ImportListFailure::NotOpened},
    };
    // What the thread's start, its thread-local storage and the std::function take alone.
    const std::size_t base = RunOnSmallStack(stackSize, [] {});
    for (const auto& each : calls) {
        Outcome outcome;
        const std::size_t used = RunOnSmallStack(stackSize, [&] { each.call(outcome); });
        std::printf("%s: %zu of the thread's %zu bytes of stack reached, %zu more than an empty call\n", each.what,
                    used, stackSize, used > base ? used - base : 0);
        EXPECT_EQ(outcome.failure, each.failure) << each.what << ": " << DescribeImportListFailure(outcome.failure);
        EXPECT_EQ(outcome.listed, each.failure == ImportListFailure::None) << each.what;
        if (each.failure == ImportListFailure::None) {
            EXPECT_EQ(outcome.list, expected.list) << each.what;
        }
    }
}

// Thread after thread reads the file twice: each makes its own blocks, which go with it (the
// sanitizer build's leak check finds a thread's blocks left behind).
TEST(ReaderSmallStack, ThreadAfterThreadListsInFull)
{
    const PeImage image = SpreadImage();
    const std::string path = ScratchPath("many-small.dll");
    WriteBytes(path, image.bytes);
    ImportList expected;
    ASSERT_TRUE(GetImportList(path, expected, 1));
    for (int round = 0; round < 20; ++round) {
        bool same = false;
        RunOnSmallStack(std::size_t(PTHREAD_STACK_MIN), [&] {
            ImportList list;
            same = GetImportList(path, list, 1) && list == expected && GetImportList(path, list, 1) &&
                   list == expected;
        });
        EXPECT_TRUE(same) << "round " << round;
    }
}

}  // namespace
