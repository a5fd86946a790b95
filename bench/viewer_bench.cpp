// Times RefreshImportTree on drops of 1, 100 and 1,000 images and CopyTreeToClipboard on the
// largest tree, in the real viewer window with the real tree-view control, and splits each
// figure into where the time goes:
//   reader    GetImportList for the same paths, alone;
//   messages  the number of messages that the routine sends times the cost of one
//             SendMessageA to the viewer window (through its window procedure to the
//             control) with a message that the control answers at once (TVM_GETCOUNT);
//   clipboard (copy) the clipboard and global-memory calls for a text of the same size;
//   ours      the same routine run on a stand-in window whose procedure answers the same
//             messages at once (inserts hand out handles, reads come from a flat array),
//             minus the reader, the stand-in's message cost and the clipboard;
//   control   what is left: the tree-view control's own work, of which the deletion of the
//             previous tree is timed alone, and which is timed again with the same control
//             notifying a window of this process (counting the notifications) or no window,
//             instead of the desktop window, which lives in another process under Wine.
// Every figure is the median of several runs. Writes the figures as JSON.
//   zelvora_viewer_bench CORPUS_DIR OUT_JSON [--quick]
#include <windows.h>
#include <commctrl.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "clipboard_export.h"
#include "import_list.h"
#include "import_tree.h"
#include "test_support.h"
#include "tree_view_items.h"
#include "viewer_window.h"

