// Running out of memory while the list grows: the error reaches the caller, the list is
// empty and the file is released. Allocation is made to fail on demand.
#include <gtest/gtest.h>

#include <cstdlib>
#include <new>

#include "import_list.h"
#include "failing_allocator.h"
#include "pe_builder.h"
#include "test_support.h"

#ifdef _WIN32
#include <windows.h>
#else
#include <dirent.h>
#endif


namespace {


TEST(ReaderOutOfMemory, PassesTheErrorOnAndReleasesTheFile)
{
    std::vector<PeThunk> thunks;
    for (int i = 0; i < 200; ++i) thunks.push_back(ByName("Function" + std::to_string(i)));
    const std::string path = ScratchPath("many.dll");
    WriteBytes(path, BuildPe32({{"MODULE_WITH_A_LONG_NAME.dll", thunks}}).bytes);

    ImportList list;
    list.reserve(1);
#ifndef _WIN32
    const int descriptorsBefore = OpenDescriptorCount();
#endif
    // Fail the first, a middle and a late allocation of the walk.
    for (long failAt : {0L, 37L, 150L}) {
        FailAllocationsAfter(failAt);
        bool threw = false;
        try {
            GetImportList(path, list, 1);
        } catch (const std::bad_alloc&) {
            threw = true;
        }
        StopFailingAllocations();
        EXPECT_TRUE(threw) << "failing allocation " << failAt;
        EXPECT_TRUE(list.empty());
#ifdef _WIN32
        HANDLE exclusive = CreateFileA(path.c_str(), GENERIC_READ, 0, nullptr, OPEN_EXISTING, 0, nullptr);
        EXPECT_NE(exclusive, INVALID_HANDLE_VALUE) << "the file is still held";
        CloseHandle(exclusive);
#else
        EXPECT_EQ(OpenDescriptorCount(), descriptorsBefore) << "a descriptor is still open";
#endif
    }
    EXPECT_TRUE(GetImportList(path, list, 1));
    EXPECT_EQ(list.size(), 200u);
}

// Running out of memory leaves a reason too: TooLarge, as the header says, whatever the
// reason held before, in the file's call and in the call over bytes in memory.
TEST(ReaderOutOfMemory, LeavesTooLargeAsTheReason)
{
    std::vector<PeThunk> thunks;
    for (int i = 0; i < 50; ++i) thunks.push_back(ByName("Function" + std::to_string(i)));
    const PeImage image = BuildPe32({{"KERNEL32.dll", thunks}});
    const std::string path = ScratchPath("reason.dll");
    WriteBytes(path, image.bytes);
    for (long failAt : {0L, 1L, 20L}) {
        for (bool inMemory : {false, true}) {
            ImportList list;
            ImportListFailure failure = ImportListFailure::None;  // what a passing call leaves
            bool threw = false;
            FailAllocationsAfter(failAt);
            try {
                if (inMemory) GetImportListFromMemory(image.bytes.data(), image.bytes.size(), list, 1, failure);
                else GetImportList(path, list, 1, failure);
            } catch (const std::bad_alloc&) {
                threw = true;
            }
            StopFailingAllocations();
            const char* call = inMemory ? "in memory" : "from the file";
            EXPECT_TRUE(threw) << call << ", failing allocation " << failAt;
            EXPECT_EQ(failure, ImportListFailure::TooLarge)
                << call << ", failing allocation " << failAt << ": " << DescribeImportListFailure(failure);
            EXPECT_TRUE(list.empty());
        }
    }
}

}  // namespace
