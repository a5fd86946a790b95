// The clipboard export's whole contact with the clipboard, global memory and message box:
// the real Win32 functions by default; a test puts its own in their place to make one of
// them fail or to record the order of the calls.
#pragma once

#include <windows.h>

struct ClipboardCalls {
    BOOL(WINAPI* openClipboard)(HWND owner);
    BOOL(WINAPI* emptyClipboard)();
    HGLOBAL(WINAPI* globalAlloc)(UINT flags, SIZE_T bytes);
    LPVOID(WINAPI* globalLock)(HGLOBAL block);
    BOOL(WINAPI* globalUnlock)(HGLOBAL block);
    HANDLE(WINAPI* setClipboardData)(UINT format, HANDLE data);
    BOOL(WINAPI* closeClipboard)();
    HGLOBAL(WINAPI* globalFree)(HGLOBAL block);
    DWORD(WINAPI* getLastError)();
    int(WINAPI* messageBoxA)(HWND owner, LPCSTR text, LPCSTR caption, UINT flags);
};

// The real functions, as the table below starts.
extern const ClipboardCalls RealClipboardCalls;
// What CopyTreeToClipboard calls; equal to RealClipboardCalls unless a test changed it.
extern ClipboardCalls Clipboard;
