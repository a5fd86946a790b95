// Writes the clipboard's CF_TEXT block to standard output, every byte of it (the zero byte at
// its end included), unchanged: how a Windows program that pastes sees the copied tree.
// Exits 1 when the clipboard holds no CF_TEXT, 2 when it stays held by another process.
#include <windows.h>

#include <cstdio>
#include <fcntl.h>
#include <io.h>

#include "clipboard_wait.h"

int main()
{
    _setmode(_fileno(stdout), _O_BINARY);
    // Under Wine the desktop process holds the clipboard for a moment after each change.
    if (!OpenClipboardWhenFree(nullptr)) {
        std::fprintf(stderr, "clipboard_print: the clipboard stayed held by another process\n");
        return 2;
    }
    int status = 1;
    if (HANDLE block = GetClipboardData(CF_TEXT)) {
        if (const void* bytes = GlobalLock(block)) {
            std::fwrite(bytes, 1, GlobalSize(block), stdout);
            GlobalUnlock(block);
            status = 0;
        }
    }
    CloseClipboard();
    if (status != 0) std::fprintf(stderr, "clipboard_print: the clipboard holds no CF_TEXT\n");
    return status;
}
