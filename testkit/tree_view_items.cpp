/*
 * Fills a tree-view control from a TreeItem tree and reads the control back into one, using the
 * ANSI tree-view messages; it also turns such a tree into a one-line notation for comparisons.
 * Both directions work depth first: AddTreeItems inserts each parent before its children, and
 * ReadSiblings walks a chain of siblings, reading each item's children before moving to its next
 * sibling.
 */
#include "tree_view_items.h"

HTREEITEM AddTreeItem(HWND window, HTREEITEM parent, const std::string& text)
{
    TVINSERTSTRUCTA insert = {};
    insert.hParent = parent ? parent : TVI_ROOT;
    insert.hInsertAfter = TVI_LAST;
    insert.item.mask = TVIF_TEXT;
    insert.item.pszText = const_cast<char*>(text.c_str());  // the control copies it
    insert.item.cchTextMax = static_cast<int>(text.size());
    return TreeView_InsertItem(window, &insert);
}

void AddTreeItems(HWND window, HTREEITEM parent, const std::vector<TreeItem>& items)
{
    for (const TreeItem& item : items)
        AddTreeItems(window, AddTreeItem(window, parent, item.text), item.children);
}

HTREEITEM ExpandFirstChain(HWND window)
{
    HTREEITEM deepest = nullptr;
    // The walk stops at the first item that has no child. A tree with one top-level item and no
    // children expands that item and returns it.
    for (HTREEITEM item = TreeView_GetRoot(window); item != nullptr; item = TreeView_GetChild(window, item)) {
        TreeView_Expand(window, item, TVE_EXPAND);
        deepest = item;
    }
    return deepest;
}

std::string ItemText(HWND window, HTREEITEM item)
{
    // One 1 MiB buffer is kept across calls, so reading a large tree does not allocate a buffer
    // for each item.
    static std::vector<char> buffer(1 << 20);
    // Cleared first so that an item whose read fails gives an empty string. The last byte is
    // forced to zero afterwards in case the text filled the whole buffer.
    buffer[0] = '\0';
    TVITEMA read = {};
    read.mask = TVIF_TEXT;
    read.hItem = item;
    read.pszText = buffer.data();
    read.cchTextMax = static_cast<int>(buffer.size());
    TreeView_GetItem(window, &read);
    buffer.back() = '\0';
    return buffer.data();
}

namespace {

std::vector<TreeItem> ReadSiblings(HWND window, HTREEITEM item)
{
    std::vector<TreeItem> items;
    for (; item != nullptr; item = TreeView_GetNextSibling(window, item))
        items.push_back({ItemText(window, item), ReadSiblings(window, TreeView_GetChild(window, item))});
    return items;
}

}  // namespace

std::vector<TreeItem> ReadTree(HWND window)
{
    return ReadSiblings(window, TreeView_GetRoot(window));
}

std::string TreeNotation(const std::vector<TreeItem>& items)
{
    std::string text;
    for (const TreeItem& item : items) {
        if (!text.empty()) text += ", ";
        text += item.text.empty() ? "''" : item.text;
        if (!item.children.empty()) text += " [" + TreeNotation(item.children) + "]";
    }
    return text;
}
