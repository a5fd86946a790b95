// The viewer's frame: its one tree-view window, the message loop, file drop and close.
#pragma once

#include <windows.h>

#include <string>
#include <vector>

// The window's caption, which the copy's error box bears too.
inline constexpr char ViewerCaption[] = "ZelvoraGui";

// Paths of the latest drop, in the drop's order (only the first ones when memory ran out
// while they were kept; the tree then shows the others as unreadable).
extern std::vector<std::string> DroppedFiles;
// The tree view's own window procedure, to which unhandled messages go.
extern WNDPROC PreviousWindowProc;

// Steps 1-3 of RunViewer: common controls, the window, ViewerWindowProc installed.
// Null when no window could be created.
HWND CreateViewerWindow(HINSTANCE instance);

int RunViewer(HINSTANCE instance, HINSTANCE previousInstance, LPSTR commandLine, int showCommand);
LRESULT CALLBACK ViewerWindowProc(HWND window, UINT message, WPARAM wParam, LPARAM lParam);
// Keeps the drop's names in DroppedFiles, releases the drop (DragFinish) and rebuilds the
// tree. Never throws: whatever runs out of memory, the drop is released and every name shows.
void OnDropFiles(HWND window, HDROP drop);
