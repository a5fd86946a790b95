// Starting a Windows process in the tests.
#pragma once

#include <windows.h>

// CreateProcessA, except that a start which failed before the new process ran any code of its
// own is made again, three times in all at most. Wine on a busy machine now and then lets a
// new process end while its loader is still setting it up (about one start in six thousand
// here); CreateProcessA then fails with ERROR_INTERNAL_ERROR, and the program never ran.
// Any other failure is returned at once, with its error.
BOOL CreateProcessOrRetryWineStartup(const char* application, char* commandLine, BOOL inheritHandles,
                                     DWORD creationFlags, const char* workingDirectory, STARTUPINFOA* startup,
                                     PROCESS_INFORMATION* process);
