// Running out of memory while a dropped file is read: that file is shown as unreadable, the
// other files are listed, and the window procedure returns normally.
#include <gtest/gtest.h>

#include <cstdlib>
#include <new>

#include "failing_allocator.h"
#include "pe_builder.h"
#include "test_support.h"
#include "viewer_test_support.h"
#include "viewer_window.h"


namespace {

constexpr std::size_t LargeAllocation = 1024 * 1024;

TEST(ViewerOutOfMemory, FileWhoseListCannotBeBuiltIsShownAsUnreadable)
{
    const HWND window = CreateViewerWindow(GetModuleHandleA(nullptr));
    ASSERT_NE(window, nullptr);
    // One function name of 2 MiB: its entry is the one allocation that fails.
    const std::string huge = ScratchPath("huge.dll");
    WriteBytes(huge, BuildPe32({{"A.dll", {ByName(std::string(2 * LargeAllocation, 'n'))}}}).bytes);
    const std::string small = ScratchPath("small.dll");
    WriteBytes(small, BuildPe32({{"B.dll", {ByName("f")}}}).bytes);

    FailAllocationsOfAtLeast(LargeAllocation);
    const LRESULT result = SendMessageA(window, WM_DROPFILES,
                                        reinterpret_cast<WPARAM>(MakeDrop({huge, small})), 0);
    StopFailingAllocations();
    EXPECT_EQ(result, 0);
    EXPECT_EQ(TreeNotation(ReadTree(window)), "Could not read " + huge + ", " + small + " [B.dll [f]]");
}

}  // namespace
