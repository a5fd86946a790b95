// The viewer's window with the given files dropped on it and their first modules opened,
// for a picture of a filled tree. Ends after the given number of seconds.
//   viewer_screenshot_demo SECONDS FILE...
#include <windows.h>
#include <commctrl.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "test_support.h"
#include "viewer_test_support.h"
#include "viewer_window.h"

int main(int argc, char** argv)
{
    if (argc < 3) return 2;
    const HWND window = CreateViewerWindow(GetModuleHandleA(nullptr));
    if (window == nullptr) return 1;
    std::vector<std::string> names;
    for (int i = 2; i < argc; ++i) names.push_back(NativePath(argv[i]));
    SendMessageA(window, WM_DROPFILES, reinterpret_cast<WPARAM>(MakeDrop(names)), 0);

    for (HTREEITEM file = TreeView_GetRoot(window); file != nullptr;
         file = TreeView_GetNextSibling(window, file)) {
        TreeView_Expand(window, file, TVE_EXPAND);
        const HTREEITEM module = TreeView_GetChild(window, file);
        if (module != nullptr)
            TreeView_Expand(window, module, TVE_EXPAND);
    }
    SetTimer(nullptr, 0, static_cast<UINT>(std::atoi(argv[1])) * 1000, nullptr);
    MSG message = {};
    while (GetMessageA(&message, nullptr, 0, 0)) {
        if (message.message == WM_TIMER && message.hwnd == nullptr) break;
        TranslateMessage(&message);
        DispatchMessageA(&message);
    }
    return 0;
}
