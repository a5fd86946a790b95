/*
 * Appends one tabbed tree line or an empty separator line, each ending in CR LF.
 */
#include "tree_text.h"

void AppendTreeLine(std::string& text, int depth, const char* itemText, std::size_t length)
{
    if (depth > 0)
        text.append(static_cast<std::size_t>(depth), '\t');
    text.append(itemText, length);
    text.append("\r\n");
}

void AppendTreeSeparator(std::string& text)
{
    text.append("\r\n");
}
