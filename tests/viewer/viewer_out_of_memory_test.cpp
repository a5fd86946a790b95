// Running out of memory while a dropped file is read: that file is shown as unreadable, the
// other files are listed, and the window procedure returns normally. Allocation is made to
// fail by replacing operator new: requests above a threshold fail while the switch is on.
#include <gtest/gtest.h>

#include <cstdlib>
#include <new>

#include "pe_builder.h"
#include "test_support.h"
#include "viewer_test_support.h"
#include "viewer_window.h"

namespace {
bool failLargeAllocations = false;
constexpr std::size_t LargeAllocation = 1024 * 1024;
}  // namespace

void* operator new(std::size_t size)
{
    if (failLargeAllocations && size >= LargeAllocation) throw std::bad_alloc();
    if (void* memory = std::malloc(size ? size : 1)) return memory;
    throw std::bad_alloc();
}

void operator delete(void* memory) noexcept
{
    std::free(memory);
}

void operator delete(void* memory, std::size_t) noexcept
{
    std::free(memory);
}

namespace {

TEST(ViewerOutOfMemory, FileWhoseListCannotBeBuiltIsShownAsUnreadable)
{
    const HWND window = CreateViewerWindow(GetModuleHandleA(nullptr));
    ASSERT_NE(window, nullptr);
    // One function name of 2 MiB: its entry is the one allocation that fails.
    const std::string huge = ScratchPath("huge.dll");
    WriteBytes(huge, BuildPe32({{"A.dll", {ByName(std::string(2 * LargeAllocation, 'n'))}}}).bytes);
    const std::string small = ScratchPath("small.dll");
    WriteBytes(small, BuildPe32({{"B.dll", {ByName("f")}}}).bytes);

    failLargeAllocations = true;
    const LRESULT result = SendMessageA(window, WM_DROPFILES,
                                        reinterpret_cast<WPARAM>(MakeDrop({huge, small})), 0);
    failLargeAllocations = false;
    EXPECT_EQ(result, 0);
    EXPECT_EQ(TreeNotation(ReadTree(window)), "Could not read " + huge + ", " + small + " [B.dll [f]]");
}

}  // namespace