namespace {

double NowMs()
{
    static LARGE_INTEGER frequency = [] {
        LARGE_INTEGER f;
        QueryPerformanceFrequency(&f);
        return f;
    }();
    LARGE_INTEGER now;
    QueryPerformanceCounter(&now);
    return double(now.QuadPart) * 1000.0 / double(frequency.QuadPart);
}

double Median(std::vector<double> values)
{
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
}

double MedianMs(int runs, const std::function<void()>& body)
{
    std::vector<double> times;
    for (int run = 0; run < runs; ++run) {
        const double start = NowMs();
        body();
        times.push_back(NowMs() - start);
    }
    return Median(times);
}

std::vector<std::string> ImagesIn(const std::string& directory)
{
    std::vector<std::string> paths;
    WIN32_FIND_DATAA found;
    const HANDLE search = FindFirstFileA((directory + "\\image_*.exe").c_str(), &found);
    if (search == INVALID_HANDLE_VALUE) return paths;
    do {
        paths.push_back(directory + "\\" + found.cFileName);
    } while (FindNextFileA(search, &found));
    FindClose(search);
    std::sort(paths.begin(), paths.end());
    return paths;
}

void PumpMessages()
{
    MSG message;
    while (PeekMessageA(&message, nullptr, 0, 0, PM_REMOVE)) {
        TranslateMessage(&message);
        DispatchMessageA(&message);
    }
}

// A stand-in for the tree view with the least work per message: inserts hand out handles,
// reads come from a flat array that holds the real tree's items. It counts what it gets.
struct StandInNode {
    std::string text;
    std::size_t firstChild = 0, next = 0;  // handles: index + 1; 0 for none
};
std::vector<StandInNode> StandInTree;
std::size_t StandInHandles = 0;
std::size_t StandInMessages = 0;

LRESULT CALLBACK StandInProc(HWND window, UINT message, WPARAM wParam, LPARAM lParam)
{
    switch (message) {
    case TVM_DELETEITEM:
        ++StandInMessages;
        return TRUE;
    case TVM_INSERTITEMA:
        ++StandInMessages;
        return LRESULT(++StandInHandles);
    case TVM_GETCOUNT:
        return LRESULT(StandInTree.size());
    case TVM_GETNEXTITEM: {
        ++StandInMessages;
        const std::size_t item = std::size_t(lParam);
        if (wParam == TVGN_ROOT) return StandInTree.empty() ? 0 : 1;
        if (item == 0 || item > StandInTree.size()) return 0;
        return LRESULT(wParam == TVGN_CHILD ? StandInTree[item - 1].firstChild : StandInTree[item - 1].next);
    }
    case TVM_GETITEMA: {
        ++StandInMessages;
        auto* request = reinterpret_cast<TVITEMA*>(lParam);
        const std::size_t item = std::size_t(request->hItem);
        if (item == 0 || item > StandInTree.size() || request->cchTextMax <= 0) return FALSE;
        const std::string& text = StandInTree[item - 1].text;
        const std::size_t length = std::min(text.size(), std::size_t(request->cchTextMax - 1));
        std::memcpy(request->pszText, text.data(), length);
        request->pszText[length] = '\0';
        return TRUE;
    }
    default:
        return DefWindowProcA(window, message, wParam, lParam);
    }
}

// A small hidden window of a class of this program's, answering with `procedure`.
HWND CreateHelperWindow(WNDPROC procedure, const char* className)
{
    WNDCLASSA windowClass = {};
    windowClass.lpfnWndProc = procedure;
    windowClass.hInstance = GetModuleHandleA(nullptr);
    windowClass.lpszClassName = className;
    RegisterClassA(&windowClass);
    return CreateWindowExA(0, windowClass.lpszClassName, "", WS_OVERLAPPED, 0, 0, 10, 10, nullptr,
                           nullptr, windowClass.hInstance, nullptr);
}

HWND CreateStandInWindow()
{
    return CreateHelperWindow(StandInProc, "ZelvoraBenchStandIn");
}

// The same control with its notifications going elsewhere than to the desktop window: to a
// window of this process that counts them, or to no window at all.
std::size_t Notifications = 0;
std::size_t DeleteNotifications = 0;

LRESULT CALLBACK CountingParentProc(HWND window, UINT message, WPARAM wParam, LPARAM lParam)
{
    if (message == WM_NOTIFY) {
        ++Notifications;
        if (reinterpret_cast<const NMHDR*>(lParam)->code == TVN_DELETEITEMA ||
            reinterpret_cast<const NMHDR*>(lParam)->code == TVN_DELETEITEMW)
            ++DeleteNotifications;
        return 0;
    }
    return DefWindowProcA(window, message, wParam, lParam);
}

HWND CreateTreeWithParent(HWND parent)
{
    // The viewer's own styles: visible, overlapped, lines and buttons, selection always shown.
    const DWORD style = WS_VISIBLE | WS_OVERLAPPEDWINDOW | TVS_SHOWSELALWAYS | TVS_LINESATROOT |
                        TVS_HASLINES | TVS_HASBUTTONS;
    return CreateWindowExA(0, WC_TREEVIEWA, "", style, 0, 0, 640, 480, parent, nullptr,
                           GetModuleHandleA(nullptr), nullptr);
}

HWND CreateCountingParent()
{
    return CreateHelperWindow(CountingParentProc, "ZelvoraBenchParent");
}

// Appends `items` with their subtrees to the stand-in's array, each item before its children;
// returns the handle of the first of them (0 for none).
std::size_t AddToStandIn(const std::vector<TreeItem>& items)
{
    std::size_t first = 0, previous = 0;
    for (const TreeItem& item : items) {
        StandInTree.push_back({item.text});
        const std::size_t handle = StandInTree.size();
        (previous != 0 ? StandInTree[previous - 1].next : first) = handle;
        const std::size_t firstChild = AddToStandIn(item.children);
        StandInTree[handle - 1].firstChild = firstChild;
        previous = handle;
    }
    return first;
}

// Reads the control's whole tree into the stand-in's array.
void CopyTreeToStandIn(HWND window)
{
    StandInTree.clear();
    AddToStandIn(ReadTree(window));
}

// Milliseconds that one SendMessageA to `window` costs for a message answered at once.
double MessageCostMs(HWND window)
{
    const int count = 20000;
    return MedianMs(5, [&] {
               for (int i = 0; i < count; ++i) SendMessageA(window, TVM_GETCOUNT, 0, 0);
           }) /
           count;
}

// The clipboard part of a copy, for a text of `size` bytes. False when a call failed.
bool PlaceOnClipboard(HWND window, std::size_t size)
{
    if (!OpenClipboard(window)) return false;
    bool placed = false;
    if (EmptyClipboard()) {
        const HGLOBAL block = GlobalAlloc(GMEM_MOVEABLE, size + 1);
        if (block != nullptr) {
            if (void* memory = GlobalLock(block)) {
                std::memset(memory, 'x', size);
                static_cast<char*>(memory)[size] = '\0';
                GlobalUnlock(block);
                placed = SetClipboardData(CF_TEXT, block) != nullptr;
            }
            if (!placed) GlobalFree(block);
        }
    }
    return CloseClipboard() && placed;
}

std::size_t ClipboardTextSize(HWND window)
{
    std::size_t size = 0;
    if (!OpenClipboard(window)) return 0;
    if (const HANDLE data = GetClipboardData(CF_TEXT)) {
        if (const char* text = static_cast<const char*>(GlobalLock(data))) {
            size = std::strlen(text);
            GlobalUnlock(data);
        }
    }
    CloseClipboard();
    return size;
}

struct Row {
    std::string step;
    std::size_t items = 0;
    std::size_t messages = 0;
    double total = 0;       // the routine on the real window
    double standIn = 0;     // the routine on the stand-in window
    double reader = 0;
    double clipboard = 0;
    double paint = -1;      // the painting that the rebuild causes afterwards; -1: none
    double remove = -1;     // of the control's work: TVM_DELETEITEM of the whole tree
    double ownParent = -1;  // the rebuild with the tree's notifications going to this process
    double noParent = -1;   // the rebuild with a tree that has no window to notify
    std::size_t notifications = 0, deleteNotifications = 0;  // per rebuild, to the parent
};

void WriteRow(std::FILE* out, const Row& row, double realMessageMs, double standInMessageMs, bool last)
{
    const double messages = double(row.messages) * realMessageMs;
    const double ours = row.standIn - row.reader - row.clipboard - double(row.messages) * standInMessageMs;
    const double control = row.total - row.reader - row.clipboard - messages - ours;
    std::fprintf(out,
                 "  {\"step\": \"%s\", \"items\": %zu, \"messages\": %zu, \"total_ms\": %.3f, "
                 "\"reader_ms\": %.3f, \"control_ms\": %.3f, \"messages_ms\": %.3f, "
                 "\"clipboard_ms\": %.3f, \"ours_ms\": %.3f, \"paint_ms\": %.3f, \"delete_ms\": %.3f, "
                 "\"own_parent_ms\": %.3f, \"no_parent_ms\": %.3f, \"notifications\": %zu, "
                 "\"delete_notifications\": %zu}%s\n",
                 row.step.c_str(), row.items, row.messages, row.total, row.reader, control, messages,
                 row.clipboard, ours, row.paint, row.remove, row.ownParent, row.noParent,
                 row.notifications, row.deleteNotifications, last ? "" : ",");
}

}  // namespace

