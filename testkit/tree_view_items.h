// Filling a tree-view control with items and reading its tree back, for the tests and the
// benchmarks. Moving through the tree, counting, opening and deleting need no helper: the
// SDK's TreeView_* macros from <commctrl.h> send those messages.
#pragma once

#include <windows.h>
#include <commctrl.h>

#include <string>
#include <vector>

// Without UNICODE the macros send the ANSI messages, which take the ANSI records used here
// (their casts would let a record of the other kind through unnoticed).
static_assert(TVM_INSERTITEM == TVM_INSERTITEMA && TVM_GETITEM == TVM_GETITEMA,
              "the tree-view macros must send the ANSI messages");

// An item's text and the items below it: a tree to insert, or one read back.
struct TreeItem {
    std::string text;
    std::vector<TreeItem> children;
};

// Inserts an item with `text` as the last child of `parent` (null: at the top level).
HTREEITEM AddTreeItem(HWND window, HTREEITEM parent, const std::string& text);
// Inserts `items` with all their children below `parent`, each item before its children.
void AddTreeItems(HWND window, HTREEITEM parent, const std::vector<TreeItem>& items);

// Opens the first top-level item and the first child at every level below it, and returns
// the deepest of them (null when the tree is empty).
HTREEITEM ExpandFirstChain(HWND window);

// The item's text, up to 1 MiB of it.
std::string ItemText(HWND window, HTREEITEM item);
// The whole tree.
std::vector<TreeItem> ReadTree(HWND window);
// The items as "text [child, child [grandchild]]", siblings separated by ", ";
// an empty text shows as ''.
std::string TreeNotation(const std::vector<TreeItem>& items);
