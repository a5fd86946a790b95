// The clipboard text's format and the tree walk, on an in-memory tree.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "tree_text.h"
#include "worked_example.h"

namespace {

struct Node {
    std::string text;
    std::vector<Node> children;
};

// Items are pointers into a vector of sibling nodes; null ends a run.
struct Walk {
    const Node* item;
    const std::vector<Node>* siblings;
    explicit operator bool() const { return item != nullptr; }
};

Walk First(const std::vector<Node>& run)
{
    return {run.empty() ? nullptr : &run.front(), &run};
}

int Render(std::string& text, const std::vector<Node>& run, int depth)
{
    return AppendTreeLines(
        text, First(run), depth,
        [&](Walk w, int d) { AppendTreeLine(text, d, w.item->text.c_str(), w.item->text.size()); },
        [](Walk w) { return First(w.item->children); },
        [](Walk w) {
            const Node* next = w.item + 1;
            bool last = next == w.siblings->data() + w.siblings->size();
            return Walk{last ? nullptr : next, w.siblings};
        });
}

TEST(TreeText, WorkedExampleIsTenLinesOf119Bytes)
{
    std::vector<Node> tree = {
        {"C:\\a.exe",
         {{"KERNEL32.dll", {{"ExitProcess", {}}, {"Sleep", {}}}},
          {"USER32.dll", {{"MessageBoxA", {}}}}}},
        {"C:\\b.dll", {{"ADVAPI32.dll", {{"RegCloseKey", {}}}}}},
    };
    std::string text;
    EXPECT_EQ(Render(text, tree, 0), 10);
    EXPECT_EQ(text, WorkedExampleText);
    EXPECT_EQ(text.size(), 119u);
}

struct ShapeCase {
    const char* name;
    std::vector<Node> tree;
    int depth;
    const char* text;
    int lines;
};

TEST(TreeText, Shapes)
{
    const ShapeCase cases[] = {
        {"empty run", {}, 0, "", 0},
        {"one item", {{"only", {}}}, 0, "only\r\n", 1},
        {"two items", {{"a", {}}, {"b", {}}}, 0, "a\r\n\r\nb\r\n", 3},
        {"three items, separators only between", {{"a", {}}, {"b", {}}, {"c", {}}}, 0,
         "a\r\n\r\nb\r\n\r\nc\r\n", 5},
        {"no empty line below the top level", {{"f", {{"m", {}}, {"n", {{"x", {}}}}, {"o", {}}}}},
         0, "f\r\n\tm\r\n\tn\r\n\t\tx\r\n\to\r\n", 5},
        {"separator after the whole subtree",
         {{"f", {{"m", {{"x", {}}}}}}, {"g", {{"n", {}}}}}, 0,
         "f\r\n\tm\r\n\t\tx\r\n\r\ng\r\n\tn\r\n", 6},
        {"a run below the top level has no separators", {{"a", {}}, {"b", {{"c", {}}}}}, 2,
         "\t\ta\r\n\t\tb\r\n\t\t\tc\r\n", 3},
        {"separators where a deeper run reaches depth 0",
         {{"p", {{"a", {}}, {"b", {}}}}}, -1, "p\r\na\r\n\r\nb\r\n", 4},
        {"empty item texts still make lines", {{"", {{"", {}}}}, {"", {}}}, 0,
         "\r\n\t\r\n\r\n\r\n", 4},
    };
    for (const ShapeCase& c : cases) {
        std::string text = "kept";
        EXPECT_EQ(Render(text, c.tree, c.depth), c.lines) << c.name;
        EXPECT_EQ(text, std::string("kept") + c.text) << c.name;  // only appended to
    }
}

TEST(TreeText, LineTakesExactlyTheGivenLength)
{
    std::string text;
    AppendTreeLine(text, 3, "abcdef", 4);
    EXPECT_EQ(text, "\t\t\tabcd\r\n");
    AppendTreeLine(text, 0, "", 0);
    EXPECT_EQ(text, "\t\t\tabcd\r\n\r\n");
}

// A chain of a million levels: the walk keeps ancestors on the heap, so it neither
// overflows the call stack nor changes the order or the count. Items are numbers; the
// line callback notes the depth instead of writing a quadratic number of tabs.
TEST(TreeText, MillionLevelChainNeedsNoCallStack)
{
    const long levels = 1000000;
    std::string text;
    long seen = 0;
    bool depthsInOrder = true;
    int count = AppendTreeLines(
        text, 1L, 0,
        [&](long item, int depth) {
            depthsInOrder = depthsInOrder && depth == item - 1;
            ++seen;
        },
        [&](long item) { return item < levels ? item + 1 : 0L; },
        [](long) { return 0L; });
    EXPECT_EQ(count, levels);
    EXPECT_EQ(seen, levels);
    EXPECT_TRUE(depthsInOrder);
    EXPECT_EQ(text, "");
}

// Deep and wide: two top-level chains of 100,000 levels each, the second chain's items also
// having a sibling at every level. Checks the order of the calls against a recursive model.
TEST(TreeText, DeepChainsKeepTheRecursiveOrder)
{
    const int levels = 100000;
    // Item encoding: chain * 10,000,000 + level * 2 + side (side 1: a leaf sibling).
    auto chainOf = [](long item) { return item / 10000000; };
    auto levelOf = [](long item) { return (item % 10000000) / 2; };
    auto sideOf = [](long item) { return item % 2; };
    auto make = [](long chain, long level, long side) { return chain * 10000000 + level * 2 + side; };

    std::vector<long> order;
    std::string text;
    int count = AppendTreeLines(
        text, make(1, 0, 0), 0,
        [&](long item, int) { order.push_back(item); },
        [&](long item) {
            if (sideOf(item) == 1 || levelOf(item) + 1 >= levels) return 0L;
            return make(chainOf(item), levelOf(item) + 1, 0);
        },
        [&](long item) {
            if (levelOf(item) == 0 && sideOf(item) == 0 && chainOf(item) == 1) return make(2, 0, 0);
            if (chainOf(item) == 2 && levelOf(item) > 0 && sideOf(item) == 0)
                return make(2, levelOf(item), 1);
            return 0L;
        });
    // Chain 1 top-down, one separator, chain 2 top-down, then the leaf siblings bottom-up.
    ASSERT_EQ(order.size(), static_cast<size_t>(2 * levels + levels - 1));
    EXPECT_EQ(count, static_cast<int>(order.size()) + 1);
    for (int level = 0; level < levels; ++level) {
        ASSERT_EQ(order[level], make(1, level, 0));
        ASSERT_EQ(order[levels + level], make(2, level, 0));
    }
    for (int i = 0; i < levels - 1; ++i) ASSERT_EQ(order[2 * levels + i], make(2, levels - 1 - i, 1));
    EXPECT_EQ(text, "\r\n");
}

}  // namespace
