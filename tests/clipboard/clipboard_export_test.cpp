// The copy key and the text it places on the real clipboard, in the viewer's own window.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "clipboard_calls.h"
#include "clipboard_export.h"
#include "clipboard_test_support.h"
#include "viewer_window.h"

namespace {

class ClipboardExport : public testing::Test {
protected:
    void SetUp() override
    {
        // One window for all tests: under Wine without a window manager, destroying a
        // shown window waits two seconds for a withdrawal that never comes.
        if (!window) window = CreateTreeWindow();
        ASSERT_NE(window, nullptr);
        TreeView_DeleteAllItems(window);
        PutClipboardText("text from before");
        RecordClipboardCalls();
    }
    void TearDown() override
    {
        RestoreClipboardCalls();
        BYTE keys[256] = {};
        SetKeyboardState(keys);
    }
    // The bytes that the export handed to SetClipboardData, all of the block; the clipboard
    // must then hold the same.
    std::string CopiedBlock()
    {
        CopyTreeToClipboard(window);
        const std::string handed = RecordedCalls().handedBytes.value_or("<nothing handed over>");
        EXPECT_EQ(ClipboardTextBlock().value_or("<no CF_TEXT>"), handed);
        return handed;
    }
    static HWND window;
};
HWND ClipboardExport::window = nullptr;

const std::vector<std::string> SuccessfulCalls = {
    "OpenClipboard",      "EmptyClipboard",      "GlobalAlloc(2)",
    "GlobalLock(block)",  "GlobalUnlock(block)", "SetClipboardData(block) format 1",
    "CloseClipboard",
};

TEST_F(ClipboardExport, WorkedExampleIs119BytesAndOneZeroByte)
{
    AddTreeItems(window, nullptr, WorkedExampleTree());
    std::string text;
    HTREEITEM root = TreeView_GetRoot(window);
    EXPECT_EQ(AppendTreeText(window, text, root, 0), 10);
    EXPECT_EQ(text, WorkedExampleText);

    std::string block = CopiedBlock();
    EXPECT_EQ(block, std::string(WorkedExampleText, 119) + '\0');
    EXPECT_EQ(block.size(), 120u);
    CallRecord calls = RecordedCalls();
    EXPECT_EQ(calls.allocatedBytes, 120u);
    EXPECT_EQ(calls.calls, SuccessfulCalls);
    EXPECT_EQ(calls.boxText, "");
    EXPECT_EQ(GetOpenClipboardWindow(), nullptr);
}

// Wine's GlobalAlloc hands out zeroed memory (at least a new block), which would hide a
// missing terminating zero: the recorded one fills its blocks, so that the tests see only
// what the export writes.
TEST_F(ClipboardExport, RecordedBlocksComeFilledWithNonZeroBytes)
{
    const HGLOBAL block = Clipboard.globalAlloc(GMEM_MOVEABLE, 16);
    ASSERT_NE(block, nullptr);
    const auto* bytes = static_cast<const unsigned char*>(GlobalLock(block));
    ASSERT_NE(bytes, nullptr);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(bytes), GlobalSize(block)),
              std::string(GlobalSize(block), static_cast<char>(UnwrittenByte)));
    EXPECT_NE(UnwrittenByte, 0);
    GlobalUnlock(block);
    GlobalFree(block);
}

TEST_F(ClipboardExport, RepeatedCopiesPlaceIdenticalText)
{
    AddTreeItems(window, nullptr, WorkedExampleTree());
    std::string first = CopiedBlock();
    PutClipboardText("something else");
    EXPECT_EQ(CopiedBlock(), first);
}

struct ShapeCase {
    const char* name;
    std::vector<TreeItem> tree;
    std::string text;
};

TEST_F(ClipboardExport, TreeShapes)
{
    const std::string long300(300, 'x');
    const std::string path259 = "C:\\" + std::string(256, 'p');
    const ShapeCase cases[] = {
        {"one item without children", {{"C:\\only.exe", {}}}, "C:\\only.exe\r\n"},
        {"two items without children", {{"C:\\a.exe", {}}, {"C:\\b.exe", {}}},
         "C:\\a.exe\r\n\r\nC:\\b.exe\r\n"},
        {"an unreadable file among read ones",
         {{"C:\\a.exe", {{"K.dll", {{"f", {}}}}}}, {"Could not read C:\\x", {}}, {"C:\\c.exe", {}}},
         "C:\\a.exe\r\n\tK.dll\r\n\t\tf\r\n\r\nCould not read C:\\x\r\n\r\nC:\\c.exe\r\n"},
        {"an item of 300 characters gives its first 259", {{long300, {{long300, {}}}}},
         long300.substr(0, 259) + "\r\n\t" + long300.substr(0, 259) + "\r\n"},
        {"an item of 259 characters is whole", {{path259, {}}}, path259 + "\r\n"},
        {"an item of 260 characters loses one", {{path259 + "q", {}}}, path259 + "\r\n"},
        {"an empty item text is an empty line at its depth", {{"f", {{"", {{"g", {}}}}}}},
         "f\r\n\t\r\n\t\tg\r\n"},
        {"deeper levels", {{"f", {{"a", {{"b", {{"c", {{"d", {}}}}}}}}}}},
         "f\r\n\ta\r\n\t\tb\r\n\t\t\tc\r\n\t\t\t\td\r\n"},
    };
    for (const ShapeCase& c : cases) {
        TreeView_DeleteAllItems(window);
        AddTreeItems(window, nullptr, c.tree);
        RecordClipboardCalls();
        EXPECT_EQ(CopiedBlock(), c.text + '\0') << c.name;
        EXPECT_EQ(RecordedCalls().allocatedBytes, c.text.size() + 1) << c.name;
    }
}

