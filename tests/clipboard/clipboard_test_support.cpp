#include "clipboard_test_support.h"

#include <cstring>
#include <mutex>

#include "box_watchdog.h"
#include "clipboard_calls.h"
#include "viewer_window.h"

std::vector<TreeNode> WorkedExampleTree()
{
    return {
        {"C:\\a.exe",
         {{"KERNEL32.dll", {{"ExitProcess", {}}, {"Sleep", {}}}},
          {"USER32.dll", {{"MessageBoxA", {}}}}}},
        {"C:\\b.dll", {{"ADVAPI32.dll", {{"RegCloseKey", {}}}}}},
    };
}

HWND CreateTreeWindow()
{
    HWND window = CreateViewerWindow(GetModuleHandleA(nullptr));
    // Everything sent to it must pass the viewer's own procedure.
    if (window && GetWindowLongPtrA(window, GWLP_WNDPROC) != reinterpret_cast<LONG_PTR>(&ViewerWindowProc))
        return nullptr;
    return window;
}

HTREEITEM AddTreeItem(HWND window, HTREEITEM parent, const std::string& text)
{
    TVINSERTSTRUCTA insert = {};
    insert.hParent = parent ? parent : TVI_ROOT;
    insert.hInsertAfter = TVI_LAST;
    insert.item.mask = TVIF_TEXT;
    insert.item.pszText = const_cast<char*>(text.c_str());
    insert.item.cchTextMax = static_cast<int>(text.size());
    return reinterpret_cast<HTREEITEM>(
        SendMessageA(window, TVM_INSERTITEMA, 0, reinterpret_cast<LPARAM>(&insert)));
}

void AddTreeItems(HWND window, HTREEITEM parent, const std::vector<TreeNode>& nodes)
{
    for (const TreeNode& node : nodes)
        AddTreeItems(window, AddTreeItem(window, parent, node.text), node.children);
}

void PutClipboardText(const std::string& text)
{
    OpenClipboardWhenFree(nullptr);
    EmptyClipboard();
    HGLOBAL block = GlobalAlloc(GMEM_MOVEABLE, text.size() + 1);
    std::memcpy(GlobalLock(block), text.c_str(), text.size() + 1);
    GlobalUnlock(block);
    SetClipboardData(CF_TEXT, block);
    CloseClipboard();
}

std::optional<std::string> ClipboardTextBlock()
{
    OpenClipboardWhenFree(nullptr);
    std::optional<std::string> bytes;
    if (HANDLE block = GetClipboardData(CF_TEXT)) {
        if (const char* memory = static_cast<const char*>(GlobalLock(block))) {
            bytes = std::string(memory, GlobalSize(block));
            GlobalUnlock(block);
        }
    }
    CloseClipboard();
    return bytes;
}

int ClipboardFormatCount()
{
    OpenClipboardWhenFree(nullptr);
    int count = CountClipboardFormats();
    CloseClipboard();
    return count;
}

