/*
 * Defines the real Win32 function table and the replaceable copy the clipboard export calls.
 */
#include "clipboard_calls.h"

const ClipboardCalls RealClipboardCalls = {
    OpenClipboard, EmptyClipboard,   GlobalAlloc,    GlobalLock,   GlobalUnlock,
    SetClipboardData, CloseClipboard, GlobalFree, GetLastError, MessageBoxA,
};

// A copy, so replacing entries leaves RealClipboardCalls intact.
ClipboardCalls Clipboard = RealClipboardCalls;
