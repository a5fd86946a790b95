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

}  // namespace