namespace {

std::mutex recordLock;
CallRecord record;
FailingCall failingCall = FailNothing;
DWORD failureCode = 0;

void Note(const std::string& call)
{
    std::lock_guard<std::mutex> hold(recordLock);
    record.calls.push_back(call);
}

std::string Named(const char* name, HGLOBAL block)
{
    std::lock_guard<std::mutex> hold(recordLock);
    return std::string(name) + (block && block == record.block ? "(block)" : "(other)");
}

// Notes the call as failed, then leaves `failureCode` as the thread's last error.
bool Fails(FailingCall call, const std::string& name)
{
    if (failingCall != call) return false;
    Note(name + " failed");
    SetLastError(failureCode);
    return true;
}

BOOL WINAPI RecordOpen(HWND owner)
{
    if (Fails(FailOpen, "OpenClipboard")) return FALSE;
    BOOL result = OpenClipboardWhenFree(owner);
    Note(result ? "OpenClipboard" : "OpenClipboard refused");
    return result;
}

BOOL WINAPI RecordEmpty()
{
    if (Fails(FailEmpty, "EmptyClipboard")) return FALSE;
    Note("EmptyClipboard");
    return EmptyClipboard();
}

HGLOBAL WINAPI RecordAlloc(UINT flags, SIZE_T bytes)
{
    {
        std::lock_guard<std::mutex> hold(recordLock);
        record.allocatedBytes = bytes;
    }
    std::string name = "GlobalAlloc(" + std::to_string(flags) + ")";
    if (Fails(FailAlloc, name)) return nullptr;
    HGLOBAL block = GlobalAlloc(flags, bytes);
    // Wine's GlobalAlloc hands out zeroed memory, at least for a new block: filled, the block
    // shows every byte that the export leaves unwritten, the terminating zero among them.
    if (block && !(flags & GMEM_ZEROINIT)) {
        if (void* memory = GlobalLock(block)) {
            std::memset(memory, UnwrittenByte, GlobalSize(block));
            GlobalUnlock(block);
        }
    }
    {
        std::lock_guard<std::mutex> hold(recordLock);
        record.block = block;
    }
    Note(name);
    return block;
}

LPVOID WINAPI RecordLock(HGLOBAL block)
{
    if (Fails(FailLock, Named("GlobalLock", block))) return nullptr;
    Note(Named("GlobalLock", block));
    return GlobalLock(block);
}

BOOL WINAPI RecordUnlock(HGLOBAL block)
{
    // Failing leaves the block locked, as a real failure would; only the first unlock of a
    // run fails, so the handler's own unlock is real.
    if (failingCall == FailUnlock && !Called(Named("GlobalUnlock", block) + " failed"))
        if (Fails(FailUnlock, Named("GlobalUnlock", block))) return TRUE;
    BOOL stillLocked = GlobalUnlock(block);
    Note(Named("GlobalUnlock", block) + (stillLocked ? " still locked" : ""));
    return stillLocked;
}

HANDLE WINAPI RecordSet(UINT format, HANDLE data)
{
    std::string name = Named("SetClipboardData", data) + " format " + std::to_string(format);
    std::optional<std::string> bytes;
    if (const char* memory = data ? static_cast<const char*>(GlobalLock(data)) : nullptr) {
        bytes = std::string(memory, GlobalSize(data));
        GlobalUnlock(data);
    }
    {
        std::lock_guard<std::mutex> hold(recordLock);
        record.handedBytes = bytes;
    }
    if (Fails(FailSet, name)) return nullptr;
    Note(name);
    return SetClipboardData(format, data);
}

BOOL WINAPI RecordClose()
{
    // Only the first close of a run fails: the handler's second one is real.
    if (failingCall == FailClose && !Called("CloseClipboard failed"))
        if (Fails(FailClose, "CloseClipboard")) return FALSE;
    BOOL result = CloseClipboard();
    Note(result ? "CloseClipboard" : "CloseClipboard refused");
    return result;
}

HGLOBAL WINAPI RecordFree(HGLOBAL block)
{
    std::string name = Named("GlobalFree", block);
    HGLOBAL left = GlobalFree(block);
    Note(name + (left ? " refused" : ""));
    return left;
}

DWORD WINAPI RecordGetLastError()
{
    DWORD code = GetLastError();
    std::lock_guard<std::mutex> hold(recordLock);
    record.lastErrorRead = code;
    return code;
}

int WINAPI RecordMessageBox(HWND owner, LPCSTR text, LPCSTR caption, UINT flags)
{
    {
        std::lock_guard<std::mutex> hold(recordLock);
        record.boxText = text;
        record.boxCaption = caption;
        record.boxFlags = flags;
        record.boxOwner = owner;
    }
    Note("MessageBoxA");
    return MessageBoxA(owner, text, caption, flags);
}

}  // namespace

// Under Wine the desktop process opens the clipboard for a moment after every change, to
// offer the new content to X11. A refusal while another process holds it is waited out; a
// refusal while a window of this process holds it is the real failure that a test set up.
BOOL WINAPI OpenClipboardWhenFree(HWND owner)
{
    for (int attempt = 0;; ++attempt) {
        if (OpenClipboard(owner)) return TRUE;
        DWORD holder = 0;
        if (HWND open = GetOpenClipboardWindow()) GetWindowThreadProcessId(open, &holder);
        if (holder == GetCurrentProcessId() || attempt == 250) return FALSE;
        Sleep(20);
    }
}


