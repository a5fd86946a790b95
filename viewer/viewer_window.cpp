#include "viewer_window.h"

// Placeholders until the viewer window lands.
std::vector<std::string> DroppedFiles;
WNDPROC PreviousWindowProc = nullptr;

HWND CreateViewerWindow(HINSTANCE)
{
    return nullptr;
}

int RunViewer(HINSTANCE, HINSTANCE, LPSTR, int)
{
    return 1;
}

LRESULT CALLBACK ViewerWindowProc(HWND window, UINT message, WPARAM wParam, LPARAM lParam)
{
    return DefWindowProcA(window, message, wParam, lParam);
}

void OnDropFiles(HWND, HDROP) {}
