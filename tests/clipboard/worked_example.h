// The copied text of the tree C:\a.exe [KERNEL32.dll [ExitProcess, Sleep], USER32.dll
// [MessageBoxA]], C:\b.dll [ADVAPI32.dll [RegCloseKey]]: ten lines, 119 bytes.
#pragma once

inline constexpr char WorkedExampleText[] =
    "C:\\a.exe\r\n"
    "\tKERNEL32.dll\r\n"
    "\t\tExitProcess\r\n"
    "\t\tSleep\r\n"
    "\tUSER32.dll\r\n"
    "\t\tMessageBoxA\r\n"
    "\r\n"
    "C:\\b.dll\r\n"
    "\tADVAPI32.dll\r\n"
    "\t\tRegCloseKey\r\n";
