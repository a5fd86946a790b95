// Fills the tree view from DroppedFiles: file, then one level per piece of each entry.
#pragma once

#include <windows.h>
#include <commctrl.h>

#include <cstddef>
#include <string>

#include "import_list.h"

// Levels that one entry may open below its file item. A crafted image can name a function
// with thousands of separators; the pieces past this level stay joined, separators
// included, in the deepest item. Real entries have two pieces (module, function).
constexpr int MaxImportTreeLevels = 64;

// Deletes every item, then inserts one top-level item per path of DroppedFiles, as
// InsertFileItem does. Never throws.
void RefreshImportTree(HWND window);

// Reads the file at `path` (into `list`, the caller's to reuse) and inserts its top-level
// item at the end of the tree: the path with its entries below it, or "Could not read " + path
// when the reader rejects the file or memory runs out while it is read or its branch is built
// (a partly built branch is deleted first). Never throws.
void InsertFileItem(HWND window, const std::string& path, ImportList& list);

// Inserts "Could not read " + the `length` characters at `path` as a top-level item at the
// end of the tree. For a path of fewer than MAX_PATH characters it needs no heap memory.
// Never throws.
void InsertUnreadableFileItem(HWND window, const char* path, std::size_t length);

// Inserts below `parent` the items of the run of entries from `start` that continue under
// `prefix` at level `depth` (0: module level), one level per piece, sharing an item between
// neighbours with the same piece. Returns the number of entries it took. Running out of
// memory passes through as std::bad_alloc; the items inserted until then stay.
int InsertImportBranch(HWND window, HTREEITEM parent, const ImportList& list, int start,
                       std::string prefix, const std::string& separator, int depth);
