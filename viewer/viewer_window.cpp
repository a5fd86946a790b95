#include "viewer_window.h"

#include <commctrl.h>
#include <shellapi.h>

#include <cstring>
#include <new>

#include "clipboard_export.h"
#include "import_tree.h"

std::vector<std::string> DroppedFiles;
WNDPROC PreviousWindowProc = nullptr;

namespace {

// WS_VISIBLE | WS_OVERLAPPEDWINDOW | TVS_SHOWSELALWAYS | TVS_LINESATROOT | TVS_HASLINES
// | TVS_HASBUTTONS: 0x10CF0027. Labels are not editable.
const DWORD ViewerStyle =
    WS_VISIBLE | WS_OVERLAPPEDWINDOW | TVS_SHOWSELALWAYS | TVS_LINESATROOT | TVS_HASLINES |
    TVS_HASBUTTONS;
const int ViewerWidth = 640;
const int ViewerHeight = 480;

// The name at `index` of the drop, cut to MAX_PATH - 1 characters, into `buffer`.
const char* ReadDroppedName(HDROP drop, UINT index, char (&buffer)[MAX_PATH])
{
    buffer[0] = '\0';
    DragQueryFileA(drop, index, buffer, MAX_PATH);
    buffer[MAX_PATH - 1] = '\0';
    return buffer;
}

}  // namespace

HWND CreateViewerWindow(HINSTANCE instance)
{
    InitCommonControls();
    const HWND window = CreateWindowExA(WS_EX_ACCEPTFILES, WC_TREEVIEWA, ViewerCaption, ViewerStyle,
                                        CW_USEDEFAULT, CW_USEDEFAULT, ViewerWidth, ViewerHeight,
                                        GetDesktopWindow(), nullptr, instance, nullptr);
    if (window == nullptr) return nullptr;
    // SetWindowLongPtrA and GWLP_WNDPROC are SetWindowLongA and GWL_WNDPROC in 32-bit builds.
    PreviousWindowProc = reinterpret_cast<WNDPROC>(SetWindowLongPtrA(
        window, GWLP_WNDPROC, reinterpret_cast<LONG_PTR>(&ViewerWindowProc)));
    return window;
}

int RunViewer(HINSTANCE instance, HINSTANCE, LPSTR, int)
{
    const HWND window = CreateViewerWindow(instance);
    if (window == nullptr) {
        // Without a window no close request could ever end the loop: do not enter it.
        MessageBoxA(nullptr, "The viewer window could not be created.", ViewerCaption,
                    MB_ICONERROR);
        return 1;
    }
    MSG message = {};
    while (GetMessageA(&message, nullptr, 0, 0)) {
        TranslateMessage(&message);
        DispatchMessageA(&message);
    }
    return static_cast<int>(message.wParam);
}

LRESULT CALLBACK ViewerWindowProc(HWND window, UINT message, WPARAM wParam, LPARAM lParam)
{
    switch (message) {
    case WM_CLOSE:
        // The window is never destroyed here; it goes away with the process.
        PostQuitMessage(0);
        return 0;
    case WM_DROPFILES:
        OnDropFiles(window, reinterpret_cast<HDROP>(wParam));
        return 0;
    case WM_CHAR:
        // Characters never reach the tree view: only the copy key acts on them.
        OnCopyKeyCharacter(window, lParam);
        return 0;
    default:
        return CallWindowProcA(PreviousWindowProc, window, message, wParam, lParam);
    }
}

void OnDropFiles(HWND window, HDROP drop)
{
    const UINT count = DragQueryFileA(drop, 0xFFFFFFFF, nullptr, 0);
    DroppedFiles.clear();
    char buffer[MAX_PATH] = "";
    UINT kept = 0;  // names kept in DroppedFiles
    try {
        for (; kept < count; ++kept) DroppedFiles.emplace_back(ReadDroppedName(drop, kept, buffer));
    } catch (const std::bad_alloc&) {
        // An exception must not unwind through the window procedure. The names kept so far
        // are listed; the others are shown as unreadable, read once more from the drop into
        // the stack, as no memory is left to keep them.
    }
    if (kept == count) {
        // The names are read; the drop's memory is released before the tree is rebuilt.
        DragFinish(drop);
        RefreshImportTree(window);
        return;
    }
    RefreshImportTree(window);
    for (UINT index = kept; index < count; ++index)
        InsertUnreadableFileItem(window, buffer, std::strlen(ReadDroppedName(drop, index, buffer)));
    DragFinish(drop);
}
