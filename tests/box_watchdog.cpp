#include "box_watchdog.h"

#include <gtest/gtest.h>

#include <windows.h>
#include <tlhelp32.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iterator>

#include "test_support.h"

namespace {

const DWORD PollMs = 20;

// This process, or one that it started.
bool IsOursOrOurChilds(DWORD processId)
{
    const DWORD self = GetCurrentProcessId();
    if (processId == self) return true;
    const HANDLE snapshot = CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0);
    if (snapshot == INVALID_HANDLE_VALUE) return false;
    PROCESSENTRY32 entry = {};
    entry.dwSize = sizeof entry;
    bool child = false;
    for (BOOL more = Process32First(snapshot, &entry); more && !child; more = Process32Next(snapshot, &entry))
        child = entry.th32ProcessID == processId && entry.th32ParentProcessID == self;
    CloseHandle(snapshot);
    return child;
}

// The box's texts, its static controls' one after another. Fixed buffers: nothing here may
// allocate, as a test may be refusing every allocation of the process at that moment.
struct BoxText {
    char text[1024];
    std::size_t length;
};

BOOL CALLBACK AppendStaticText(HWND child, LPARAM context)
{
    BoxText& box = *reinterpret_cast<BoxText*>(context);
    char className[16] = "";
    GetClassNameA(child, className, sizeof className);
    if (lstrcmpiA(className, "Static") != 0) return TRUE;  // buttons say nothing of the box
    char text[512] = "";
    const int length = GetWindowTextA(child, text, sizeof text);
    if (length <= 0) return TRUE;  // the icon
    const int written = std::snprintf(box.text + box.length, sizeof box.text - box.length, "%s%s",
                                      box.length ? " | " : "", text);
    if (written > 0) box.length = std::min(sizeof box.text - 1, box.length + std::size_t(written));
    return TRUE;
}

// The boxes seen at the last look and at this one. A box is judged at its second look, once
// it has been made in full.
struct Looks {
    HWND before[16];
    HWND now[16];
    std::size_t beforeCount;
    std::size_t nowCount;
};
HWND lastReported = nullptr;

BOOL CALLBACK DismissUnexpectedBox(HWND window, LPARAM context)
{
    char className[16] = "";
    if (!GetClassNameA(window, className, sizeof className) || std::strcmp(className, "#32770") != 0 ||
        !IsWindowVisible(window))
        return TRUE;
    Looks& looks = *reinterpret_cast<Looks*>(context);
    if (looks.nowCount < std::size(looks.now)) looks.now[looks.nowCount++] = window;
    if (std::find(looks.before, looks.before + looks.beforeCount, window) == looks.before + looks.beforeCount)
        return TRUE;
    DWORD processId = 0;
    GetWindowThreadProcessId(window, &processId);
    char caption[256] = "";
    // A box that went away meanwhile (the one a test waited for, dismissed) has no caption.
    if (GetWindowTextA(window, caption, sizeof caption) == 0 && !IsWindow(window)) return TRUE;
    const char* expected = ExpectedBoxCaption;
    if ((expected != nullptr && std::strcmp(caption, expected) == 0) || !IsOursOrOurChilds(processId))
        return TRUE;
    BoxText box = {};
    EnumChildWindows(window, AppendStaticText, reinterpret_cast<LPARAM>(&box));
    // Dismissed as Escape would; posted again at each look until it has gone.
    PostMessageA(window, WM_COMMAND, IDCANCEL, 0);
    if (window == lastReported) return TRUE;
    lastReported = window;
    const char* where = processId == GetCurrentProcessId() ? "" : " in a process that the test started";
    try {
        ADD_FAILURE() << "a box appeared that no test waits for" << where << ": caption \"" << caption
                      << "\", text \"" << box.text << "\"; dismissed";
    } catch (...) {
        // Memory has run out on purpose: the failure leaves without the test's report.
        std::fprintf(stderr, "a box appeared that no test waits for%s: caption \"%s\", text \"%s\"\n", where,
                     caption, box.text);
        std::_Exit(1);
    }
    return TRUE;
}

class BoxWatchdog : public testing::Environment {
public:
    void SetUp() override { thread_ = CreateThread(nullptr, 0, Watch, &stop_, 0, nullptr); }
    void TearDown() override
    {
        stop_ = true;
        if (thread_ != nullptr) {
            WaitForSingleObject(thread_, DWORD(WaitLimitSeconds()) * 1000);
            CloseHandle(thread_);
            thread_ = nullptr;
        }
    }

private:
    static DWORD WINAPI Watch(void* stop)
    {
        Looks looks = {};
        while (!*static_cast<std::atomic<bool>*>(stop)) {
            looks.nowCount = 0;
            EnumWindows(DismissUnexpectedBox, reinterpret_cast<LPARAM>(&looks));
            std::copy(looks.now, looks.now + looks.nowCount, looks.before);
            looks.beforeCount = looks.nowCount;
            Sleep(PollMs);
        }
        return 0;
    }

    std::atomic<bool> stop_{false};
    HANDLE thread_ = nullptr;
};

testing::Environment* const watchdog = testing::AddGlobalTestEnvironment(new BoxWatchdog);

}  // namespace