// Expanded or collapsed, every item is copied; selection changes nothing either.
TEST_F(ClipboardExport, CollapsedAndExpandedBranchesAlike)
{
    AddTreeItems(window, nullptr, WorkedExampleTree());
    HTREEITEM first = TreeView_GetRoot(window);
    TreeView_Expand(window, first, TVE_EXPAND);
    TreeView_Expand(window, TreeView_GetChild(window, first), TVE_EXPAND);
    TreeView_SelectItem(window, TreeView_GetChild(window, first));
    EXPECT_EQ(CopiedBlock(), std::string(WorkedExampleText) + '\0');
    TreeView_Expand(window, first, TVE_COLLAPSE);
    EXPECT_EQ(CopiedBlock(), std::string(WorkedExampleText) + '\0');
}

TEST_F(ClipboardExport, EmptyTreeLeavesTheClipboardAlone)
{
    CopyTreeToClipboard(window);
    CallRecord calls = RecordedCalls();
    EXPECT_TRUE(calls.calls.empty()) << calls.calls.front();
    EXPECT_EQ(ClipboardTextBlock(), std::string("text from before") + '\0');
    EXPECT_EQ(GetOpenClipboardWindow(), nullptr);
}

// ---- The copy key: WM_CHAR through ViewerWindowProc ----------------------------------

LPARAM CharacterLParam(unsigned scanCode, unsigned repeat = 1)
{
    return static_cast<LPARAM>((scanCode & 0xFF) << 16 | (repeat & 0xFFFF));
}

void SetCtrlKeys(bool left, bool right)
{
    BYTE keys[256] = {};
    keys[VK_LCONTROL] = left ? 0x80 : 0;
    keys[VK_RCONTROL] = right ? 0x80 : 0;
    keys[VK_CONTROL] = left || right ? 0x80 : 0;
    ASSERT_TRUE(SetKeyboardState(keys));
}

struct KeyCase {
    const char* name;
    WPARAM character;
    LPARAM lParam;
    bool leftCtrl, rightCtrl;
    bool copies;
    bool needsWideLParam = false;  // a case about bits that only a 64-bit LPARAM has
};

TEST_F(ClipboardExport, CopyKeyRule)
{
    const LPARAM allOtherBits = static_cast<LPARAM>(0xFF00FFFFu) & ~static_cast<LPARAM>(0x00FF0000);
    const KeyCase cases[] = {
        {"left Ctrl + C", 0x03, CharacterLParam(0x2E), true, false, true},
        {"right Ctrl + C", 0x03, CharacterLParam(0x2E), false, true, false},
        {"both Ctrl keys + C", 0x03, CharacterLParam(0x2E), true, true, true},
        {"C alone", 'c', CharacterLParam(0x2E), false, false, false},
        {"shifted C alone", 'C', CharacterLParam(0x2E), false, false, false},
        {"left Ctrl + the key at C's place typing another letter", 0x16, CharacterLParam(0x2E),
         true, false, true},
        {"left Ctrl + another key typing C", 0x03, CharacterLParam(0x17), true, false, false},
        {"left Ctrl + V", 0x16, CharacterLParam(0x2F), true, false, false},
        {"scan code 0x2E with every other lParam bit set", 0x03,
         CharacterLParam(0x2E) | allOtherBits, true, false, true},
        {"scan code 0xAE (a released-key bit inside the scan code byte)", 0x03,
         CharacterLParam(0xAE), true, false, false},
        {"0x2E in the repeat count, not in the scan code", 0x03, 0x2E, true, false, false},
        {"0x2E in bits 8-15", 0x03, 0x2E00, true, false, false},
        {"bits above 31 set", 0x03,
         static_cast<LPARAM>(static_cast<unsigned long long>(0x1234) << 32) | CharacterLParam(0x2E),
         true, false, true, true},
    };
    AddTreeItems(window, nullptr, WorkedExampleTree());
    for (const KeyCase& c : cases) {
        // A 32-bit LPARAM has no bits above 31: the cast drops them and leaves a plain left
        // Ctrl + C, which says nothing about the high bits.
        if (c.needsWideLParam && sizeof(LPARAM) < 8) continue;
        SetCtrlKeys(c.leftCtrl, c.rightCtrl);
        RecordClipboardCalls();
        EXPECT_EQ(SendMessageA(window, WM_CHAR, c.character, c.lParam), 0) << c.name;
        CallRecord calls = RecordedCalls();
        if (c.copies)
            EXPECT_EQ(calls.calls, SuccessfulCalls) << c.name;
        else
            EXPECT_TRUE(calls.calls.empty()) << c.name;
    }
}

