// Fills the tree view from DroppedFiles: file, then one level per piece of each entry.
#pragma once

#include <windows.h>
#include <commctrl.h>

#include <string>

#include "import_list.h"

// Levels that one entry may open below its file item. A crafted image can name a function
// with thousands of separators; the pieces past this level stay joined, separators
// included, in the deepest item. Real entries have two pieces (module, function).
constexpr int MaxImportTreeLevels = 64;

// Deletes every item, then inserts one top-level item per path of DroppedFiles: the path with
// its entries below it, or "Could not read " + path when the reader rejects the file.
void RefreshImportTree(HWND window);

// Inserts below `parent` the items of the run of entries from `start` that continue under
// `prefix` at level `depth` (0: module level), one level per piece, sharing an item between
// neighbours with the same piece. Returns the number of entries it took.
int InsertImportBranch(HWND window, HTREEITEM parent, const ImportList& list, int start,
                       std::string prefix, const std::string& separator, int depth);
