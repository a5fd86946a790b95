// The viewer's window on the real tree-view control: its attributes, its messages, drops as
// the shell delivers them, and the tree that the builder makes of import entries.
#include <gtest/gtest.h>

#include <windows.h>
#include <commctrl.h>

#include <functional>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "clipboard_calls.h"
#include "clipboard_export.h"
#include "clipboard_test_support.h"
#include "import_list.h"
#include "import_tree.h"
#include "pe_builder.h"
#include "split_by_separator.h"
#include "test_support.h"
#include "viewer_test_support.h"
#include "viewer_window.h"

namespace {

// One window for the whole program, made as RunViewer makes it.
HWND Viewer()
{
    // A function-local static, so the window is created on the first call and every test in the
    // program shares it; the tree and DroppedFiles one test leaves are what the next one starts
    // from, unless it clears them.
    static const HWND window = CreateViewerWindow(GetModuleHandleA(nullptr));
    return window;
}

LRESULT Drop(const std::vector<std::string>& names)
{
    // The window procedure releases the handle MakeDrop allocates, and its answer is returned so
    // tests can expect 0.
    return SendMessageA(Viewer(), WM_DROPFILES, reinterpret_cast<WPARAM>(MakeDrop(names)), 0);
}

std::string Tree()
{
    // The notation gives an item's text, then its children in brackets, with siblings separated by
    // ", " and an empty text as ''; for example "x [A [f]], y".
    return TreeNotation(ReadTree(Viewer()));
}

std::string ItemList(const std::string& path, const std::string& items)
{
    // An item without children is its text alone: ItemList("x", "") gives "x" and ItemList("x",
    // "A") gives "x [A]". This matches a file without imports, which shows bare.
    return items.empty() ? path : path + " [" + items + "]";
}

// This is what WriteGoodImage's image lists below its file item, with an import by ordinal 16
// shown as "#16".
const std::string GoodTree = "KERNEL32.dll [ExitProcess, Sleep], USER32.dll [#16]";

std::string NoImportsImage()
{
    const std::string path = ScratchPath("noimports.dll");
    // A PE image with no import modules is read without error, so its file item shows with no
    // children rather than as unreadable.
    WriteBytes(path, BuildPe32({}).bytes);
    return path;
}

std::string TextFile()
{
    const std::string path = ScratchPath("notes.txt");
    // The text starts with "MZ" but holds nothing after it, so the reader refuses it and its item
    // reads "Could not read" followed by the path.
    const std::string text = "MZ but nothing else";
    WriteBytes(path, std::vector<unsigned char>(text.begin(), text.end()));
    return path;
}

std::string CouldNotRead(const std::string& path)
{
    return "Could not read " + path;
}

void ClearTree()
{
    // Only the control is emptied; DroppedFiles keeps whatever the last drop left.
    TreeView_DeleteAllItems(Viewer());
}

// ---------------------------------------------------------------------------------------
// The window

TEST(ViewerWindow, IsATopLevelTreeViewWithTheViewersAttributes)
{
    const HWND window = Viewer();
    ASSERT_NE(window, nullptr);
    char text[64] = "";
    GetClassNameA(window, text, sizeof text);
    EXPECT_STREQ(text, "SysTreeView32");
    GetWindowTextA(window, text, sizeof text);
    EXPECT_STREQ(text, "ZelvoraGui");
    // The system may add WS_CLIPSIBLINGS to a top-level window; nothing else is there.
    const DWORD style = static_cast<DWORD>(GetWindowLongPtrA(window, GWL_STYLE));
    EXPECT_EQ(style & ~DWORD(WS_CLIPSIBLINGS), 0x10CF0027u);
    // Label editing is checked on its own, so a failure names this style bit directly.
    EXPECT_EQ(style & TVS_EDITLABELS, 0u);
    EXPECT_TRUE(GetWindowLongPtrA(window, GWL_EXSTYLE) & WS_EX_ACCEPTFILES);
    RECT frame = {};
    GetWindowRect(window, &frame);
    EXPECT_EQ(frame.right - frame.left, 640);
    EXPECT_EQ(frame.bottom - frame.top, 480);
    EXPECT_TRUE(IsWindowVisible(window));
    EXPECT_EQ(GetAncestor(window, GA_PARENT), GetDesktopWindow());
    EXPECT_EQ(GetMenu(window), nullptr);
    // The control is subclassed: its procedure is ViewerWindowProc, and PreviousWindowProc keeps
    // the control's own procedure for the messages passed on. If the two were equal, passing a
    // message on would call the viewer again.
    EXPECT_EQ(reinterpret_cast<WNDPROC>(GetWindowLongPtrA(window, GWLP_WNDPROC)),
              &ViewerWindowProc);
    EXPECT_NE(PreviousWindowProc, nullptr);
    EXPECT_NE(PreviousWindowProc, &ViewerWindowProc);
}

TEST(ViewerWindow, StartsWithAnEmptyTreeAndNoFiles)
{
    ASSERT_NE(Viewer(), nullptr);
    // This holds only while the test runs before any test in this program has dropped files on the
    // shared window.
    EXPECT_EQ(SendMessageA(Viewer(), TVM_GETCOUNT, 0, 0), 0);
    EXPECT_TRUE(DroppedFiles.empty());
}

TEST(ViewerWindow, CloseRequestPostsQuitWithZeroAndKeepsTheWindow)
{
    MSG message = {};
    // Any WM_QUIT left in the queue is drained first, so the one found below can only come from
    // this WM_CLOSE.
    while (PeekMessageA(&message, nullptr, WM_QUIT, WM_QUIT, PM_REMOVE)) {}
    EXPECT_EQ(SendMessageA(Viewer(), WM_CLOSE, 0, 0), 0);
    // The window survives the close request, which keeps the shared window usable by the tests
    // that follow.
    EXPECT_TRUE(IsWindow(Viewer()));
    ASSERT_TRUE(PeekMessageA(&message, nullptr, WM_QUIT, WM_QUIT, PM_REMOVE));
    EXPECT_EQ(message.wParam, 0u);
}

TEST(ViewerWindow, CharactersAreConsumedBeforeTheTreeViewSearchesByThem)
{
    const std::string path = WriteGoodImage(ScratchPath("typed.exe"));
    ASSERT_EQ(Drop({path}), 0);
    const HWND window = Viewer();
    // Nothing is selected beforehand, so any selection found afterwards could only come from the
    // character.
    TreeView_SelectItem(window, nullptr);
    // The root item's text is the path, so this is the character the tree view's search by typing
    // would match.
    const WPARAM letter = static_cast<unsigned char>(path[0]);  // the item's first letter
    // The low word is a repeat count of 1, and bits 16 to 23 carry a scan code.
    const LPARAM keyData = 1 | (0x2C << 16);
    EXPECT_EQ(SendMessageA(window, WM_CHAR, letter, keyData), 0);
    EXPECT_EQ(TreeView_GetSelection(window), nullptr);
    // The same character handed to the tree view itself selects the item.
    CallWindowProcA(PreviousWindowProc, window, WM_CHAR, letter, keyData);
    EXPECT_EQ(TreeView_GetSelection(window), TreeView_GetRoot(window));
}

HHOOK refusingHook = nullptr;

LRESULT CALLBACK RefuseWindows(int code, WPARAM wParam, LPARAM lParam)
{
    // Every other hook code is passed on unchanged.
    if (code == HCBT_CREATEWND) return 1;  // CreateWindowEx then fails
    return CallNextHookEx(refusingHook, code, wParam, lParam);
}

TEST(ViewerStart, WithoutAWindowReturnsNonZeroAndDoesNotEnterTheLoop)
{
    // The hook is bound to this thread, so only windows created here are refused.
    refusingHook = SetWindowsHookExA(WH_CBT, RefuseWindows, nullptr, GetCurrentThreadId());
    ASSERT_NE(refusingHook, nullptr);
    // A loop entered by mistake would take this message and return its 0.
    PostQuitMessage(0);
    // Creation fails, so the saved procedure must stay as it was.
    const WNDPROC before = PreviousWindowProc;
    EXPECT_EQ(CreateViewerWindow(GetModuleHandleA(nullptr)), nullptr);
    // RunViewer gets a failed window creation and must return before its message loop; the quit
    // message posted above is then still queued, which is checked at the end.
    const int result = RunViewer(GetModuleHandleA(nullptr), nullptr, const_cast<char*>("x.exe"), 1);
    // The hook is removed right after the last creation attempt, so later tests can create windows
    // again.
    UnhookWindowsHookEx(refusingHook);
    EXPECT_NE(result, 0);
    EXPECT_EQ(PreviousWindowProc, before);
    MSG message = {};
    EXPECT_TRUE(PeekMessageA(&message, nullptr, WM_QUIT, WM_QUIT, PM_REMOVE));
}

// ---------------------------------------------------------------------------------------
// Drops

TEST(ViewerDrop, FileGetsItsModulesAndTheirFunctions)
{
    const std::string path = WriteGoodImage(ScratchPath("good.exe"));
    EXPECT_EQ(Drop({path}), 0);
    EXPECT_EQ(DroppedFiles, std::vector<std::string>{path});
    EXPECT_EQ(Tree(), ItemList(path, GoodTree));
}

TEST(ViewerDrop, WideNamesAreReadAsAnsi)
{
    const std::string path = WriteGoodImage(ScratchPath("wide.exe"));
    const std::string missing = ScratchPath("wide-missing.dll");
    // The drop block is UTF-16 with fWide set. The names are ASCII, so reading them as ANSI must
    // give the same paths, and the missing one shows as unreadable.
    const HDROP drop = MakeDrop({path, missing}, true);
    SendMessageA(Viewer(), WM_DROPFILES, reinterpret_cast<WPARAM>(drop), 0);
    EXPECT_EQ(DroppedFiles, (std::vector<std::string>{path, missing}));
    EXPECT_EQ(Tree(), ItemList(path, GoodTree) + ", " + CouldNotRead(missing));
}

TEST(ViewerDrop, RejectedPathsShowAsCouldNotReadAndTheOthersFollowInDropOrder)
{
    const std::string good = WriteGoodImage(ScratchPath("first.exe"));
    const std::string none = NoImportsImage();
    const std::string text = TextFile();
    const std::string missing = ScratchPath("missing.dll");
    const std::string folder = ScratchDirectory();
    // The drop holds a text file, a good image, a nonexistent path, an image without imports, a
    // folder and the good image again. Each name gets its own top-level item in drop order, a
    // repeat included, and DroppedFiles keeps the rejected names as well.
    const std::vector<std::string> names = {text, good, missing, none, folder, good};
    Drop(names);
    EXPECT_EQ(DroppedFiles, names);
    EXPECT_EQ(Tree(), CouldNotRead(text) + ", " + ItemList(good, GoodTree) + ", " +
                          CouldNotRead(missing) + ", " + none + ", " + CouldNotRead(folder) +
                          ", " + ItemList(good, GoodTree));
}

TEST(ViewerDrop, NextDropReplacesTheFilesAndTheTree)
{
    const std::string a = WriteGoodImage(ScratchPath("a.exe"));
    const std::string b = NoImportsImage();
    const std::string c = WriteGoodImage(ScratchPath("c.exe"));
    Drop({a, b});
    ASSERT_EQ(DroppedFiles.size(), 2u);
    // A second drop replaces the first one's names and items; nothing is appended.
    Drop({c});
    EXPECT_EQ(DroppedFiles, std::vector<std::string>{c});
    EXPECT_EQ(Tree(), ItemList(c, GoodTree));
}

TEST(ViewerDrop, DropThatReportsNoFileEmptiesTheTree)
{
    Drop({WriteGoodImage(ScratchPath("before-empty.exe"))});
    ASSERT_EQ(DroppedFiles.size(), 1u);
    // The shell names at least one file; a handle without names reports a count of 0.
    EXPECT_EQ(SendMessageA(Viewer(), WM_DROPFILES, 0, 0), 0);
    EXPECT_TRUE(DroppedFiles.empty());
    EXPECT_EQ(SendMessageA(Viewer(), TVM_GETCOUNT, 0, 0), 0);
}

TEST(ViewerDrop, PathOf300CharactersIsKeptAsItsFirst259)
{
    std::string path = ScratchDirectory() + "\\";
    // The path is padded with 'p' to exactly 300 characters; a directory of 40 characters gets 260
    // of them. This needs a scratch directory shorter than 300.
    path += std::string(300 - path.size(), 'p');
    ASSERT_EQ(path.size(), 300u);
    Drop({path, WriteGoodImage(ScratchPath("after-long.exe"))});
    ASSERT_EQ(DroppedFiles.size(), 2u);
    // The drop keeps 259 characters, MAX_PATH less one for the terminator. The cut path names no
    // file, so it shows as unreadable with no children, and the next file still follows it.
    EXPECT_EQ(DroppedFiles[0], path.substr(0, 259));
    const std::vector<TreeItem> tree = ReadTree(Viewer());
    ASSERT_EQ(tree.size(), 2u);
    EXPECT_EQ(tree[0].text, CouldNotRead(path.substr(0, 259)));
    EXPECT_TRUE(tree[0].children.empty());
}

TEST(ViewerDrop, ReleasesTheDropOnceItsNamesAreRead)
{
    const HDROP drop = MakeDrop({NoImportsImage()});
    ASSERT_NE(GlobalFlags(drop), GMEM_INVALID_HANDLE);
    SendMessageA(Viewer(), WM_DROPFILES, reinterpret_cast<WPARAM>(drop), 0);
    // GlobalFlags answers GMEM_INVALID_HANDLE for memory already freed, so this shows the viewer
    // released the drop after reading its names.
    EXPECT_EQ(GlobalFlags(drop), GMEM_INVALID_HANDLE);
    EXPECT_EQ(DroppedFiles.size(), 1u);
}

// What RefreshImportTree sends to the control, seen by a procedure in front of the viewer's.
struct Insertion {
    // These fields copy what the TVINSERTSTRUCTA held, and `result` is the handle the control
    // returned for the new item.
    HTREEITEM parent;
    HTREEITEM insertAfter;
    UINT mask;
    std::string text;
    int textMax;
    HTREEITEM result;
};
struct Recording {
    WNDPROC viewerProc = nullptr;
    // Only messages in the tree-view range TV_FIRST to TV_FIRST+0xFF are kept, so painting and
    // other window messages do not change the count.
    std::vector<UINT> messages;  // tree-view messages only
    std::vector<Insertion> insertions;
    // The start values differ from the expected 0 and TVI_ROOT, so the checks also fail when no
    // TVM_DELETEITEM was sent.
    WPARAM deleteWParam = 1;
    LPARAM deleteItem = 0;
} recording;

LRESULT CALLBACK RecordTreeMessages(HWND window, UINT message, WPARAM wParam, LPARAM lParam)
{
    // The viewer's procedure runs first, so the control's answer is known. The item text is copied
    // into a std::string while the caller's structure still exists.
    const LRESULT result = CallWindowProcA(recording.viewerProc, window, message, wParam, lParam);
    if (message >= TV_FIRST && message < TV_FIRST + 0x100) recording.messages.push_back(message);
    if (message == TVM_DELETEITEM) {
        recording.deleteWParam = wParam;
        recording.deleteItem = lParam;
    }
    if (message == TVM_INSERTITEMA) {
        const auto* insert = reinterpret_cast<const TVINSERTSTRUCTA*>(lParam);
        recording.insertions.push_back({insert->hParent, insert->hInsertAfter, insert->item.mask,
                                        insert->item.pszText, insert->item.cchTextMax,
                                        reinterpret_cast<HTREEITEM>(result)});
    }
    return result;
}

TEST(ViewerDrop, RebuildDeletesEverythingThenInsertsTextItemsAtTheEnd)
{
    const std::string good = WriteGoodImage(ScratchPath("recorded.exe"));
    const std::string text = TextFile();
    Drop({good});
    const HWND window = Viewer();
    // The record is reset after the first drop, so it holds only the second drop's messages, while
    // the first drop leaves a tree for the delete to remove.
    recording = {};
    recording.viewerProc = reinterpret_cast<WNDPROC>(
        SetWindowLongPtrA(window, GWLP_WNDPROC, reinterpret_cast<LONG_PTR>(&RecordTreeMessages)));
    Drop({good, text});
    // The viewer's procedure is restored before any assertion, so a failing ASSERT cannot leave
    // the recorder on the shared window.
    SetWindowLongPtrA(window, GWLP_WNDPROC, reinterpret_cast<LONG_PTR>(recording.viewerProc));

    // Seven insertions come from the good image (file, 2 modules, 3 functions) and the text file's
    // single item; with the one delete that makes 8.
    ASSERT_EQ(recording.messages.size(), 8u);  // delete, 2 files, 2 modules, 3 functions
    EXPECT_EQ(recording.messages[0], UINT(TVM_DELETEITEM));
    EXPECT_EQ(recording.deleteWParam, 0u);
    // One TVM_DELETEITEM of TVI_ROOT removes the whole old tree before anything is inserted.
    EXPECT_EQ(recording.deleteItem, reinterpret_cast<LPARAM>(TVI_ROOT));
    const std::vector<Insertion>& in = recording.insertions;
    ASSERT_EQ(in.size(), 7u);
    const std::vector<std::string> texts = {good, "KERNEL32.dll", "ExitProcess", "Sleep",
                                            "USER32.dll", "#16", CouldNotRead(text)};
    // Traced through the insertions: the file item in[0] is the parent of KERNEL32 (in[1]) and
    // USER32 (in[4]); both functions sit under in[1], "#16" under in[4], and the unreadable text
    // file is a second root.
    const std::vector<HTREEITEM> parents = {TVI_ROOT,       in[0].result, in[1].result,
                                            in[1].result, in[0].result, in[4].result, TVI_ROOT};
    for (std::size_t i = 0; i < in.size(); ++i) {
        EXPECT_EQ(in[i].text, texts[i]) << i;
        EXPECT_EQ(in[i].parent, parents[i]) << i;
        EXPECT_EQ(in[i].insertAfter, TVI_LAST) << i;
        EXPECT_EQ(in[i].mask, UINT(TVIF_TEXT)) << i;
        // Every insertion sets cchTextMax to the exact length of its own text.
        EXPECT_EQ(in[i].textMax, static_cast<int>(texts[i].size())) << i;
        EXPECT_NE(in[i].result, nullptr) << i;
    }
    // Nothing is expanded or selected: every item starts collapsed.
    for (std::size_t i = 0; i < in.size(); ++i)
        EXPECT_EQ(SendMessageA(window, TVM_GETITEMSTATE, reinterpret_cast<WPARAM>(in[i].result),
                               TVIS_EXPANDED | TVIS_SELECTED),
                  0)
            << i;
}

// ---------------------------------------------------------------------------------------
// The tree of a list of entries, through InsertImportBranch below one file item

std::string BranchTree(const ImportList& list, int* taken = nullptr)
{
    // A root item "file" is added, and the entries are built below it from entry 0 at depth 0 with
    // an empty prefix. `taken` receives how many entries the builder consumed.
    ClearTree();
    const int result = InsertImportBranch(Viewer(), AddTreeItem(Viewer(), TVI_ROOT, "file"), list,
                                          0, "", ImportSeparator, 0);
    if (taken) *taken = result;
    return Tree();
}

struct TreeCase {
    ImportList entries;
    std::string tree;  // below the file item
};

TEST(ImportTree, EntriesGiveOneLevelPerPieceAndNeighboursShareItems)
{
    const std::vector<TreeCase> cases = {
        {{}, ""},
        // Runs of one module: only neighbours share an item.
        {{"A.dll: f1", "A.dll: f2", "B.dll: g1", "A.dll: h1"},
         "A.dll [f1, f2], B.dll [g1], A.dll [h1]"},
        {{"K.dll: a", "U.dll: c", "G.dll: e", "G.dll: f"}, "K.dll [a], U.dll [c], G.dll [e, f]"},
        // Repeated entries: equal neighbours share, a repeat after another function does not.
        {{"A.dll: f", "A.dll: f", "A.dll: g"}, "A.dll [f, g]"},
        {{"A.dll: f", "A.dll: g", "A.dll: f"}, "A.dll [f, g, f]"},
        // Case counts.
        {{"A.dll: a", "a.dll: b"}, "A.dll [a], a.dll [b]"},
        {{"A.dll: f", "A.dll: F"}, "A.dll [f, F]"},
        // Ordinals.
        {{"A.dll: #5", "A.dll: #65535"}, "A.dll [#5, #65535]"},
        // One piece: a module-level item without children, shared with an equal neighbour.
        {{"A.dll", "A.dll: f", "B.dll"}, "A.dll [f], B.dll"},
        {{"A.dll", "A.dll"}, "A.dll"},
        // Three pieces.
        {{"A: b: c", "A: b: d", "A: e"}, "A [b [c, d], e]"},
        {{"K: a", "L: b: c"}, "K [a], L [b [c]]"},
        // Every piece above a level must match: X is not hidden under A.
        {{"A: b: c", "X: b: d"}, "A [b [c]], X [b [d]]"},
        {{"A: b: c", "A: x: c", "X: x: d"}, "A [b [c], x [c]], X [x [d]]"},
        // Empty pieces first at their level get no item of their own.
        {{": f", ": g", "B: h"}, "f, g, B [h]"},
        {{"A: ", "A: f"}, "A [f]"},
        {{"A: b: "}, "A [b]"},
        {{"A: : b"}, "A [b]"},
        {{""}, ""},
        {{"", "A: f"}, "A [f]"},
        // Empty pieces after a non-empty one get an item with empty text.
        {{"A: f", "A: "}, "A [f, '']"},
        {{"A: f", "A: : b"}, "A [f, '' [b]]"},
        {{"A: f", "", "B: g"}, "A [f], '', B [g]"},
    };
    for (const TreeCase& c : cases) {
        std::string entries;
        for (const std::string& entry : c.entries) entries += "'" + entry + "' ";
        int taken = -1;
        EXPECT_EQ(BranchTree(c.entries, &taken), ItemList("file", c.tree)) << entries;
        // At depth 0 the builder consumes every entry, including those that make no item: {""} is
        // taken as 1 and builds nothing.
        EXPECT_EQ(taken, static_cast<int>(c.entries.size())) << entries;
    }
}

TEST(ImportTree, DeeperCallTakesTheRunUnderItsPrefix)
{
    const ImportList list = {"B: x", "A: f", "A: g", "B: h", "A"};
    ClearTree();
    const HTREEITEM item = AddTreeItem(Viewer(), TVI_ROOT, "A");
    // Starting at 1 under "A" at depth 1, "A: f" and "A: g" match the prefix; "B: h" ends the run,
    // so 2 entries are taken.
    EXPECT_EQ(InsertImportBranch(Viewer(), item, list, 1, "A", ImportSeparator, 1), 2);
    EXPECT_EQ(Tree(), "A [f, g]");
    // Three calls that take nothing: "A" has no piece at depth 1, "B: x" does not match the
    // prefix, and a start equal to the list's size leaves no entries. None of them adds an item.
    EXPECT_EQ(InsertImportBranch(Viewer(), item, list, 4, "A", ImportSeparator, 1), 0);
    EXPECT_EQ(InsertImportBranch(Viewer(), item, list, 0, "A", ImportSeparator, 1), 0);
    EXPECT_EQ(InsertImportBranch(Viewer(), item, list, 5, "A", ImportSeparator, 1), 0);
    EXPECT_EQ(Tree(), "A [f, g]");
}

// The builder as a direct recursion over the pieces, on a tree of its own.
// `path`: the texts of the levels above `depth`, the innermost last; an entry continues at
// this level only while its pieces above it equal them.
int ReferenceBranch(std::vector<TreeItem>& parent, const ImportList& list, int start,
                    const std::vector<std::string>& path, int depth)
{
    std::string remembered;
    std::vector<TreeItem>* current = &parent;
    int i = start;
    std::vector<std::string> pieces;
    while (i < static_cast<int>(list.size())) {
        const int n = SplitBySeparator(list[i], ImportSeparator, pieces);
        // An entry with no piece at this depth ends the run, as the bare "A" does in the test
        // above.
        if (n <= depth) break;
        bool under = true;
        for (std::size_t j = 0; j < path.size(); ++j)
            under = under && pieces[depth - path.size() + j] == path[j];
        if (!under) break;
        // `remembered` starts empty, so an empty first piece matches it and makes no item; its
        // children then go into `parent` itself. For example, ": f" puts f at this level.
        if (pieces[depth] != remembered) {
            remembered = pieces[depth];
            parent.push_back({remembered, {}});
            current = &parent.back().children;
        }
        std::vector<std::string> deeper = path;
        deeper.push_back(remembered);
        const int k = ReferenceBranch(*current, list, i, deeper, depth + 1);
        // A deeper call takes 0 when the entry has no piece below this level (like a bare "A.dll"
        // at depth 0). The entry is still consumed once here, so the loop always advances.
        i += k > 0 ? k : 1;
    }
    return i - start;
}

TEST(ImportTree, AgreesWithTheRecursiveRulesOnRandomEntries)
{
    // A fixed seed gives the same 400 rounds on every run, so a failing case can be reproduced.
    std::mt19937 random(20240611);
    // The words include an empty piece and the case pair "A" and "a", so random entries reach the
    // empty-piece and case rules.
    const std::vector<std::string> words = {"", "A", "a", "B", "f"};
    for (int round = 0; round < 400; ++round) {
        ImportList list(random() % 9);
        for (std::string& entry : list) {
            const int pieces = 1 + static_cast<int>(random() % 4);
            for (int p = 0; p < pieces; ++p)
                entry += (p ? ": " : "") + words[random() % words.size()];
        }
        const int depth = static_cast<int>(random() % 3);
        // Starts range over 0 to size inclusive, so a start at the end of the list is covered.
        const int start = static_cast<int>(random() % (list.size() + 1));
        const std::string prefix = words[random() % words.size()];

        std::vector<TreeItem> expected;
        // The builder's prefix stands for the one piece just above `depth`, so the reference gets
        // a path of that single text, or none at depth 0.
        const std::vector<std::string> path =
            depth > 0 ? std::vector<std::string>{prefix} : std::vector<std::string>{};
        const int expectedTaken = ReferenceBranch(expected, list, start, path, depth);
        ClearTree();
        // The branch is built directly under TVI_ROOT, without a file item.
        const int taken = InsertImportBranch(Viewer(), TVI_ROOT, list, start, prefix,
                                             ImportSeparator, depth);
        std::string entries;
        for (const std::string& entry : list) entries += "'" + entry + "' ";
        SCOPED_TRACE(entries + "from " + std::to_string(start) + " at depth " +
                     std::to_string(depth) + " under '" + prefix + "'");
        EXPECT_EQ(taken, expectedTaken);
        EXPECT_EQ(Tree(), TreeNotation(expected));
    }
}

std::string Chain(int pieces, const std::string& last = "")
{
    std::string entry;
    // Chain(3) gives "p0: p1: p2". `last` is appended to the final piece without a separator, so
    // Chain(70, "x") ends in "p69x".
    for (int p = 0; p < pieces; ++p) entry += (p ? ": p" : "p") + std::to_string(p);
    return entry + last;
}

// Follows first children from the top: the texts of the chain.
std::vector<std::string> FirstChain(HWND window)
{
    std::vector<std::string> texts;
    for (HTREEITEM item = TreeView_GetRoot(window); item != nullptr;
         item = TreeView_GetChild(window, item))
        texts.push_back(ItemText(window, item));
    return texts;
}

TEST(ImportTree, EntryOpensAtMost64LevelsAndKeepsTheRestJoinedInTheDeepest)
{
    // The bound is checked first, since the indices below (65 = the file and 64 levels) rest on
    // it.
    ASSERT_EQ(MaxImportTreeLevels, 64);
    BranchTree({Chain(64)});
    std::vector<std::string> chain = FirstChain(Viewer());
    ASSERT_EQ(chain.size(), 65u);  // the file and 64 levels
    EXPECT_EQ(chain[1], "p0");
    EXPECT_EQ(chain[64], "p63");

    // With 70 pieces, levels 1 to 63 hold p0 to p62, and level 64 joins p63 to p69 with their
    // separators.
    BranchTree({Chain(70)});
    chain = FirstChain(Viewer());
    ASSERT_EQ(chain.size(), 65u);
    EXPECT_EQ(chain[63], "p62");
    EXPECT_EQ(chain[64], "p63: p64: p65: p66: p67: p68: p69");

    // Beyond the bound, entries still share the levels above it with their neighbours:
    // each of the next two adds one deepest item, the last one none.
    BranchTree({Chain(70), Chain(70, "x"), Chain(63) + ": : q", Chain(2)});
    // The third entry has 65 pieces (p0 to p62, an empty piece and q). Its rest at level 64 is ""
    // joined with "q", giving ": q". Chain(2) shares p0 and p1 and adds nothing.
    EXPECT_EQ(SendMessageA(Viewer(), TVM_GETCOUNT, 0, 0), 1 + 64 + 1 + 1);
    chain = FirstChain(Viewer());
    ASSERT_EQ(chain.size(), 65u);
    // Sixty-four first-child steps from the root reach the item at level 64.
    const HTREEITEM deepest = [&] {
        HTREEITEM item = TreeView_GetRoot(Viewer());
        for (int level = 0; level < 64; ++level) item = TreeView_GetChild(Viewer(), item);
        return item;
    }();
    const HTREEITEM second = TreeView_GetNextSibling(Viewer(), deepest);
    ASSERT_NE(second, nullptr);
    EXPECT_EQ(ItemText(Viewer(), second), "p63: p64: p65: p66: p67: p68: p69x");
    const HTREEITEM third = TreeView_GetNextSibling(Viewer(), second);
    ASSERT_NE(third, nullptr);
    EXPECT_EQ(ItemText(Viewer(), third), ": q");
}

// ---------------------------------------------------------------------------------------
// An entry of 100,000 pieces in a real image: insert, paint, copy and the next drop survive.

TEST(ViewerDrop, EntryOfHundredThousandPiecesSurvivesInsertPaintCopyAndNextDrop)
{
    std::string name = "0";
    // Each piece after the first is ": " and one digit, 3 characters. Piece k (k ≥ 1) therefore
    // has its digit at index 3k, and substr(62 * 3) starts at piece 62's "2".
    for (int p = 1; p < 100000; ++p) name += ": " + std::to_string(p % 10);
    const std::string path = ScratchPath("deep.dll");
    WriteBytes(path, BuildPe32({{"DEEP.dll", {ByName(name), ByName("Plain")}}}).bytes);
    const HWND window = Viewer();
    Drop({path});
    // The file, DEEP.dll, 63 levels from the name, and Plain.
    EXPECT_EQ(SendMessageA(window, TVM_GETCOUNT, 0, 0), 1 + 64 + 1);
    const std::vector<std::string> chain = FirstChain(window);
    ASSERT_EQ(chain.size(), 65u);
    EXPECT_EQ(chain[1], "DEEP.dll");
    EXPECT_EQ(chain[2], "0");
    // Level 63 holds piece 61, and 61 % 10 gives "1".
    EXPECT_EQ(chain[63], "1");
    EXPECT_EQ(chain[64], name.substr(62 * 3));

    // Open every level and paint the deepest item on screen.
    const HTREEITEM deepest = ExpandFirstChain(window);
    TreeView_SelectItem(window, deepest);
    TreeView_EnsureVisible(window, deepest);
    EXPECT_TRUE(RedrawWindow(window, nullptr, nullptr, RDW_INVALIDATE | RDW_ERASE | RDW_UPDATENOW));
    // After RDW_UPDATENOW nothing is left to paint, so the painting of the opened chain completed.
    EXPECT_FALSE(GetUpdateRect(window, nullptr, FALSE));

    // Copy: one line per item, the deepest one at 64 tabs with its first 259 characters.
    // The open waits out Wine's desktop process, which holds the clipboard for a moment
    // after each change.
    Clipboard.openClipboard = OpenClipboardWhenFree;
    CopyTreeToClipboard(window);
    // The real clipboard calls come back right after the copy, so later code does not wait on the
    // clipboard.
    Clipboard = RealClipboardCalls;
    const std::optional<std::string> block = ClipboardTextBlock();
    const std::string copied = block ? block->c_str() : "";
    const std::string head = path + "\r\n\tDEEP.dll\r\n";
    EXPECT_EQ(copied.substr(0, head.size()), head);
    // The deepest item sits 64 tabs in and keeps only the first 259 characters of its text.
    const std::string deepestLine = std::string(64, '\t') + chain[64].substr(0, 259) + "\r\n";
    // "\t\tPlain\r\n" is 9 characters, so the deepest line must be the second-to-last line.
    EXPECT_EQ(copied.substr(copied.size() - deepestLine.size() - 9), deepestLine + "\t\tPlain\r\n");
    std::size_t lines = 0;
    for (std::size_t at = copied.find("\r\n"); at != std::string::npos;
         at = copied.find("\r\n", at + 2))
        ++lines;
    // One CRLF-ended line per item: the file, DEEP.dll, 63 levels and Plain make 66.
    EXPECT_EQ(lines, 66u);

    const std::string next = WriteGoodImage(ScratchPath("after-deep.exe"));
    Drop({next});
    EXPECT_EQ(Tree(), ItemList(next, GoodTree));
    // The window is repainted after the deep tree has been replaced.
    EXPECT_TRUE(RedrawWindow(window, nullptr, nullptr, RDW_INVALIDATE | RDW_ERASE | RDW_UPDATENOW));
}

}  // namespace
