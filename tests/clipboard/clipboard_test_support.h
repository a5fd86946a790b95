// Tree windows, the real clipboard, recorded clipboard calls and the error box, for the
// in-process tests of the clipboard export under Wine.
#pragma once

#include <windows.h>
#include <commctrl.h>

#include <atomic>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "clipboard_wait.h"
#include "tree_view_items.h"
#include "worked_example.h"

// The viewer's own window from CreateViewerWindow, shown and empty; null unless
// ViewerWindowProc is its window procedure.
HWND CreateTreeWindow();
// The worked example: two files, three modules, four functions.
std::vector<TreeItem> WorkedExampleTree();

// The real clipboard, used directly (not through the export's seam), opened as
// OpenClipboardWhenFree opens it.
void PutClipboardText(const std::string& text);
// The bytes of the CF_TEXT block, all GlobalSize of them; nothing when there is no CF_TEXT.
std::optional<std::string> ClipboardTextBlock();
int ClipboardFormatCount();

// The seam replaced by recording functions. Each call is noted by name, with "(block)" when
// it is handed the block that the recorded GlobalAlloc returned, and " failed" when it was
// made to fail. A failing call sets `failureCode` as the last error and does nothing else.
// The recorded GlobalAlloc fills every block it hands out with UnwrittenByte (unless
// GMEM_ZEROINIT asks for zeros), so that a byte the export does not write shows.
const unsigned char UnwrittenByte = 0xA5;
enum FailingCall { FailNothing, FailOpen, FailEmpty, FailAlloc, FailLock, FailUnlock, FailSet, FailClose };
struct CallRecord {
    std::vector<std::string> calls;
    SIZE_T allocatedBytes = 0;
    HGLOBAL block = nullptr;
    std::string boxText, boxCaption;
    UINT boxFlags = 0;
    HWND boxOwner = nullptr;
    DWORD lastErrorRead = 0;  // what GetLastError returned to the export last
    // The bytes of the block handed to SetClipboardData last, all GlobalSize of them, read
    // when it was handed over: what the export wrote. (Wine's clipboard ends CF_TEXT with a
    // zero of its own: read back, the clipboard's block cannot show a missing one.)
    std::optional<std::string> handedBytes;
};
void RecordClipboardCalls(FailingCall failing = FailNothing, DWORD failureCode = 0);
void RestoreClipboardCalls();
CallRecord RecordedCalls();
// True when the recorded calls include `name` (exactly, as noted).
bool Called(const std::string& name);

// Watches, on a thread of its own, for the "ZelvoraGui" error box; reads its text and what
// had been called and who held the clipboard while it was open, then dismisses it. While it
// watches, the box watchdog leaves that box to it (any other still fails the test).
struct ErrorBoxSeen {
    bool found = false;
    std::string text;
    std::vector<std::string> callsWhileOpen;
    HWND clipboardOpenWindowWhileOpen = nullptr;
    HWND owner = nullptr;
};
class ErrorBoxWatcher {
public:
    ErrorBoxWatcher();
    ~ErrorBoxWatcher();
    // Called once the work that may show the box has returned: a box that has not been seen
    // by then never comes, and the watcher stops looking at once.
    ErrorBoxSeen Result();
private:
    HANDLE thread_;
    std::atomic<bool> workReturned_{false};
    ErrorBoxSeen seen_;
    static DWORD WINAPI Watch(void* self);
};

// Runs `work` on a new thread whose call stack is `stackBytes` large, and waits for it.
// Overflowing that stack ends the whole test process.
void RunWithStack(SIZE_T stackBytes, const std::function<void()>& work);
