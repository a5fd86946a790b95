// Driving the viewer's tree-view window in the test's own process: drops as the shell
// builds them; the tree is read back with tree_view_items.h.
#pragma once

#include <windows.h>
#include <commctrl.h>

#include <string>
#include <vector>

#include "tree_view_items.h"

// A DROPFILES block in movable global memory with these names (ANSI, or UTF-16 when `wide`),
// as the shell hands it over with WM_DROPFILES. Whoever handles the message releases it.
HDROP MakeDrop(const std::vector<std::string>& names, bool wide = false);

// The visible top-level tree view of that process, waited for as WaitFor waits, or null at
// once when the process has ended.
HWND FindProcessTreeView(DWORD processId);
