#include "clipboard_export.h"

void OnCopyKeyCharacter(HWND, LPARAM) {}  // placeholder until the clipboard export lands
