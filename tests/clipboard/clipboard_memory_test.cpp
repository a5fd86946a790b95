// Running out of memory while the text is assembled: the clipboard is never opened, the
// box reports the code for lack of memory, and no exception leaves the window procedure.
#include <gtest/gtest.h>

#include "failing_allocator.h"

#include <cstdlib>
#include <new>
#include <string>

#include "clipboard_export.h"
#include "clipboard_test_support.h"


namespace {

TEST(ClipboardMemory, TextTooLargeToHoldIsReportedAndTouchesNoClipboard)
{
    HWND window = CreateTreeWindow();
    ASSERT_NE(window, nullptr);
    HTREEITEM file = AddTreeItem(window, nullptr, "C:\\big.exe");
    for (int i = 0; i < 400; ++i) AddTreeItem(window, file, std::string(250, 'a' + i % 26));
    PutClipboardText("text from before");
    RecordClipboardCalls();

    FailAllocationsOfAtLeast(64 * 1024 + 1);  // the text needs about 100 KB
    ErrorBoxWatcher watcher;
    CopyTreeToClipboard(window);
    ErrorBoxSeen box = watcher.Result();
    StopFailingAllocations();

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