// Held down, the key repeats: every character message copies once.
TEST_F(ClipboardExport, KeyRepeatCopiesOncePerCharacterMessage)
{
    AddTreeItems(window, nullptr, WorkedExampleTree());
    SetCtrlKeys(true, false);
    const LPARAM repeated = CharacterLParam(0x2E, 1) | static_cast<LPARAM>(1) << 30;  // was down
    SendMessageA(window, WM_CHAR, 0x03, CharacterLParam(0x2E));
    SendMessageA(window, WM_CHAR, 0x03, repeated);
    SendMessageA(window, WM_CHAR, 0x03, CharacterLParam(0x2E, 3) | static_cast<LPARAM>(1) << 30);
    int opens = 0;
    for (const std::string& call : RecordedCalls().calls) opens += call == "OpenClipboard";
    EXPECT_EQ(opens, 3);
    EXPECT_EQ(ClipboardTextBlock(), std::string(WorkedExampleText) + '\0');
}

std::string SelectedText(HWND window)
{
    const HTREEITEM item = TreeView_GetSelection(window);
    return item ? ItemText(window, item) : "<none>";
}

// The control's search by typing gets no characters; key-down messages still reach it.
TEST_F(ClipboardExport, TypedLettersNeverReachTheTree)
{
    AddTreeItems(window, nullptr, {{"alpha", {}}, {"beta", {}}, {"bravo", {}}, {"delta", {}}});
    TreeView_SelectItem(window, TreeView_GetRoot(window));
    for (char letter : std::string("bdBD")) {
        EXPECT_EQ(SendMessageA(window, WM_CHAR, letter, CharacterLParam(0x30)), 0);
        EXPECT_EQ(SelectedText(window), "alpha") << letter;
    }
    EXPECT_TRUE(RecordedCalls().calls.empty());

    // The control itself would have moved: the test above can see a move.
    CallWindowProcA(PreviousWindowProc, window, WM_CHAR, 'd', CharacterLParam(0x20));
    EXPECT_EQ(SelectedText(window), "delta");

    SendMessageA(window, WM_KEYDOWN, VK_HOME, 0x00470001);
    EXPECT_EQ(SelectedText(window), "alpha");
    SendMessageA(window, WM_KEYDOWN, VK_DOWN, 0x01500001);
    EXPECT_EQ(SelectedText(window), "beta");
    SendMessageA(window, WM_KEYDOWN, VK_END, 0x014F0001);
    EXPECT_EQ(SelectedText(window), "delta");
}

// ---- A tree deeper than any call stack could follow item by item -------------------

// A window that answers the two tree-view messages of the export for a chain of levels.
int chainLevels = 0;
LRESULT CALLBACK ChainTreeProc(HWND window, UINT message, WPARAM wParam, LPARAM lParam)
{
    if (message == TVM_GETNEXTITEM) {
        LPARAM item = lParam;
        if (wParam == TVGN_ROOT) return 1;
        if (wParam == TVGN_CHILD && item >= 1 && item < chainLevels) return item + 1;
        return 0;
    }
    if (message == TVM_GETITEMA) {
        TVITEMA* request = reinterpret_cast<TVITEMA*>(lParam);
        lstrcpynA(request->pszText, ("L" + std::to_string(reinterpret_cast<LPARAM>(request->hItem))).c_str(),
                  request->cchTextMax);
        return TRUE;
    }
    return DefWindowProcA(window, message, wParam, lParam);
}

TEST(ClipboardExportDeepTree, ChainOfFiveThousandLevelsOnA256KilobyteStack)
{
    chainLevels = 5000;  // a call per level, with its 260-character buffer, would need over 1.5 MB
    std::string text;
    int count = -1;
    RunWithStack(256 * 1024, [&] {
        WNDCLASSA windowClass = {};
        windowClass.lpfnWndProc = ChainTreeProc;
        windowClass.hInstance = GetModuleHandleA(nullptr);
        windowClass.lpszClassName = "ZelvoraChainTree";
        RegisterClassA(&windowClass);
        HWND window = CreateWindowExA(0, "ZelvoraChainTree", "", 0, 0, 0, 10, 10, nullptr,
                                      nullptr, GetModuleHandleA(nullptr), nullptr);
        count = AppendTreeText(window, text, reinterpret_cast<HTREEITEM>(1), 0);
        DestroyWindow(window);
    });
    EXPECT_EQ(count, chainLevels);
    std::size_t expectedSize = 0;
    for (int level = 1; level <= chainLevels; ++level)
        expectedSize += (level - 1) + 1 + std::to_string(level).size() + 2;
    EXPECT_EQ(text.size(), expectedSize);
    EXPECT_EQ(text.substr(0, 12), "L1\r\n\tL2\r\n\t\tL");
    const std::string last = std::string(chainLevels - 1, '\t') + "L" + std::to_string(chainLevels) + "\r\n";
    EXPECT_EQ(text.substr(text.size() - last.size()), last);
}

}  // namespace
