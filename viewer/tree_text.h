#pragma once
// Rendering of tree items as clipboard text (portable): one line per item, as many tabs as
// the item's depth, CR LF after every line, and an empty line between the runs' items at
// depth 0. The walk is iterative, so the depth of a tree never costs call stack.

#include <cstddef>
#include <string>
#include <vector>

// Appends max(depth, 0) tabs, the first `length` characters of `itemText` and CR LF.
void AppendTreeLine(std::string& text, int depth, const char* itemText, std::size_t length);

// Appends CR LF alone: the empty line after a depth-0 item that has a next sibling.
void AppendTreeSeparator(std::string& text);

// Renders the run of siblings that starts at `item` (an empty run when `item` is null), with
// all their descendants, depth first, each parent before its children. Returns the number
// of lines appended, separator lines included. The tree is reached through the callables:
//   appendItemLine(item, depth) appends the item's line to the text and asks the
//                               item's text when the walk reaches it;
//   firstChild(item)            the item's first child, or a null item;
//   nextSibling(item)           the item's next sibling, or a null item.
// They are called in the order a recursive walk would call them: line, first child, the child's
// subtree, next sibling. Ancestors wait on an explicit stack instead of the call stack.
template <typename Item, typename AppendItemLine, typename FirstChild, typename NextSibling>
int AppendTreeLines(std::string& text, Item item, int depth, AppendItemLine appendItemLine,
                    FirstChild firstChild, NextSibling nextSibling)
{
    int count = 0;
    std::vector<Item> ancestors;  // items whose next sibling follows their subtree
    for (;;) {
        while (item) {
            appendItemLine(item, depth);
            ++count;
            Item child = firstChild(item);
            if (child) {
                ancestors.push_back(item);
                item = child;
                ++depth;
                continue;
            }
            item = nextSibling(item);
            if (depth == 0 && item) {
                AppendTreeSeparator(text);
                ++count;
            }
        }
        if (ancestors.empty())
            return count;
        // The run at this depth has ended: go on with the next sibling of its parent.
        item = nextSibling(ancestors.back());
        ancestors.pop_back();
        --depth;
        if (depth == 0 && item) {
            AppendTreeSeparator(text);
            ++count;
        }
    }
}
