// Writes the clipboard's CF_TEXT block to standard output, every byte of it (the zero byte at
// its end included), unchanged: how a Windows program that pastes sees the copied tree.
// Exits 1 when the clipboard holds no CF_TEXT.
#include <windows.h>

#include <cstdio>
#include <fcntl.h>
#include <io.h>

int main()
{
    _setmode(_fileno(stdout), _O_BINARY);
    int status = 1;
    if (!OpenClipboard(nullptr)) return status;
    if (HANDLE block = GetClipboardData(CF_TEXT)) {
        if (const void* bytes = GlobalLock(block)) {
            std::fwrite(bytes, 1, GlobalSize(block), stdout);
            GlobalUnlock(block);
            status = 0;
        }
    }
    CloseClipboard();
    return status;
}
