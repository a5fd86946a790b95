// Cutting entries into pieces: exact texts between separators, nothing trimmed or dropped.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "split_by_separator.h"

namespace {

using Pieces = std::vector<std::string>;

// One input text and the pieces it must give, in order.
struct SplitCase {
    std::string text;
    Pieces pieces;
};

TEST(SplitBySeparator, CutsAtEveryColonBlankAndKeepsEmptyPieces)
{
    const std::vector<SplitCase> cases = {
        {"", {""}},
        {"KERNEL32.dll", {"KERNEL32.dll"}},
        {"KERNEL32.dll: ExitProcess", {"KERNEL32.dll", "ExitProcess"}},
        {"USER32.dll: #16", {"USER32.dll", "#16"}},
        {"A: ", {"A", ""}},
        {": f", {"", "f"}},
        {": ", {"", ""}},
        {"a: : b", {"a", "", "b"}},
        {"A: b: c", {"A", "b", "c"}},
        {"a::b", {"a::b"}},              // no blank after the colons
        {"a:  b", {"a", " b"}},          // only one blank belongs to the separator
        {"a :b", {"a :b"}},
        {"a: : : ", {"a", "", "", ""}},
        {"x:", {"x:"}},
        {std::string("a\0: b", 5), {std::string("a\0", 2), "b"}},
    };
    // Starts with a stale piece and keeps the vector across cases, so each call must replace the
    // contents, not append.
    Pieces pieces = {"left over"};
    for (const SplitCase& c : cases) {
        // The returned count must match the number of pieces stored.
        EXPECT_EQ(SplitBySeparator(c.text, ": ", pieces), static_cast<int>(c.pieces.size()))
            << "'" << c.text << "'";
        EXPECT_EQ(pieces, c.pieces) << "'" << c.text << "'";
    }
}

// After a match the search resumes past it: in "aXaXa" the match at 1 consumes up to 3, so the
// overlapping one at 3 is skipped; "----" matches at 0 and 2, giving three empty pieces.
TEST(SplitBySeparator, OverlappingCandidatesAreTakenLeftmostFirst)
{
    Pieces pieces;
    EXPECT_EQ(SplitBySeparator("aXaXa", "XaX", pieces), 2);
    EXPECT_EQ(pieces, (Pieces{"a", "a"}));
    EXPECT_EQ(SplitBySeparator("----", "--", pieces), 3);
    EXPECT_EQ(pieces, (Pieces{"", "", ""}));
}

TEST(SplitBySeparatorAtMost, JoinsThePiecesPastTheBoundInTheLastOne)
{
    Pieces pieces;
    EXPECT_EQ(SplitBySeparatorAtMost("a: b: c: d", ": ", 2, pieces), 2);
    EXPECT_EQ(pieces, (Pieces{"a", "b: c: d"}));
    EXPECT_EQ(SplitBySeparatorAtMost("a: b: c: d", ": ", 4, pieces), 4);
    EXPECT_EQ(pieces, (Pieces{"a", "b", "c", "d"}));
    EXPECT_EQ(SplitBySeparatorAtMost("a: b: c: d", ": ", 9, pieces), 4);
    EXPECT_EQ(pieces, (Pieces{"a", "b", "c", "d"}));
    // Once the bound is reached the rest stays raw, separators included, so the last piece is ":
    // ".
    EXPECT_EQ(SplitBySeparatorAtMost("a: b: : ", ": ", 3, pieces), 3);
    EXPECT_EQ(pieces, (Pieces{"a", "b", ": "}));
    EXPECT_EQ(SplitBySeparatorAtMost("a: b", ": ", 1, pieces), 1);
    EXPECT_EQ(pieces, (Pieces{"a: b"}));
    // A bound of zero still yields the whole text as one piece.
    EXPECT_EQ(SplitBySeparatorAtMost("a: b", ": ", 0, pieces), 1);  // always one piece
    EXPECT_EQ(pieces, (Pieces{"a: b"}));
}

TEST(SplitBySeparator, HundredThousandPiecesInOnePass)
{
    std::string text;
    // Each piece is one digit and each separator two characters, so the text is 299,998 characters
    // long.
    for (int i = 0; i < 100000; ++i) text += (i ? ": " : "") + std::to_string(i % 10);
    Pieces pieces;
    EXPECT_EQ(SplitBySeparator(text, ": ", pieces), 100000);
    EXPECT_EQ(pieces.front(), "0");
    EXPECT_EQ(pieces.back(), "9");

    EXPECT_EQ(SplitBySeparatorAtMost(text, ": ", 64, pieces), 64);
    // Piece 62 is 62 % 10, that is "2".
    EXPECT_EQ(pieces[62], "2");
    // The first 63 pieces each used three characters, a digit and ": ", so the last piece holds
    // all the rest.
    EXPECT_EQ(pieces[63].size(), text.size() - 63 * 3);
    // The joined tail starts at piece 63, whose digit is 63 % 10, that is "3".
    EXPECT_EQ(pieces[63].substr(0, 4), "3: 4");
}

// An empty separator would be found at the same place again and again: it cuts nothing.
TEST(SplitBySeparatorAtMost, EmptySeparatorKeepsTheTextWhole)
{
    // The stale piece shows that even this case replaces the vector's contents.
    Pieces pieces = {"left over"};
    EXPECT_EQ(SplitBySeparatorAtMost("A: b", "", 3, pieces), 1);
    EXPECT_EQ(pieces, (Pieces{"A: b"}));
    EXPECT_EQ(SplitBySeparatorAtMost("", "", 3, pieces), 1);
    EXPECT_EQ(pieces, (Pieces{""}));
}

}  // namespace
