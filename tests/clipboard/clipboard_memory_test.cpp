// Running out of memory while the text is assembled: the clipboard is never opened, the
// box reports the code for lack of memory, and no exception leaves the window procedure.
#include <gtest/gtest.h>

#include <cstdlib>
#include <new>
#include <string>

#include "clipboard_export.h"
#include "clipboard_test_support.h"

// The replaced operator new allocates with malloc, so delete frees with free.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace {
std::size_t largestAllocation = 0;  // 0: no limit
}

void* operator new(std::size_t size)
{
    if (largestAllocation != 0 && size > largestAllocation) throw std::bad_alloc();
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

TEST(ClipboardMemory, TextTooLargeToHoldIsReportedAndTouchesNoClipboard)
{
    HWND window = CreateTreeWindow();
    ASSERT_NE(window, nullptr);
    HTREEITEM file = AddTreeItem(window, nullptr, "C:\\big.exe");
    for (int i = 0; i < 400; ++i) AddTreeItem(window, file, std::string(250, 'a' + i % 26));
    PutClipboardText("text from before");
    RecordClipboardCalls();

    largestAllocation = 64 * 1024;  // the text needs about 100 KB
    ErrorBoxWatcher watcher;
    CopyTreeToClipboard(window);
    ErrorBoxSeen box = watcher.Result();
    largestAllocation = 0;

    ASSERT_TRUE(box.found);
    EXPECT_EQ(box.text, "Caught exception with error code 8");
    EXPECT_EQ(RecordedCalls().calls, (std::vector<std::string>{"MessageBoxA"}));
    EXPECT_EQ(ClipboardTextBlock(), std::string("text from before") + '\0');

    // With memory again, the same tree copies in full.
    RecordClipboardCalls();
    CopyTreeToClipboard(window);
    EXPECT_EQ(ClipboardTextBlock().value_or("").size(), 12 + 400 * 253 + 1u);
    RestoreClipboardCalls();
}

}  // namespace
