// The built zelvoragui program as a process of its own: its window and the close requests
// that end it with status 0.
#include <gtest/gtest.h>

#include <windows.h>
#include <commctrl.h>

#include <cstdio>
#include <string>
#include <vector>

#include "pe_builder.h"
#include "test_support.h"
#include "viewer_test_support.h"
#include "windows_process.h"

namespace {

const std::string& zelvoragui = PathArgument();  // from the command line

// Starting a process under Wine takes seconds on a loaded machine; a window or an exit that
// never comes ends the wait at the limit.
const DWORD WaitMs = DWORD(WaitLimitSeconds()) * 1000;

// A started viewer; a process that outlives its test is ended, never left behind.
struct Viewer {
    PROCESS_INFORMATION process = {};
    HWND window = nullptr;

    explicit Viewer(const std::string& arguments)
    {
        std::string commandLine = "\"" + zelvoragui + "\" " + arguments;
        STARTUPINFOA startup = {};
        startup.cb = sizeof startup;
        if (!CreateProcessOrRetryWineStartup(nullptr, &commandLine[0], FALSE, 0, nullptr, &startup, &process))
            return;
        WaitForInputIdle(process.hProcess, WaitMs);
        window = FindProcessTreeView(process.dwProcessId);
    }
    ~Viewer()
    {
        if (process.hProcess == nullptr) return;
        if (WaitForSingleObject(process.hProcess, 0) == WAIT_TIMEOUT) {
            TerminateProcess(process.hProcess, 99);
            WaitForSingleObject(process.hProcess, WaitMs);
        }
        CloseHandle(process.hThread);
        CloseHandle(process.hProcess);
    }
    // The exit status, or -1 when the process has not ended in time.
    long ExitStatus()
    {
        if (WaitForSingleObject(process.hProcess, WaitMs) != WAIT_OBJECT_0) return -1;
        DWORD status = 0;
        GetExitCodeProcess(process.hProcess, &status);
        return static_cast<long>(status);
    }
    LRESULT ItemCount()
    {
        DWORD_PTR count = 0;
        SendMessageTimeoutA(window, TVM_GETCOUNT, 0, 0, SMTO_ABORTIFHUNG, WaitMs, &count);
        return static_cast<LRESULT>(count);
    }
};


TEST(ViewerProcess, OpensTheViewersWindowAndIgnoresItsCommandLine)
{
    const std::string image = WriteGoodImage(ScratchPath("on-command-line.exe"));
    Viewer viewer("\"" + image + "\" " + image + " /s -x");
    ASSERT_NE(viewer.window, nullptr);
    char text[64] = "";
    GetClassNameA(viewer.window, text, sizeof text);
    EXPECT_STREQ(text, "SysTreeView32");
    GetWindowTextA(viewer.window, text, sizeof text);
    EXPECT_STREQ(text, "ZelvoraGui");
    const DWORD style = static_cast<DWORD>(GetWindowLongPtrA(viewer.window, GWL_STYLE));
    EXPECT_EQ(style & ~DWORD(WS_CLIPSIBLINGS), 0x10CF0027u);
    EXPECT_TRUE(GetWindowLongPtrA(viewer.window, GWL_EXSTYLE) & WS_EX_ACCEPTFILES);
    RECT frame = {};
    GetWindowRect(viewer.window, &frame);
    EXPECT_EQ(frame.right - frame.left, 640);
    EXPECT_EQ(frame.bottom - frame.top, 480);
    EXPECT_EQ(GetAncestor(viewer.window, GA_PARENT), GetDesktopWindow());
    // The loop is idle: had the command line been read, its files would be listed by now.
    EXPECT_EQ(viewer.ItemCount(), 0);

    PostMessageA(viewer.window, WM_CLOSE, 0, 0);
    EXPECT_EQ(viewer.ExitStatus(), 0);
}

// The close button, the system menu's Close and Alt+F4 all arrive as SC_CLOSE.
TEST(ViewerProcess, EveryCloseRequestEndsItWithStatusZero)
{
    struct CloseRequest {
        const char* name;
        UINT message;
        WPARAM wParam;
        bool sent;  // SendMessage rather than PostMessage
    };
    const CloseRequest requests[] = {
        {"posted WM_CLOSE", WM_CLOSE, 0, false},
        {"sent WM_CLOSE", WM_CLOSE, 0, true},
        {"system command SC_CLOSE", WM_SYSCOMMAND, SC_CLOSE, false},
    };
    for (const CloseRequest& request : requests) {
        SCOPED_TRACE(request.name);
        Viewer viewer("");
        ASSERT_NE(viewer.window, nullptr);
        if (request.sent) {
            DWORD_PTR result = 1;
            EXPECT_TRUE(SendMessageTimeoutA(viewer.window, request.message, request.wParam, 0,
                                            SMTO_ABORTIFHUNG, WaitMs, &result));
            EXPECT_EQ(result, 0u);
        } else {
            EXPECT_TRUE(PostMessageA(viewer.window, request.message, request.wParam, 0));
        }
        EXPECT_EQ(viewer.ExitStatus(), 0);
    }
}

}  // namespace
