/*
 * Calls CreateProcessA with no security attributes and the caller's environment, and starts it
 * again, three attempts in all, while it fails with ERROR_INTERNAL_ERROR.
 */
#include "windows_process.h"

BOOL CreateProcessOrRetryWineStartup(const char* application, char* commandLine, BOOL inheritHandles,
                                     DWORD creationFlags, const char* workingDirectory, STARTUPINFOA* startup,
                                     PROCESS_INFORMATION* process)
{
    constexpr int Attempts = 3;
    for (int attempt = 1;; ++attempt) {
        if (CreateProcessA(application, commandLine, nullptr, nullptr, inheritHandles, creationFlags, nullptr,
                           workingDirectory, startup, process))
            return TRUE;
        // On any other error, or on the third failure, it returns FALSE with GetLastError still
        // holding what CreateProcessA set.
        if (GetLastError() != ERROR_INTERNAL_ERROR || attempt == Attempts) return FALSE;
    }
}
