// What an import entry of 100,000 ": " pieces costs the viewer on the real tree view, next to
// an image of ordinary size: reading, building, painting the opened tree, copying it, and the
// next drop that deletes it. Prints the figures (median of five runs) and never judges them;
// fails (exit status 1) when a step did not do its work: the reader failed or listed other
// entries, the drop built another number of items, the copy failed or placed other text, or
// the next drop did not replace the tree.
#include <windows.h>
#include <commctrl.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "clipboard_calls.h"
#include "clipboard_test_support.h"
#include "clipboard_export.h"
#include "import_list.h"
#include "pe_builder.h"
#include "test_support.h"
#include "viewer_test_support.h"
#include "viewer_window.h"

namespace {

double Now()
{
    LARGE_INTEGER count, frequency;
    QueryPerformanceCounter(&count);
    QueryPerformanceFrequency(&frequency);
    return 1000.0 * static_cast<double>(count.QuadPart) / static_cast<double>(frequency.QuadPart);
}

int failures = 0;

void Check(bool holds, const std::string& what)
{
    if (holds) return;
    ++failures;
    std::printf("  FAILED: %s\n", what.c_str());
}

// A failed copy is counted, not shown in a box that would wait for someone to dismiss it.
int WINAPI CountFailedCopy(HWND, LPCSTR text, LPCSTR, UINT)
{
    Check(false, std::string("the copy reported: ") + text);
    return IDOK;
}

// Under Wine the desktop process opens the clipboard for a moment after every change.
void WaitForFreeClipboard()
{
    const DWORD begin = GetTickCount();
    while (GetOpenClipboardWindow() != nullptr && GetTickCount() - begin < DWORD(WaitLimitSeconds()) * 1000)
        Sleep(10);
}

// The CF_TEXT on the clipboard up to its first zero byte, or "<no CF_TEXT>".
std::string ClipboardText()
{
    if (!OpenClipboardWhenFree(nullptr)) return "<clipboard held by another process>";
    std::string text = "<no CF_TEXT>";
    if (HANDLE data = GetClipboardData(CF_TEXT)) {
        if (const char* memory = static_cast<const char*>(GlobalLock(data))) {
            text.assign(memory, strnlen(memory, GlobalSize(data)));
            GlobalUnlock(data);
        }
    }
    CloseClipboard();
    return text;
}

// Text put on the clipboard before each copy, so that a copy that places nothing shows.
void PutPlaceholderText()
{
    if (!OpenClipboardWhenFree(nullptr)) {
        Check(false, "the clipboard stayed held by another process");
        return;
    }
    EmptyClipboard();
    const char placeholder[] = "placeholder before the copy";
    if (HGLOBAL block = GlobalAlloc(GMEM_MOVEABLE, sizeof placeholder)) {
        std::memcpy(GlobalLock(block), placeholder, sizeof placeholder);
        GlobalUnlock(block);
        if (!SetClipboardData(CF_TEXT, block)) GlobalFree(block);
    }
    CloseClipboard();
}

double Median(std::vector<double> values)
{
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
}

void OpenAndPaint(HWND window)
{
    // Opens the first child at every level, down to the deepest item, and paints it.
    HTREEITEM item = TreeView_GetRoot(window);
    HTREEITEM deepest = item;
    for (; item != nullptr; item = TreeView_GetChild(window, item)) {
        TreeView_Expand(window, item, TVE_EXPAND);
        deepest = item;
    }
    TreeView_EnsureVisible(window, deepest);
    RedrawWindow(window, nullptr, nullptr, RDW_INVALIDATE | RDW_ERASE | RDW_UPDATENOW);
}

// What one image should give: its entries, the items of its tree and the copied text.
struct Expected {
    ImportList entries;
    LRESULT items;
    std::string text;
};

void Measure(HWND window, const char* title, const std::string& path, const std::string& empty,
             const Expected& expected)
{
    std::printf("%s\n", title);
    ImportList list;
    std::vector<double> read, build, paint, copy, remove;
    LRESULT items = 0;
    for (int run = 0; run < 5; ++run) {
        const std::string in = " (run " + std::to_string(run + 1) + ")";
        double start = Now();
        const bool listed = GetImportList(path, list, 1);
        read.push_back(Now() - start);
        Check(listed, "the reader failed" + in);
        Check(list == expected.entries, "the reader listed other entries" + in);

        start = Now();
        SendMessageA(window, WM_DROPFILES, reinterpret_cast<WPARAM>(MakeDrop({path})), 0);
        build.push_back(Now() - start);
        items = SendMessageA(window, TVM_GETCOUNT, 0, 0);
        Check(items == expected.items, "the drop built " + std::to_string(items) + " items, not " +
                                           std::to_string(expected.items) + in);

        start = Now();
        OpenAndPaint(window);
        paint.push_back(Now() - start);

        PutPlaceholderText();
        WaitForFreeClipboard();
        start = Now();
        CopyTreeToClipboard(window);
        copy.push_back(Now() - start);
        const std::string copied = ClipboardText();
        Check(copied == expected.text, "the copy placed " + std::to_string(copied.size()) +
                                           " bytes other than the expected " +
                                           std::to_string(expected.text.size()) + in);

        start = Now();
        SendMessageA(window, WM_DROPFILES, reinterpret_cast<WPARAM>(MakeDrop({empty})), 0);
        remove.push_back(Now() - start);
        Check(TreeNotation(ReadTree(window)) == empty,
              "the next drop did not replace the tree" + in);
    }
    std::size_t longest = 0;
    for (const std::string& entry : list) longest = std::max(longest, entry.size());
    std::printf("  %zu entries, longest %zu bytes, %ld items\n", list.size(), longest,
                static_cast<long>(items));
    std::printf("  read %.1f ms, drop and build %.1f ms, open and paint %.1f ms, copy %.1f ms, "
                "next drop %.1f ms\n",
                Median(read), Median(build), Median(paint), Median(copy), Median(remove));
}

}  // namespace

