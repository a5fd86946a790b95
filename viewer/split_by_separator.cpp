/*
 * Splits text into pieces at a separator; SplitBySeparator is SplitBySeparatorAtMost with no
 * practical cap.
 */
#include "split_by_separator.h"

#include <limits>

int SplitBySeparatorAtMost(const std::string& text, const std::string& separator,
                           std::size_t maxPieces, std::vector<std::string>& pieces)
{
    pieces.clear();
    std::size_t position = 0;
    // An empty separator would match everywhere without moving on: the text stays whole.
    if (!separator.empty()) {
        // One slot stays free for the final piece: maxPieces 2 on "a::b::c" with "::" gives "a",
        // then "b::c".
        while (pieces.size() + 1 < maxPieces) {
            const std::size_t found = text.find(separator, position);
            if (found == std::string::npos) break;
            pieces.emplace_back(text, position, found - position);
            position = found + separator.size();
        }
    }
    // Always runs, so there is at least one piece, even for an empty text.
    pieces.emplace_back(text, position);
    return static_cast<int>(pieces.size());
}

int SplitBySeparator(const std::string& text, const std::string& separator,
                     std::vector<std::string>& pieces)
{
    return SplitBySeparatorAtMost(text, separator, std::numeric_limits<std::size_t>::max(),
                                  pieces);
}