void RecordClipboardCalls(FailingCall failing, DWORD code)
{
    {
        std::lock_guard<std::mutex> hold(recordLock);
        record = CallRecord();
    }
    failingCall = failing;
    failureCode = code;
    Clipboard = {RecordOpen, RecordEmpty, RecordAlloc,  RecordLock, RecordUnlock,
                 RecordSet,  RecordClose, RecordFree, RecordGetLastError, RecordMessageBox};
}

void RestoreClipboardCalls()
{
    Clipboard = RealClipboardCalls;
    failingCall = FailNothing;
}

CallRecord RecordedCalls()
{
    std::lock_guard<std::mutex> hold(recordLock);
    return record;
}

bool Called(const std::string& name)
{
    std::lock_guard<std::mutex> hold(recordLock);
    for (const std::string& call : record.calls)
        if (call == name) return true;
    return false;
}

namespace {

const char ErrorBoxCaption[] = "ZelvoraGui";

}  // namespace

ErrorBoxWatcher::ErrorBoxWatcher()
{
    ExpectedBoxCaption = ErrorBoxCaption;
    thread_ = CreateThread(nullptr, 0, Watch, this, 0, nullptr);
}

ErrorBoxWatcher::~ErrorBoxWatcher()
{
    Result();
}

ErrorBoxSeen ErrorBoxWatcher::Result()
{
    workReturned_ = true;
    if (thread_) {
        WaitForSingleObject(thread_, INFINITE);
        CloseHandle(thread_);
        thread_ = nullptr;
        ExpectedBoxCaption = nullptr;
    }
    return seen_;
}

namespace {

BOOL CALLBACK CollectStaticText(HWND child, LPARAM texts)
{
    char className[64] = "";
    GetClassNameA(child, className, sizeof className);
    char text[512] = "";
    GetWindowTextA(child, text, sizeof text);
    if (lstrcmpiA(className, "Static") == 0 && text[0] != '\0')
        reinterpret_cast<std::vector<std::string>*>(texts)->push_back(text);
    return TRUE;
}

}  // namespace

DWORD WINAPI ErrorBoxWatcher::Watch(void* self)
{
    ErrorBoxWatcher& watcher = *static_cast<ErrorBoxWatcher*>(self);
    ErrorBoxSeen& seen = watcher.seen_;
    HWND box = nullptr;
    for (int attempt = 0; attempt < 1000 && !box; ++attempt) {  // up to about 20 seconds
        box = FindWindowA("#32770", ErrorBoxCaption);
        // The box is modal within the work: once the work has returned it never comes.
        if (!box && watcher.workReturned_) break;
        if (!box) Sleep(20);
    }
    if (!box) return 0;
    Sleep(50);  // let the box finish its creation before reading it
    seen.found = true;
    std::vector<std::string> texts;
    EnumChildWindows(box, CollectStaticText, reinterpret_cast<LPARAM>(&texts));
    for (const std::string& text : texts) seen.text += text;
    seen.callsWhileOpen = RecordedCalls().calls;
    seen.clipboardOpenWindowWhileOpen = GetOpenClipboardWindow();
    seen.owner = GetWindow(box, GW_OWNER);
    PostMessageA(box, WM_COMMAND, IDOK, 0);
    return 0;
}

namespace {

DWORD WINAPI RunWork(void* work)
{
    (*static_cast<const std::function<void()>*>(work))();
    return 0;
}

}  // namespace

void RunWithStack(SIZE_T stackBytes, const std::function<void()>& work)
{
    HANDLE thread = CreateThread(nullptr, stackBytes, RunWork, const_cast<std::function<void()>*>(&work),
                                 STACK_SIZE_PARAM_IS_A_RESERVATION, nullptr);
    WaitForSingleObject(thread, INFINITE);
    CloseHandle(thread);
}
