// An import entry of more pieces than the tree opens levels, and an image of many modules and
// functions, through every step that a person takes with the viewer, on the real tree view:
// the drop that reads the file and builds the tree, opening and painting every level, the
// copy, and the next drop that deletes the tree. Each step must do its whole work: the reader
// lists the entry as it is, the drop builds the bounded number of items, the copy places the
// exact text (each line cut to its first 259 characters) and the next drop replaces the tree.
// Each image goes through the steps twice, the second time on a tree built after a deletion.
// What the steps cost on an entry of 100,000 pieces: bench/viewer_deep_entry_bench.cpp.
#include <gtest/gtest.h>

#include <windows.h>
#include <commctrl.h>

#include <cstdio>
#include <optional>
#include <string>
#include <vector>

#include "clipboard_calls.h"
#include "clipboard_export.h"
#include "clipboard_test_support.h"
#include "import_list.h"
#include "pe_builder.h"
#include "test_support.h"
#include "viewer_test_support.h"
#include "viewer_window.h"

namespace {

// A failed copy fails the test instead of showing a box that would wait for a click.
int WINAPI FailCopy(HWND, LPCSTR text, LPCSTR, UINT)
{
    ADD_FAILURE() << "the copy reported: " << text;
    return IDOK;
}

// Opens the first child at every level, down to the deepest item, and paints it.
void OpenAndPaint(HWND window)
{
    const HTREEITEM deepest = ExpandFirstChain(window);
    TreeView_EnsureVisible(window, deepest);
    RedrawWindow(window, nullptr, nullptr, RDW_INVALIDATE | RDW_ERASE | RDW_UPDATENOW);
}

// What one image should give: its entries, the items of its tree and the copied text.
struct ImageCase {
    std::string title;
    std::string path;
    ImportList entries;
    LRESULT items;
    std::string text;
};

// One entry "0: 1: ...: 9: 0: 1: ..." of `pieces` pieces in the one module DEEP.dll.
ImageCase DeepEntry(int pieces)
{
    std::string name = "0";
    for (int p = 1; p < pieces; ++p) name += ": " + std::to_string(p % 10);
    ImageCase image{"one entry of " + std::to_string(pieces) + " pieces", ScratchPath("deep.dll"),
                    {"DEEP.dll: " + name}, 1 + 64, ""};
    WriteBytes(image.path, BuildPe32({{"DEEP.dll", {ByName(name)}}}).bytes);
    // The file, DEEP.dll and 63 levels of the name: pieces 0 to 61 one to an item, the rest
    // (from piece 62 on, 3 characters a piece) joined in the deepest; each line keeps its
    // first 259 characters.
    image.text = image.path + "\r\n\tDEEP.dll\r\n";
    for (int piece = 0; piece < 62; ++piece)
        image.text += std::string(piece + 2, '\t') + std::to_string(piece % 10) + "\r\n";
    image.text += std::string(64, '\t') + name.substr(62 * 3, 259) + "\r\n";
    return image;
}

// `moduleCount` modules MODULE0.dll... of `functionCount` functions Function0... each.
ImageCase ManyModules(int moduleCount, int functionCount)
{
    ImageCase image{std::to_string(moduleCount) + " modules of " + std::to_string(functionCount) +
                        " functions",
                    ScratchPath("wide.dll"), {}, 1 + moduleCount + moduleCount * functionCount, ""};
    std::vector<PeModule> modules;
    for (int m = 0; m < moduleCount; ++m) {
        PeModule module{"MODULE" + std::to_string(m) + ".dll", {}};
        image.text += "\t" + module.name + "\r\n";
        for (int f = 0; f < functionCount; ++f) {
            module.thunks.push_back(ByName("Function" + std::to_string(f)));
            image.entries.push_back(module.name + ": Function" + std::to_string(f));
            image.text += "\t\tFunction" + std::to_string(f) + "\r\n";
        }
        modules.push_back(module);
    }
    WriteBytes(image.path, BuildPe32(modules).bytes);
    image.text = image.path + "\r\n" + image.text;
    return image;
}

void DropFile(HWND window, const std::string& path)
{
    SendMessageA(window, WM_DROPFILES, reinterpret_cast<WPARAM>(MakeDrop({path})), 0);
}

TEST(ViewerDeepEntry, EveryStepDoesItsWholeWorkOnADeepEntryAndOnManyModules)
{
    const HWND window = CreateViewerWindow(GetModuleHandleA(nullptr));
    ASSERT_NE(window, nullptr);
    struct RealCallsAfterwards {
        ~RealCallsAfterwards() { Clipboard = RealClipboardCalls; }
    } restore;
    Clipboard.messageBoxA = FailCopy;
    Clipboard.openClipboard = OpenClipboardWhenFree;
    const std::string empty = ScratchPath("empty.dll");
    WriteBytes(empty, BuildPe32({}).bytes);

    // 1,000 pieces open as many levels as 100,000 do, and the deepest line is cut as well.
    for (const ImageCase& image : {DeepEntry(1000), ManyModules(10, 20)}) {
        std::printf("%s: %ld items; read, drop, open and paint, copy, next drop; twice\n",
                    image.title.c_str(), static_cast<long>(image.items));
        std::fflush(stdout);
        ImportList list;
        for (int run = 1; run <= 2; ++run) {
            const std::string in = image.title + " (run " + std::to_string(run) + ")";
            EXPECT_TRUE(GetImportList(image.path, list, 1)) << "the reader failed: " << in;
            EXPECT_TRUE(list == image.entries) << "the reader listed other entries: " << in;

            DropFile(window, image.path);
            const LRESULT items = SendMessageA(window, TVM_GETCOUNT, 0, 0);
            // Another number (a level bound that does not hold) would make the next steps slow.
            ASSERT_EQ(items, image.items) << "the drop built another number of items: " << in;

            OpenAndPaint(window);

            // Text put on the clipboard before the copy, so that a copy that places nothing shows.
            PutClipboardText("placeholder before the copy");
            CopyTreeToClipboard(window);
            const std::optional<std::string> block = ClipboardTextBlock();
            const std::string copied = block ? block->c_str() : "<no CF_TEXT>";
            EXPECT_TRUE(copied == image.text)
                << "the copy placed " << copied.size() << " bytes other than the expected "
                << image.text.size() << ": " << in;

            DropFile(window, empty);
            EXPECT_EQ(TreeNotation(ReadTree(window)), empty)
                << "the next drop did not replace the tree: " << in;
        }
    }
}

}  // namespace