int main(int argc, char** argv)
{
    if (argc < 3) {
        std::fprintf(stderr, "usage: zelvora_viewer_bench CORPUS_DIR OUT_JSON [--quick]\n");
        return 1;
    }
    const bool quick = argc > 3 && std::strcmp(argv[3], "--quick") == 0;
    const std::vector<std::string> images = ImagesIn(NativePath(argv[1]));
    if (images.size() < 1000) {
        std::fprintf(stderr, "need 1,000 images in %s, found %zu\n", argv[1], images.size());
        return 1;
    }
    const HWND window = CreateViewerWindow(GetModuleHandleA(nullptr));
    const HWND standIn = CreateStandInWindow();
    const HWND countingParent = CreateCountingParent();
    const HWND ownParentTree = CreateTreeWithParent(countingParent);
    const HWND noParentTree = CreateTreeWithParent(nullptr);
    if (window == nullptr || standIn == nullptr || ownParentTree == nullptr || noParentTree == nullptr) {
        std::fprintf(stderr, "the windows could not be created\n");
        return 1;
    }
    PumpMessages();
    const double realMessageMs = MessageCostMs(window);
    const double standInMessageMs = MessageCostMs(standIn);

    std::vector<Row> rows;
    for (const std::size_t files : {std::size_t(1), std::size_t(100), std::size_t(1000)}) {
        const int runs = quick ? 1 : (files == 1000 ? 3 : 7);
        DroppedFiles.assign(images.begin(), images.begin() + std::ptrdiff_t(files));
        RefreshImportTree(window);  // warm: the files in the cache, a tree of this size to delete
        PumpMessages();
        Row row;
        row.step = "RefreshImportTree, drop of " + std::to_string(files) + (files == 1 ? " file" : " files");
        row.items = std::size_t(TreeView_GetCount(window));
        // Interleaved runs, so that a busy machine weighs on every figure alike.
        std::vector<double> rebuilds, paints, readers, standIns, removes, ownParents, noParents;
        RefreshImportTree(ownParentTree);
        RefreshImportTree(noParentTree);
        ImportList list;
        for (int run = 0; run < runs; ++run) {
            double start = NowMs();
            RefreshImportTree(window);
            const double built = NowMs();
            PumpMessages();
            rebuilds.push_back(built - start);
            paints.push_back(NowMs() - built);
            start = NowMs();
            for (const std::string& path : DroppedFiles) GetImportList(path, list, 1);
            readers.push_back(NowMs() - start);
            StandInMessages = 0;
            start = NowMs();
            RefreshImportTree(standIn);
            standIns.push_back(NowMs() - start);
            row.messages = StandInMessages;
            Notifications = DeleteNotifications = 0;
            start = NowMs();
            RefreshImportTree(ownParentTree);
            ownParents.push_back(NowMs() - start);
            row.notifications = Notifications;
            row.deleteNotifications = DeleteNotifications;
            start = NowMs();
            RefreshImportTree(noParentTree);
            noParents.push_back(NowMs() - start);
            PumpMessages();
        }
        // The deletion alone, as the next drop's rebuild begins with it; then the tree again.
        for (int run = 0; run < runs; ++run) {
            RefreshImportTree(window);
            PumpMessages();
            const double start = NowMs();
            TreeView_DeleteAllItems(window);
            removes.push_back(NowMs() - start);
        }
        RefreshImportTree(window);
        PumpMessages();
        row.remove = Median(removes);
        row.ownParent = Median(ownParents);
        row.noParent = Median(noParents);
        row.total = Median(rebuilds);
        row.paint = Median(paints);
        row.reader = Median(readers);
        row.standIn = Median(standIns);
        rows.push_back(row);
        std::printf("%s: %zu items, %.1f ms (on the stand-in %.1f ms, reader %.1f ms, deletion %.1f ms; "
                    "notifying this process %.1f ms, %zu notifications; notifying nobody %.1f ms)\n",
                    row.step.c_str(), row.items, row.total, row.standIn, row.reader, row.remove,
                    row.ownParent, row.notifications, row.noParent);
        std::fflush(stdout);
    }

    // One message about the item inserted first and about one inserted last, in the largest
    // tree: a control that finds an item by searching its list of items pays with the tree.
    const HTREEITEM firstItem = TreeView_GetRoot(window);
    HTREEITEM lastItem = firstItem;
    while (const HTREEITEM next = TreeView_GetNextSibling(window, lastItem)) lastItem = next;
    const int probes = quick ? 200 : 2000;
    const double firstItemUs = MedianMs(5, [&] {
        for (int i = 0; i < probes; ++i) TreeView_GetChild(window, firstItem);
    }) * 1000 / probes;
    const double lastItemUs = MedianMs(5, [&] {
        for (int i = 0; i < probes; ++i) TreeView_GetChild(window, lastItem);
    }) * 1000 / probes;

    // The largest tree is in the control: copy it, and copy the same tree from the stand-in.
    Row copy;
    copy.step = "CopyTreeToClipboard, tree of the 1,000-file drop";
    copy.items = std::size_t(TreeView_GetCount(window));
    const int runs = quick ? 1 : 5;
    copy.total = MedianMs(runs, [&] { CopyTreeToClipboard(window); });
    const std::size_t copied = ClipboardTextSize(window);
    CopyTreeToStandIn(window);
    StandInMessages = 0;
    copy.standIn = MedianMs(runs, [&] { CopyTreeToClipboard(standIn); });
    copy.messages = StandInMessages / std::size_t(runs);
    const std::size_t copiedFromStandIn = ClipboardTextSize(standIn);
    bool placed = true;
    copy.clipboard = MedianMs(runs, [&] { placed = PlaceOnClipboard(window, copied) && placed; });
    rows.push_back(copy);
    std::printf("%s: %zu bytes, %.1f ms (on the stand-in %.1f ms, clipboard calls %.1f ms)\n",
                copy.step.c_str(), copied, copy.total, copy.standIn, copy.clipboard);
    std::printf("one message: %.2f us to the viewer window, %.2f us to the stand-in; "
                "TVGN_CHILD of the first item %.2f us, of the last top-level item %.2f us\n",
                realMessageMs * 1000, standInMessageMs * 1000, firstItemUs, lastItemUs);

    std::FILE* out = std::fopen(NativePath(argv[2]).c_str(), "w");
    if (out == nullptr) return 1;
    std::fprintf(out,
                 "{\"copied_bytes\": %zu, \"copied_bytes_stand_in\": %zu, \"clipboard_ok\": %s, "
                 "\"message_us\": %.3f, \"stand_in_message_us\": %.3f, \"first_item_us\": %.3f, "
                 "\"last_item_us\": %.3f, \"rows\": [\n",
                 copied, copiedFromStandIn, placed ? "true" : "false", realMessageMs * 1000,
                 standInMessageMs * 1000, firstItemUs, lastItemUs);
    for (std::size_t i = 0; i < rows.size(); ++i)
        WriteRow(out, rows[i], realMessageMs, standInMessageMs, i + 1 == rows.size());
    std::fprintf(out, "]}\n");
    return std::fclose(out) == 0 ? 0 : 1;
}
