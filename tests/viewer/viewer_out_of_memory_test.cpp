// Running out of memory while a drop is handled: the window procedure returns normally, every
// dropped file is listed in full or shown as unreadable (never a half-built branch), the drop
// is released, and the next drop is listed in full.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <new>
#include <string>
#include <vector>

#include "failing_allocator.h"
#include "import_tree.h"
#include "pe_builder.h"
#include "test_support.h"
#include "viewer_test_support.h"
#include "viewer_window.h"


namespace {

constexpr std::size_t LargeAllocation = 1024 * 1024;

// One window for the whole program, made as RunViewer makes it.
HWND Viewer()
{
    static const HWND window = CreateViewerWindow(GetModuleHandleA(nullptr));
    return window;
}

std::string CouldNotRead(const std::string& path)
{
    return "Could not read " + path;
}

TEST(ViewerOutOfMemory, FileWhoseListCannotBeBuiltIsShownAsUnreadable)
{
    const HWND window = Viewer();
    ASSERT_NE(window, nullptr);
    // One function name of 2 MiB: its entry is the one allocation that fails.
    const std::string huge = ScratchPath("huge.dll");
    WriteBytes(huge, BuildPe32({{"A.dll", {ByName(std::string(2 * LargeAllocation, 'n'))}}}).bytes);
    const std::string small = ScratchPath("small.dll");
    WriteBytes(small, BuildPe32({{"B.dll", {ByName("f")}}}).bytes);

    FailAllocationsOfAtLeast(LargeAllocation);
    const LRESULT result = SendMessageA(window, WM_DROPFILES,
                                        reinterpret_cast<WPARAM>(MakeDrop({huge, small})), 0);
    StopFailingAllocations();
    EXPECT_EQ(result, 0);
    EXPECT_EQ(TreeNotation(ReadTree(window)), CouldNotRead(huge) + ", " + small + " [B.dll [f]]");
}

// A dropped file and the top-level item it gets when memory does not run out.
struct DroppedFile {
    std::string path;
    std::string listed;  // TreeNotation of its item with everything below it
};

std::vector<std::string> Paths(const std::vector<DroppedFile>& files)
{
    std::vector<std::string> paths;
    for (const DroppedFile& file : files) paths.push_back(file.path);
    return paths;
}

std::string FullTree(const std::vector<DroppedFile>& files)
{
    std::string tree;
    for (const DroppedFile& file : files) tree += (tree.empty() ? "" : ", ") + file.listed;
    return tree;
}

// How the N-th allocation of the drop is refused.
struct RefusalRule {
    const char* name;
    void (*refuse)(long number);
};

const RefusalRule RefusalRules[] = {
    // One allocation fails, the others succeed: each point of failure on its own.
    {"only allocation N refused", [](long number) { FailOnlyAllocation(number); }},
    // Memory runs out for good: what follows the first failure must do without the heap
    // too (the text of an unreadable file, the names that could not be kept).
    {"allocation N and every later one refused",
     [](long number) { FailAllocationsAfter(number - 1); }},
};

// Under `rule`, refuses each allocation made while a drop of `files` is handled in turn:
// allocation 1, then allocation 2, and so on, until a drop is handled without any refusal.
// After each, a drop of `next` with memory as usual must be listed in full. The window
// procedure is called directly, so that an exception leaving it is caught and reported here
// instead of ending the test program (as it ends the viewer).
void SweepDrop(HWND window, const RefusalRule& rule, const std::vector<DroppedFile>& files,
               const std::vector<DroppedFile>& next)
{
    const std::vector<std::string> names = Paths(files);
    const std::vector<std::string> nextNames = Paths(next);
    // Per refused allocation, each file in drop order: 'F' when it showed as without a
    // refusal (in full, or as unreadable when it always is), 'U' when it showed as
    // unreadable instead.
    std::map<std::string, long> outcomes;
    std::vector<long> failingPoints;  // refused allocations after which a check failed
    for (long number = 1;; ++number) {
        ASSERT_LT(number, 100000) << "the drop never completed without a refusal";
        const HDROP drop = MakeDrop(names);
        ASSERT_NE(drop, nullptr);
        ASSERT_NE(GlobalFlags(drop), UINT(GMEM_INVALID_HANDLE));

        bool escaped = false;
        LRESULT result = -1;
        rule.refuse(number);
        try {
            result = ViewerWindowProc(window, WM_DROPFILES, reinterpret_cast<WPARAM>(drop), 0);
        } catch (...) {
            escaped = true;
        }
        const bool refused = AllocationWasRefused();
        StopFailingAllocations();
        // Read at once: nothing since has allocated global memory that could reuse the handle.
        const UINT dropFlags = GlobalFlags(drop);

        std::vector<std::string> problems;
        auto check = [&](bool holds, const std::string& what) {
            if (!holds) problems.push_back(what);
        };
        check(!escaped, "an exception left the window procedure");
        check(result == 0, "the window procedure returned " + std::to_string(result));
        check(dropFlags == GMEM_INVALID_HANDLE, "the drop was not released");
        check(DroppedFiles.size() <= names.size() &&
                  std::equal(DroppedFiles.begin(), DroppedFiles.end(), names.begin()),
              "DroppedFiles is not the first names of the drop");
        const std::vector<TreeItem> tree = ReadTree(window);
        check(tree.size() == files.size(), "the tree is " + TreeNotation(tree));
        std::string outcome;
        for (std::size_t i = 0; i < tree.size() && i < files.size(); ++i) {
            const std::string item = TreeNotation({tree[i]});
            const bool asWithout = item == files[i].listed;
            outcome += asWithout ? 'F' : 'U';
            check(asWithout || item == CouldNotRead(files[i].path),
                  "file " + std::to_string(i) + " shows as " + item);
        }
        if (!refused) {
            check(DroppedFiles == names, "without a refusal, DroppedFiles lacks names");
            check(outcome == std::string(files.size(), 'F'),
                  "without a refusal, the tree is " + TreeNotation(tree));
        } else {
            ++outcomes[outcome];
            const LRESULT nextResult = SendMessageA(
                window, WM_DROPFILES, reinterpret_cast<WPARAM>(MakeDrop(nextNames)), 0);
            check(nextResult == 0, "the next drop returned " + std::to_string(nextResult));
            check(DroppedFiles == nextNames, "the next drop's DroppedFiles is wrong");
            const std::string nextTree = TreeNotation(ReadTree(window));
            check(nextTree == FullTree(next), "after it, the next drop's tree is " + nextTree);
        }

        if (!problems.empty()) {
            failingPoints.push_back(number);
            if (failingPoints.size() <= 3) {  // in detail; the others by number below
                std::string all;
                for (const std::string& problem : problems) all += "\n  " + problem;
                ADD_FAILURE() << rule.name << ", N = " << number
                              << (refused ? "" : " (none was refused)") << ":" << all;
            }
        }
        if (!refused) {
            std::printf("%s: %ld allocations in the drop; the files, in drop order, shown as "
                        "without a refusal (F) or as unreadable (U):\n",
                        rule.name, number - 1);
            for (const auto& [pattern, count] : outcomes)
                std::printf("  %s: %ld times\n", pattern.c_str(), count);
            break;
        }
    }
    std::string numbers;
    for (long number : failingPoints) numbers += " " + std::to_string(number);
    EXPECT_TRUE(failingPoints.empty())
        << rule.name << ": " << failingPoints.size() << " values of N failed a check:" << numbers;
    // The sweep reached the building of the tree, not only the reader: some refusal showed
    // a readable file as unreadable.
    EXPECT_GT(outcomes.size(), 1u) << rule.name;
}

TEST(ViewerOutOfMemory, EachAllocationOfADropRefusedInTurn)
{
    const HWND window = Viewer();
    ASSERT_NE(window, nullptr);
    // Names longer than a string keeps in place (15 characters), so that the paths, the cut
    // pieces and the remembered texts each need heap memory, and a three-level entry.
    const std::string wide = ScratchPath("oom-long-names.dll");
    WriteBytes(wide, BuildPe32({{"LONGMODULENAME01.dll",
                                 {ByName("FunctionWithALongName"),
                                  ByName("OuterPieceLongName: InnerFunctionLongName"),
                                  ByName("OuterPieceLongName: SecondInnerLongName")}},
                                {"LONGMODULENAME02.dll", {ByName("AnotherLongFunction")}}})
                         .bytes);
    const std::string good = WriteGoodImage(ScratchPath("oom-good.exe"));
    const std::string text = ScratchPath("oom-notes.txt");
    WriteBytes(text, std::vector<unsigned char>{'M', 'Z', ' ', 'o', 'n', 'l', 'y'});
    const std::string none = ScratchPath("oom-no-imports.dll");
    WriteBytes(none, BuildPe32({}).bytes);

    const std::vector<DroppedFile> files = {
        {wide, wide + " [LONGMODULENAME01.dll [FunctionWithALongName, OuterPieceLongName "
                      "[InnerFunctionLongName, SecondInnerLongName]], "
                      "LONGMODULENAME02.dll [AnotherLongFunction]]"},
        {text, CouldNotRead(text)},
        {good, good + " [KERNEL32.dll [ExitProcess, Sleep], USER32.dll [#16]]"},
        {none, none},
    };
    // The drop after each failing one: the same files the other way round, so that a tree
    // left over from the failing drop cannot pass for it.
    const std::vector<DroppedFile> next(files.rbegin(), files.rend());

    ASSERT_EQ(SendMessageA(window, WM_DROPFILES,
                           reinterpret_cast<WPARAM>(MakeDrop(Paths(files))), 0),
              0);
    ASSERT_EQ(TreeNotation(ReadTree(window)), FullTree(files));
    for (const RefusalRule& rule : RefusalRules) SweepDrop(window, rule, files, next);
}

// A drop keeps at most 259 characters of a name, and the text of such a path is built
// without the heap. A longer path (set by a caller of RefreshImportTree) needs the heap for
// its text; without any memory the item shows as much of the path as fits a drop's.
TEST(ViewerOutOfMemory, LongerPathWithoutAnyMemoryShowsItsFirst259Characters)
{
    const HWND window = Viewer();
    ASSERT_NE(window, nullptr);
    const std::string path = "C:\\missing\\" + std::string(300, 'p');
    DroppedFiles = {path};
    RefreshImportTree(window);
    EXPECT_EQ(TreeNotation(ReadTree(window)), CouldNotRead(path));

    FailAllocationsAfter(0);
    RefreshImportTree(window);
    const bool refused = AllocationWasRefused();
    StopFailingAllocations();
    EXPECT_TRUE(refused);
    EXPECT_EQ(TreeNotation(ReadTree(window)), CouldNotRead(path.substr(0, MAX_PATH - 1)));
    DroppedFiles.clear();
}

// The control refusing a file's item (TVM_INSERTITEMA answers with a null item) and memory
// running out as that file's branch is built: a null item handed to TVM_DELETEITEM would
// delete the whole tree, so the files listed before it must stay.
WNDPROC procedureBehindRefusal = nullptr;
std::string refusedItemText;

LRESULT CALLBACK RefuseOneFileItem(HWND window, UINT message, WPARAM wParam, LPARAM lParam)
{
    if (message == TVM_INSERTITEMA) {
        const auto* insert = reinterpret_cast<const TVINSERTSTRUCTA*>(lParam);
        if (insert->hParent == TVI_ROOT && insert->item.pszText != nullptr &&
            refusedItemText == insert->item.pszText) {
            FailAllocationsAfter(0);  // the branch below the refused item finds no memory
            return 0;
        }
    }
    return CallWindowProcA(procedureBehindRefusal, window, message, wParam, lParam);
}

TEST(ViewerOutOfMemory, RefusedFileItemLeavesTheItemsBeforeIt)
{
    const HWND window = Viewer();
    ASSERT_NE(window, nullptr);
    const std::string kept = ScratchPath("kept.dll");
    WriteBytes(kept, BuildPe32({{"B.dll", {ByName("f")}}}).bytes);
    const std::string refused = ScratchPath("refused.dll");
    WriteBytes(refused, BuildPe32({{"C.dll", {ByName("g"), ByName("h")}}}).bytes);
    DroppedFiles.clear();
    RefreshImportTree(window);
    ImportList list;
    InsertFileItem(window, kept, list);

    refusedItemText = refused;
    procedureBehindRefusal = reinterpret_cast<WNDPROC>(SetWindowLongPtrA(
        window, GWLP_WNDPROC, reinterpret_cast<LONG_PTR>(&RefuseOneFileItem)));
    InsertFileItem(window, refused, list);
    const bool memoryRefused = AllocationWasRefused();
    StopFailingAllocations();
    SetWindowLongPtrA(window, GWLP_WNDPROC, reinterpret_cast<LONG_PTR>(procedureBehindRefusal));
    EXPECT_TRUE(memoryRefused);
    EXPECT_EQ(TreeNotation(ReadTree(window)), kept + " [B.dll [f]], " + CouldNotRead(refused));
}

}  // namespace
