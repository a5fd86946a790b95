// Fills the tree view from DroppedFiles: file, then one level per piece of each entry.
#pragma once

#include <windows.h>
#include <commctrl.h>

#include <string>

#include "import_list.h"

void RefreshImportTree(HWND window);
int InsertImportBranch(HWND window, HTREEITEM parent, const ImportList& list, int start,
                       std::string prefix, const std::string& separator, int depth);
