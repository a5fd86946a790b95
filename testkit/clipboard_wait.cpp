/*
 * Retries OpenClipboard through WaitFor until it opens or a window of this process holds it; only
 * a real open returns TRUE, otherwise the last refusal's error is restored.
 */
#include "clipboard_wait.h"

#include "test_support.h"

BOOL WINAPI OpenClipboardWhenFree(HWND owner)
{
    bool heldHere = false;
    DWORD refusal = 0;
    const bool opened = WaitFor("the clipboard, held by another process", [&] {
        if (OpenClipboard(owner)) return true;
        refusal = GetLastError();
        DWORD holder = 0;
        if (HWND open = GetOpenClipboardWindow()) GetWindowThreadProcessId(open, &holder);
        heldHere = holder == GetCurrentProcessId();
        return heldHere;
    });
    if (opened && !heldHere) return TRUE;
    SetLastError(refusal);
    return FALSE;
}
