// A failing clipboard or memory call: the error box with its code, what is released and in
// which order, and the clipboard afterwards.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "clipboard_export.h"
#include "clipboard_test_support.h"

namespace {

const char Before[] = "text from before";
const std::string Prefix = "Caught exception with error code ";

class ClipboardFailure : public testing::Test {
protected:
    void SetUp() override
    {
        // One window for all tests: under Wine without a window manager, destroying a
        // shown window waits two seconds for a withdrawal that never comes.
        if (!window) window = CreateTreeWindow();
        ASSERT_NE(window, nullptr);
        TreeView_DeleteAllItems(window);
        AddTreeItems(window, nullptr, WorkedExampleTree());
        PutClipboardText(Before);
    }
    void TearDown() override
    {
        RestoreClipboardCalls();
    }
    static HWND window;
};
HWND ClipboardFailure::window = nullptr;

enum After { Unchanged, Emptied, HoldsTheText };

struct FailureCase {
    const char* name;
    FailingCall failing;
    DWORD code;
    const char* shownCode;
    std::vector<std::string> callsBeforeBox;  // ending with the failing call
    std::vector<std::string> releasedAfterBox;
    After clipboardAfter;
};

TEST_F(ClipboardFailure, EachStepFailing)
{
    const std::vector<std::string> toLock = {"OpenClipboard", "EmptyClipboard", "GlobalAlloc(2)"};
    auto plus = [](std::vector<std::string> calls, std::initializer_list<std::string> more) {
        calls.insert(calls.end(), more);
        return calls;
    };
    const FailureCase cases[] = {
        {"1 OpenClipboard, a code with the top bit set", FailOpen, 0x80070005u, "2147942405",
         {"OpenClipboard failed"}, {}, Unchanged},
        {"2 EmptyClipboard", FailEmpty, ERROR_CLIPBOARD_NOT_OPEN, "1418",
         {"OpenClipboard", "EmptyClipboard failed"}, {"CloseClipboard"}, Unchanged},
        {"3 GlobalAlloc", FailAlloc, ERROR_NOT_ENOUGH_MEMORY, "8",
         {"OpenClipboard", "EmptyClipboard", "GlobalAlloc(2) failed"}, {"CloseClipboard"}, Emptied},
        {"4 GlobalLock", FailLock, ERROR_INVALID_HANDLE, "6", plus(toLock, {"GlobalLock(block) failed"}),
         {"GlobalFree(block)", "CloseClipboard"}, Emptied},
        {"6 GlobalUnlock, the block still locked", FailUnlock, ERROR_LOCKED, "212",
         plus(toLock, {"GlobalLock(block)", "GlobalUnlock(block) failed"}),
         {"GlobalUnlock(block)", "GlobalFree(block)", "CloseClipboard"}, Emptied},
        {"7 SetClipboardData", FailSet, 0xFFFFFFFFu, "4294967295",
         plus(toLock, {"GlobalLock(block)", "GlobalUnlock(block)",
                       "SetClipboardData(block) format 1 failed"}),
         {"GlobalFree(block)", "CloseClipboard"}, Emptied},
        {"8 CloseClipboard", FailClose, ERROR_ACCESS_DENIED, "5",
         plus(toLock, {"GlobalLock(block)", "GlobalUnlock(block)",
                       "SetClipboardData(block) format 1", "CloseClipboard failed"}),
         {"CloseClipboard"}, HoldsTheText},
    };
    for (const FailureCase& c : cases) {
        PutClipboardText(Before);
        RecordClipboardCalls(c.failing, c.code);
        ErrorBoxWatcher watcher;
        CopyTreeToClipboard(window);
        ErrorBoxSeen box = watcher.Result();
        CallRecord calls = RecordedCalls();

        // The box, read from the screen, shows the code of the failing call, unsigned.
        ASSERT_TRUE(box.found) << c.name;
        EXPECT_EQ(box.text, Prefix + c.shownCode) << c.name;
        EXPECT_EQ(box.owner, window) << c.name;
        EXPECT_EQ(calls.boxText, Prefix + c.shownCode) << c.name;
        EXPECT_EQ(calls.boxCaption, "ZelvoraGui") << c.name;
        EXPECT_EQ(calls.boxFlags, 0x10u) << c.name;
        EXPECT_EQ(calls.boxOwner, window) << c.name;

        // Shown before anything is released, while the viewer still holds the clipboard open.
        std::vector<std::string> untilBox = plus(c.callsBeforeBox, {"MessageBoxA"});
        EXPECT_EQ(box.callsWhileOpen, untilBox) << c.name;
        EXPECT_EQ(box.clipboardOpenWindowWhileOpen, c.failing == FailOpen ? nullptr : window)
            << c.name;
        untilBox.insert(untilBox.end(), c.releasedAfterBox.begin(), c.releasedAfterBox.end());
        EXPECT_EQ(calls.calls, untilBox) << c.name;

        EXPECT_EQ(GetOpenClipboardWindow(), nullptr) << c.name;
        switch (c.clipboardAfter) {
        case Unchanged:
            EXPECT_EQ(ClipboardTextBlock(), std::string(Before) + '\0') << c.name;
            break;
        case Emptied:
            EXPECT_EQ(ClipboardFormatCount(), 0) << c.name;
            break;
        case HoldsTheText:
            EXPECT_EQ(ClipboardTextBlock(), std::string(WorkedExampleText) + '\0') << c.name;
            break;
        }
    }
}

// Another window, on a thread of its own, holds the clipboard open: OpenClipboard really
// fails, the box shows the code that GetLastError gave, and nothing is touched.
DWORD WINAPI HoldClipboardOpen(void* events)
{
    HANDLE* signal = static_cast<HANDLE*>(events);  // [0] opened, [1] may close
    HWND holder = CreateWindowExA(0, "STATIC", "holder", 0, 0, 0, 1, 1, nullptr, nullptr,
                                  GetModuleHandleA(nullptr), nullptr);
    BOOL opened = OpenClipboard(holder);
    SetEvent(signal[0]);
    if (opened) {
        WaitForSingleObject(signal[1], INFINITE);
        CloseClipboard();
    }
    DestroyWindow(holder);
    return 0;
}

TEST_F(ClipboardFailure, OpenClipboardWhileAnotherWindowHoldsIt)
{
    HANDLE events[2] = {CreateEventA(nullptr, TRUE, FALSE, nullptr),
                        CreateEventA(nullptr, TRUE, FALSE, nullptr)};
    HANDLE holder = CreateThread(nullptr, 0, HoldClipboardOpen, events, 0, nullptr);
    WaitForSingleObject(events[0], INFINITE);
    HWND heldBy = GetOpenClipboardWindow();
    ASSERT_NE(heldBy, nullptr);

    RecordClipboardCalls();
    ErrorBoxWatcher watcher;
    CopyTreeToClipboard(window);
    ErrorBoxSeen box = watcher.Result();
    CallRecord calls = RecordedCalls();

    SetEvent(events[1]);
    WaitForSingleObject(holder, INFINITE);
    CloseHandle(holder);
    CloseHandle(events[0]);
    CloseHandle(events[1]);

    ASSERT_TRUE(box.found);
    EXPECT_NE(calls.lastErrorRead, 0u);
    EXPECT_EQ(box.text, Prefix + std::to_string(calls.lastErrorRead));
    EXPECT_EQ(box.clipboardOpenWindowWhileOpen, heldBy);
    EXPECT_EQ(calls.calls, (std::vector<std::string>{"OpenClipboard refused", "MessageBoxA"}));
    EXPECT_EQ(ClipboardTextBlock(), std::string(Before) + '\0');
    std::printf("OpenClipboard while held elsewhere: error code %lu\n", calls.lastErrorRead);
}

// After a failure the window stays usable: the next copy works and the tree is unchanged.
TEST_F(ClipboardFailure, TheNextCopyWorks)
{
    RecordClipboardCalls(FailSet, ERROR_OUTOFMEMORY);
    {
        ErrorBoxWatcher watcher;
        CopyTreeToClipboard(window);
        ASSERT_TRUE(watcher.Result().found);
    }
    // Real calls again, but the open waits out Wine's desktop process, which holds the
    // clipboard for a moment after each change.
    RecordClipboardCalls();
    CopyTreeToClipboard(window);
    EXPECT_EQ(ClipboardTextBlock(), std::string(WorkedExampleText) + '\0');
}

}  // namespace
