// Waits, from another process, for a state of the running viewer that X11 cannot show.
//   viewer_state tree-count PREVIOUS EXPECTED
//       the drop has been taken: the tree no longer has PREVIOUS items. Exits 0 when it then
//       has EXPECTED items, 1 at once when it has another number (printed).
//   viewer_state foreground
//       the viewer's window is the foreground window, where typed keys go.
// The wait lasts until the state is reached, the viewer's window goes away, or the wait
// limit (ZELVORA_WAIT_SECONDS, 180 seconds by default) has passed.
#include <windows.h>
#include <commctrl.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "test_support.h"

namespace {

DWORD WaitLimitMs()
{
    return DWORD(WaitLimitSeconds()) * 1000;
}

int Fail(const char* what, long long seen)
{
    std::fprintf(stderr, "viewer_state: %s (seen: %lld)\n", what, seen);
    return 1;
}

}  // namespace

int main(int argc, char** argv)
{
    const bool count = argc == 4 && std::strcmp(argv[1], "tree-count") == 0;
    const bool foreground = argc == 2 && std::strcmp(argv[1], "foreground") == 0;
    if (!count && !foreground) {
        std::fprintf(stderr, "usage: viewer_state tree-count PREVIOUS EXPECTED | foreground\n");
        return 2;
    }
    const DWORD begin = GetTickCount();
    HWND window = nullptr;
    while (!(window = FindWindowA("SysTreeView32", "ZelvoraGui"))) {
        if (GetTickCount() - begin > WaitLimitMs()) return Fail("no viewer window", 0);
        Sleep(10);
    }
    const long long previous = count ? std::atoll(argv[2]) : 0;
    const long long expected = count ? std::atoll(argv[3]) : 0;
    for (;;) {
        if (!IsWindow(window)) return Fail("the viewer's window went away", 0);
        if (count) {
            // Answered between two messages of the viewer: a drop's tree is there in full.
            DWORD_PTR items = 0;
            if (SendMessageTimeoutA(window, TVM_GETCOUNT, 0, 0, SMTO_ABORTIFHUNG, WaitLimitMs(), &items)) {
                const auto seen = static_cast<long long>(items);
                if (seen == expected) return 0;
                if (seen != previous) return Fail("the tree does not have the expected number of items", seen);
            }
        } else if (GetForegroundWindow() == window) {
            return 0;
        }
        if (GetTickCount() - begin > WaitLimitMs()) {
            return count ? Fail("the drop was not taken: the tree still has the items from before", previous)
                         : Fail("the viewer's window did not become the foreground window",
                                static_cast<long long>(reinterpret_cast<INT_PTR>(GetForegroundWindow())));
        }
        Sleep(10);
    }
}
