// Driving the viewer's tree-view window in the test's own process: drops as the shell
// builds them, and the tree read back from the control.
#pragma once

#include <windows.h>
#include <commctrl.h>

#include <string>
#include <vector>

// A DROPFILES block in movable global memory with these names (ANSI, or UTF-16 when `wide`),
// as the shell hands it over with WM_DROPFILES. Whoever handles the message releases it.
HDROP MakeDrop(const std::vector<std::string>& names, bool wide = false);

struct TreeItem {
    std::string text;
    std::vector<TreeItem> children;
};

// The whole tree, read with TVM_GETNEXTITEM and TVM_GETITEMA (texts up to 1 MiB).
std::vector<TreeItem> ReadTree(HWND window);
// The items as "text [child, child [grandchild]]", siblings separated by ", ";
// an empty text shows as ''.
std::string TreeNotation(const std::vector<TreeItem>& items);
std::string ItemText(HWND window, HTREEITEM item);
HTREEITEM NextItem(HWND window, HTREEITEM item, UINT relation);

// The visible top-level tree view of that process, waiting up to `timeoutMs` for it, or
// null at once when the process has ended.
HWND FindProcessTreeView(DWORD processId, DWORD timeoutMs);