int main()
{
    const HWND window = CreateViewerWindow(GetModuleHandleA(nullptr));
    if (window == nullptr) {
        std::printf("FAILED: no viewer window\n");
        return 1;
    }
    Clipboard.messageBoxA = CountFailedCopy;
    Clipboard.openClipboard = OpenClipboardWhenFree;
    const std::string empty = ScratchPath("empty.dll");
    WriteBytes(empty, BuildPe32({}).bytes);

    std::string name = "0";
    for (int p = 1; p < 100000; ++p) name += ": " + std::to_string(p % 10);
    const std::string deep = ScratchPath("deep.dll");
    WriteBytes(deep, BuildPe32({{"DEEP.dll", {ByName(name)}}}).bytes);
    // The file, DEEP.dll and 63 levels of the name: pieces 0 to 61 one to an item, the rest
    // (from piece 62 on, 3 characters a piece) joined in the deepest; each line keeps its
    // first 259 characters.
    Expected deepExpected{{"DEEP.dll: " + name}, 1 + 64, deep + "\r\n\tDEEP.dll\r\n"};
    for (int piece = 0; piece < 62; ++piece)
        deepExpected.text += std::string(piece + 2, '\t') + std::to_string(piece % 10) + "\r\n";
    deepExpected.text += std::string(64, '\t') + name.substr(62 * 3, 259) + "\r\n";
    Measure(window, "one entry of 100,000 pieces", deep, empty, deepExpected);

    // Ordinary size: 40 modules of 50 functions each.
    std::vector<PeModule> modules;
    Expected wideExpected{{}, 1 + 40 + 40 * 50, ""};
    for (int m = 0; m < 40; ++m) {
        PeModule module{"MODULE" + std::to_string(m) + ".dll", {}};
        wideExpected.text += "\t" + module.name + "\r\n";
        for (int f = 0; f < 50; ++f) {
            module.thunks.push_back(ByName("Function" + std::to_string(f)));
            wideExpected.entries.push_back(module.name + ": Function" + std::to_string(f));
            wideExpected.text += "\t\tFunction" + std::to_string(f) + "\r\n";
        }
        modules.push_back(module);
    }
    const std::string wide = ScratchPath("wide.dll");
    WriteBytes(wide, BuildPe32(modules).bytes);
    wideExpected.text = wide + "\r\n" + wideExpected.text;
    Measure(window, "40 modules of 50 functions", wide, empty, wideExpected);

    Clipboard = RealClipboardCalls;
    if (failures > 0) {
        std::printf("FAILED: %d checks\n", failures);
        return 1;
    }
    std::printf("every step did its work\n");
    return 0;
}
