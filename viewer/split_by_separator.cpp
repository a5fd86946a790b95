#include "split_by_separator.h"

int SplitBySeparator(const std::string& text, const std::string&, std::vector<std::string>& pieces)
{
    pieces.assign(1, text);  // placeholder until the tree builder lands
    return 1;
}
