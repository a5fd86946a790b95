// What an import entry of 100,000 ": " pieces costs the viewer on the real tree view, next to
// an image of ordinary size (40 modules of 50 functions): reading it, building the tree,
// opening every level and painting the deepest item, copying the tree, and the next drop that
// deletes it. Prints the figures (median of five runs) and never judges them; exits with 1
// when a step did not do its work (another number of items, a copy that failed or placed no
// text of this tree, a next drop that left the tree). The images are written to the
// temporary folder.
//   zelvora_viewer_deep_entry_bench
#include <windows.h>
#include <commctrl.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include "clipboard_calls.h"
#include "clipboard_export.h"
#include "clipboard_wait.h"
#include "import_list.h"
#include "import_tree.h"
#include "pe_corpus.h"
#include "tree_view_items.h"
#include "viewer_window.h"

namespace {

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

// The CF_TEXT on the clipboard up to its first zero byte; empty when there is none.
std::string ClipboardText()
{
    std::string text;
    if (!OpenClipboardWhenFree(nullptr)) return text;
    if (const HANDLE data = GetClipboardData(CF_TEXT)) {
        if (const char* memory = static_cast<const char*>(GlobalLock(data))) {
            text.assign(memory, strnlen(memory, GlobalSize(data)));
            GlobalUnlock(data);
        }
    }
    CloseClipboard();
    return text;
}

std::string TemporaryPath(const char* name)
{
    char folder[MAX_PATH] = "";
    GetTempPathA(MAX_PATH, folder);
    return std::string(folder) + name;
}

std::string WriteImage(const char* name, const std::vector<CorpusModule>& modules)
{
    const std::string path = TemporaryPath(name);
    Check(WriteCorpusImage(path, BuildCorpusImage(modules)), "could not write " + path);
    return path;
}

void Drop(HWND window, const std::string& path)
{
    DroppedFiles.assign(1, path);
    RefreshImportTree(window);
}

// Opens the first child at every level, down to the deepest item, and paints it.
void OpenAndPaint(HWND window)
{
    const HTREEITEM deepest = ExpandFirstChain(window);
    TreeView_EnsureVisible(window, deepest);
    RedrawWindow(window, nullptr, nullptr, RDW_INVALIDATE | RDW_ERASE | RDW_UPDATENOW);
}

// The milliseconds that `step` took.
template <typename Step>
double Time(Step step)
{
    const auto start = std::chrono::steady_clock::now();
    step();
    return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
}

double Median(std::vector<double> values)
{
    std::nth_element(values.begin(), values.begin() + std::ptrdiff_t(values.size() / 2), values.end());
    return values[values.size() / 2];
}

void Measure(HWND window, const char* title, const std::string& path, const std::string& empty,
             UINT expectedItems)
{
    std::printf("%s\n", title);
    std::fflush(stdout);
    ImportList list;
    std::vector<double> read, build, paint, copy, remove;
    std::size_t copied = 0;
    for (int run = 1; run <= 5; ++run) {
        const std::string in = " (run " + std::to_string(run) + ")";
        read.push_back(Time([&] { Check(GetImportList(path, list, 1), "the reader failed" + in); }));
        build.push_back(Time([&] { Drop(window, path); }));
        const UINT items = TreeView_GetCount(window);
        Check(items == expectedItems, "the drop built " + std::to_string(items) + " items" + in);
        paint.push_back(Time([&] { OpenAndPaint(window); }));

        // An empty clipboard before the copy, so that a copy that places nothing shows.
        if (OpenClipboardWhenFree(nullptr)) {
            EmptyClipboard();
            CloseClipboard();
        }
        copy.push_back(Time([&] { CopyTreeToClipboard(window); }));
        const std::string text = ClipboardText();
        copied = text.size();
        Check(text.compare(0, path.size() + 2, path + "\r\n") == 0,
              "the copy placed no text of this tree" + in);

        remove.push_back(Time([&] { Drop(window, empty); }));
        Check(TreeView_GetCount(window) == 1, "the next drop did not replace the tree" + in);
    }
    std::size_t longest = 0;
    for (const std::string& entry : list) longest = std::max(longest, entry.size());
    std::printf("  %zu entries, longest %zu bytes, %u items, %zu bytes copied\n", list.size(), longest,
                expectedItems, copied);
    std::printf("  read %.1f ms, build %.1f ms, open and paint %.1f ms, copy %.1f ms, next drop %.1f ms\n",
                Median(read), Median(build), Median(paint), Median(copy), Median(remove));
    std::fflush(stdout);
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
    // Under Wine the desktop process holds the clipboard for a moment after every change.
    Clipboard.openClipboard = OpenClipboardWhenFree;
    const std::string empty = WriteImage("zelvora-bench-empty.dll", {});

    std::string name = "0";
    for (int p = 1; p < 100000; ++p) name += ": " + std::to_string(p % 10);
    // The file, DEEP.dll and the 63 levels that the name opens below it.
    const std::string deep = WriteImage("zelvora-bench-deep.dll", {{"DEEP.dll", {name}}});
    Measure(window, "one entry of 100,000 pieces", deep, empty, 1 + 64);

    const std::vector<CorpusModule> modules = MakeCorpusModules(40, 50);
    const std::string wide = WriteImage("zelvora-bench-wide.dll", modules);
    Measure(window, "40 modules of 50 functions", wide, empty, 1 + 40 + 40 * 50);

    Clipboard = RealClipboardCalls;
    if (failures > 0) {
        std::printf("FAILED: %d checks\n", failures);
        return 1;
    }
    std::printf("every step did its work\n");
    return 0;
}
