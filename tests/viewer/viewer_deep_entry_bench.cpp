// What an import entry of 100,000 ": " pieces costs the viewer on the real tree view, next to
// an image of ordinary size: reading, building, painting the opened tree, copying it, and the
// next drop that deletes it. Prints the figures (median of five runs); asserts nothing about time.
#include <windows.h>
#include <commctrl.h>

#include <algorithm>
#include <cstdio>
#include <string>
#include <vector>

#include "clipboard_calls.h"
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

// A failed copy is counted, not shown in a box that would wait for someone to dismiss it.
int failedCopies = 0;

int WINAPI CountFailedCopy(HWND, LPCSTR text, LPCSTR, UINT)
{
    ++failedCopies;
    std::printf("  copy failed: %s\n", text);
    return IDOK;
}

// Under Wine the desktop process opens the clipboard for a moment after every change.
void WaitForFreeClipboard()
{
    for (int attempt = 0; attempt < 250 && GetOpenClipboardWindow() != nullptr; ++attempt) Sleep(20);
}

double Median(std::vector<double> values)
{
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
}

void OpenAndPaint(HWND window)
{
    // Opens the first child at every level, down to the deepest item, and paints it.
    HTREEITEM item = NextItem(window, nullptr, TVGN_ROOT);
    HTREEITEM deepest = item;
    for (; item != nullptr; item = NextItem(window, item, TVGN_CHILD)) {
        SendMessageA(window, TVM_EXPAND, TVE_EXPAND, reinterpret_cast<LPARAM>(item));
        deepest = item;
    }
    SendMessageA(window, TVM_ENSUREVISIBLE, 0, reinterpret_cast<LPARAM>(deepest));
    RedrawWindow(window, nullptr, nullptr, RDW_INVALIDATE | RDW_ERASE | RDW_UPDATENOW);
}

void Measure(HWND window, const char* title, const std::string& path, const std::string& empty)
{
    ImportList list;
    std::vector<double> read, build, paint, copy, remove;
    LRESULT items = 0;
    for (int run = 0; run < 5; ++run) {
        double start = Now();
        GetImportList(path, list, 1);
        read.push_back(Now() - start);

        start = Now();
        SendMessageA(window, WM_DROPFILES, reinterpret_cast<WPARAM>(MakeDrop({path})), 0);
        build.push_back(Now() - start);
        items = SendMessageA(window, TVM_GETCOUNT, 0, 0);

        start = Now();
        OpenAndPaint(window);
        paint.push_back(Now() - start);

        WaitForFreeClipboard();
        start = Now();
        CopyTreeToClipboard(window);
        copy.push_back(Now() - start);

        start = Now();
        SendMessageA(window, WM_DROPFILES, reinterpret_cast<WPARAM>(MakeDrop({empty})), 0);
        remove.push_back(Now() - start);
    }
    std::size_t longest = 0;
    for (const std::string& entry : list) longest = std::max(longest, entry.size());
    std::printf("%s: %zu entries, longest %zu bytes, %ld items\n", title, list.size(), longest,
                static_cast<long>(items));
    std::printf("  read %.1f ms, drop and build %.1f ms, open and paint %.1f ms, copy %.1f ms, "
                "next drop %.1f ms\n",
                Median(read), Median(build), Median(paint), Median(copy), Median(remove));
}

}  // namespace

int main()
{
    const HWND window = CreateViewerWindow(GetModuleHandleA(nullptr));
    if (window == nullptr) return 1;
    Clipboard.messageBoxA = CountFailedCopy;
    const std::string empty = ScratchPath("empty.dll");
    WriteBytes(empty, BuildPe32({}).bytes);

    std::string name = "0";
    for (int p = 1; p < 100000; ++p) name += ": " + std::to_string(p % 10);
    const std::string deep = ScratchPath("deep.dll");
    WriteBytes(deep, BuildPe32({{"DEEP.dll", {ByName(name)}}}).bytes);
    Measure(window, "one entry of 100,000 pieces", deep, empty);

    // Ordinary size: 40 modules of 50 functions each.
    std::vector<PeModule> modules;
    for (int m = 0; m < 40; ++m) {
        PeModule module{"MODULE" + std::to_string(m) + ".dll", {}};
        for (int f = 0; f < 50; ++f)
            module.thunks.push_back(ByName("Function" + std::to_string(f)));
        modules.push_back(module);
    }
    const std::string wide = ScratchPath("wide.dll");
    WriteBytes(wide, BuildPe32(modules).bytes);
    Measure(window, "40 modules of 50 functions", wide, empty);
    return 0;
}
