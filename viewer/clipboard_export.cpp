#include "clipboard_export.h"

#include <cstring>
#include <new>
#include <stdexcept>

#include "clipboard_calls.h"
#include "tree_text.h"
#include "viewer_window.h"

namespace {

HTREEITEM GetTreeItem(HWND window, WPARAM relation, HTREEITEM item)
{
    return reinterpret_cast<HTREEITEM>(
        SendMessageA(window, TVM_GETNEXTITEM, relation, reinterpret_cast<LPARAM>(item)));
}

void AppendItemLine(HWND window, std::string& text, HTREEITEM item, int depth)
{
    // Each item contributes at most its first MAX_PATH - 1 (259) characters.
    char buffer[MAX_PATH] = "";
    TVITEMA request = {};
    request.mask = TVIF_TEXT;
    request.hItem = item;
    request.pszText = buffer;
    request.cchTextMax = MAX_PATH;
    SendMessageA(window, TVM_GETITEMA, 0, reinterpret_cast<LPARAM>(&request));
    // The control may answer with a pointer of its own instead of filling the buffer; either
    // way no more than 259 characters are taken, and no byte beyond them is read.
    const char* itemText = request.pszText ? request.pszText : buffer;
    AppendTreeLine(text, depth, itemText, strnlen(itemText, MAX_PATH - 1));
}

// Reads the last error code of the call that has just failed and throws it.
[[noreturn]] void ThrowLastError()
{
    DWORD code = Clipboard.getLastError();
    throw code;
}

}  // namespace

void OnCopyKeyCharacter(HWND window, LPARAM lParam)
{
    const unsigned scanCode = (static_cast<unsigned long long>(lParam) >> 16) & 0xFF;
    if (scanCode != CopyKeyScanCode)
        return;
    if (static_cast<SHORT>(GetKeyState(VK_LCONTROL)) < 0)
        CopyTreeToClipboard(window);
}

int AppendTreeText(HWND window, std::string& text, HTREEITEM item, int depth)
{
    return AppendTreeLines(
        text, item, depth,
        [&](HTREEITEM line, int lineDepth) { AppendItemLine(window, text, line, lineDepth); },
        [&](HTREEITEM parent) { return GetTreeItem(window, TVGN_CHILD, parent); },
        [&](HTREEITEM sibling) { return GetTreeItem(window, TVGN_NEXT, sibling); });
}

void CopyTreeToClipboard(HWND window)
{
    std::string text;
    int progress = 0;
    HGLOBAL block = nullptr;

    try {
        // The whole text is assembled before the clipboard is touched. A text too large to
        // hold (tabs grow with the square of a deep tree's depth) must not leave the window
        // procedure as an exception: it is reported like a failing call, as the code for
        // lack of memory, and the clipboard stays as it was.
        int lineCount = 0;
        try {
            lineCount = AppendTreeText(window, text, GetTreeItem(window, TVGN_ROOT, nullptr), 0);
        } catch (const std::bad_alloc&) {
            throw static_cast<DWORD>(ERROR_NOT_ENOUGH_MEMORY);
        } catch (const std::length_error&) {
            throw static_cast<DWORD>(ERROR_NOT_ENOUGH_MEMORY);
        }
        if (lineCount == 0)
            return;

        if (!Clipboard.openClipboard(window))
            ThrowLastError();
        progress = 1;
        if (!Clipboard.emptyClipboard())
            ThrowLastError();
        block = Clipboard.globalAlloc(GMEM_MOVEABLE, text.size() + 1);
        if (!block)
            ThrowLastError();
        progress = 2;
        void* memory = Clipboard.globalLock(block);
        if (!memory)
            ThrowLastError();
        progress = 3;
        std::memcpy(memory, text.c_str(), text.size() + 1);
        // Nonzero: the block is still locked. Zero is success, whatever the last error says.
        if (Clipboard.globalUnlock(block))
            ThrowLastError();
        progress = 2;
        if (!Clipboard.setClipboardData(CF_TEXT, block))
            ThrowLastError();
        progress = 1;  // the block belongs to the clipboard now
        if (!Clipboard.closeClipboard())
            ThrowLastError();
    } catch (DWORD code) {
        std::string().swap(text);  // not needed any more; frees memory before the message
        std::string message = "Caught exception with error code " + std::to_string(code);
        Clipboard.messageBoxA(window, message.c_str(), ViewerCaption, MB_ICONERROR);
        if (progress >= 3)
            Clipboard.globalUnlock(block);
        if (progress >= 2)
            Clipboard.globalFree(block);
        if (progress >= 1)
            Clipboard.closeClipboard();
    }
}
