#include "viewer_test_support.h"

#include <shlobj.h>

#include <cstring>

#include "test_support.h"

HDROP MakeDrop(const std::vector<std::string>& names, bool wide)
{
    // Names in the test's ASCII range: one UTF-16 unit per character.
    const std::size_t unit = wide ? sizeof(WCHAR) : 1;
    std::size_t size = sizeof(DROPFILES) + unit;  // the list ends with an empty name
    for (const std::string& name : names) size += (name.size() + 1) * unit;
    const HGLOBAL memory = GlobalAlloc(GMEM_MOVEABLE | GMEM_ZEROINIT, size);
    if (memory == nullptr) return nullptr;
    auto* block = static_cast<unsigned char*>(GlobalLock(memory));
    auto* header = reinterpret_cast<DROPFILES*>(block);
    header->pFiles = sizeof(DROPFILES);
    header->fNC = FALSE;
    header->fWide = wide ? TRUE : FALSE;
    std::size_t offset = sizeof(DROPFILES);
    for (const std::string& name : names) {
        for (const char c : name) {
            const WCHAR character = static_cast<unsigned char>(c);
            std::memcpy(block + offset, &character, unit);  // little-endian: low byte first
            offset += unit;
        }
        offset += unit;  // the zero that ends the name
    }
    GlobalUnlock(memory);
    return static_cast<HDROP>(memory);
}

namespace {

struct ProcessWindowSearch {
    DWORD processId;
    HWND found;
};

BOOL CALLBACK MatchProcessTreeView(HWND window, LPARAM context)
{
    auto& search = *reinterpret_cast<ProcessWindowSearch*>(context);
    DWORD processId = 0;
    GetWindowThreadProcessId(window, &processId);
    char className[32] = "";
    GetClassNameA(window, className, sizeof className);
    if (processId != search.processId || std::strcmp(className, "SysTreeView32") != 0 ||
        !IsWindowVisible(window))
        return TRUE;
    search.found = window;
    return FALSE;
}

}  // namespace

HWND FindProcessTreeView(DWORD processId)
{
    const HANDLE process = OpenProcess(SYNCHRONIZE, FALSE, processId);
    HWND found = nullptr;
    WaitFor("the tree view of process " + std::to_string(processId), [&] {
        ProcessWindowSearch search = {processId, nullptr};
        EnumWindows(MatchProcessTreeView, reinterpret_cast<LPARAM>(&search));
        found = search.found;
        // A process that has ended (a viewer without a window ends after its error box)
        // shows no window any more.
        const bool ended = process != nullptr && WaitForSingleObject(process, 0) == WAIT_OBJECT_0;
        return found != nullptr || ended;
    });
    if (process != nullptr) CloseHandle(process);
    return found;
}
