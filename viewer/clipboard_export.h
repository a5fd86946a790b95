// Copies the whole tree to the clipboard as tab-indented CF_TEXT (left Ctrl + the C key).
#pragma once

#include <windows.h>
#include <commctrl.h>

#include <string>

// The copy key, by its place on the keyboard: the C key, whatever letter a layout gives it.
constexpr unsigned CopyKeyScanCode = 0x2E;

// The WM_CHAR row of ViewerWindowProc: copies when the character came from the key with
// scan code CopyKeyScanCode while the left Ctrl key is down. The caller consumes the message.
void OnCopyKeyCharacter(HWND window, LPARAM lParam);

void CopyTreeToClipboard(HWND window);
int AppendTreeText(HWND window, std::string& text, HTREEITEM item, int depth);
