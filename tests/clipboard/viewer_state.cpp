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
    HWND window = nullptr;
    if (!WaitFor("the viewer's window",
                 [&] { return (window = FindWindowA("SysTreeView32", "ZelvoraGui")) != nullptr; }))
        return Fail("no viewer window", 0);
    const long long previous = count ? std::atoll(argv[2]) : 0;
    const long long expected = count ? std::atoll(argv[3]) : 0;
    // What ends the wait at once, with the number of items seen.
    const char* failure = nullptr;
    long long seen = 0;
    const char* awaited = count ? "the dropped file's tree" : "the viewer's window to be the foreground window";
    const bool reached = WaitFor(awaited, [&] {
        if (!IsWindow(window)) {
            failure = "the viewer's window went away";
            return true;
        }
        if (!count) return GetForegroundWindow() == window;
        // Answered between two messages of the viewer: a drop's tree is there in full.
        DWORD_PTR items = 0;
        if (!SendMessageTimeoutA(window, TVM_GETCOUNT, 0, 0, SMTO_ABORTIFHUNG, WaitLimitMs(), &items))
            return false;
        seen = static_cast<long long>(items);
        if (seen != expected && seen != previous) failure = "the tree does not have the expected number of items";
        return seen == expected || failure != nullptr;
    });
    if (failure != nullptr) return Fail(failure, seen);
    if (reached) return 0;
    return count ? Fail("the drop was not taken: the tree still has the items from before", previous)
                 : Fail("the viewer's window did not become the foreground window",
                        static_cast<long long>(reinterpret_cast<INT_PTR>(GetForegroundWindow())));
}
