// Opening the Windows clipboard, which another process may hold for a moment.
#pragma once

#include <windows.h>

// OpenClipboard, but a refusal while another process holds the clipboard (under Wine the
// desktop process, for a moment after every change) is waited out, as WaitFor waits; a
// refusal while a window of this process holds it is a real failure, returned at once with
// OpenClipboard's error. It fits the export's seam.
BOOL WINAPI OpenClipboardWhenFree(HWND owner);
