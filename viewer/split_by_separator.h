// Cutting import entries into the pieces that become tree levels (portable).
#pragma once

#include <cstddef>
#include <string>
#include <vector>

// Cuts `text` at every occurrence of `separator` (never empty); returns the number of pieces.
// Every piece is the exact text between two separators or a separator and an end of `text`:
// nothing is trimmed or dropped, so the empty text gives one empty piece.
int SplitBySeparator(const std::string& text, const std::string& separator,
                     std::vector<std::string>& pieces);

// As SplitBySeparator, but makes at most `maxPieces` pieces (at least 1): the last one then
// holds the rest of `text`, separators included. Linear in the length of `text`.
int SplitBySeparatorAtMost(const std::string& text, const std::string& separator,
                           std::size_t maxPieces, std::vector<std::string>& pieces);
