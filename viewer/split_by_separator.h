#pragma once

#include <string>
#include <vector>

// Cuts `text` at every occurrence of `separator` (never empty); returns the number of pieces.
int SplitBySeparator(const std::string& text, const std::string& separator,
                     std::vector<std::string>& pieces);
