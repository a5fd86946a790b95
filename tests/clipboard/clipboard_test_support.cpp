#include "clipboard_test_support.h"

#include <cstring>
#include <mutex>

#include <gtest/gtest.h>

#include "box_watchdog.h"
#include "clipboard_calls.h"
#include "test_support.h"
#include "viewer_window.h"

std::vector<TreeItem> WorkedExampleTree()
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
    // A window whose procedure is not ViewerWindowProc yields null but is not destroyed.
    HWND window = CreateViewerWindow(GetModuleHandleA(nullptr));
    // Everything sent to it must pass the viewer's own procedure.
    if (window && GetWindowLongPtrA(window, GWLP_WNDPROC) != reinterpret_cast<LONG_PTR>(&ViewerWindowProc))
        return nullptr;
    return window;
}

namespace {

// Opens the clipboard for the test's own reads and writes. A clipboard that stays held, or
// that this process holds already, fails the running test, saying who holds it.
bool OpenClipboardForTest(const char* purpose)
{
    // When no window holds the clipboard, GetOpenClipboardWindow gives null and the holder is
    // reported as 0.
    if (OpenClipboardWhenFree(nullptr)) return true;
    DWORD holder = 0;
    const HWND open = GetOpenClipboardWindow();
    if (open) GetWindowThreadProcessId(open, &holder);
    ADD_FAILURE() << "cannot open the clipboard to " << purpose << ": held by window " << open
                  << " of process " << holder << " (this process: " << GetCurrentProcessId()
                  << "), error " << GetLastError() << ", after waiting up to "
                  << WaitLimitSeconds() << " s";
    return false;
}

}  // namespace

void PutClipboardText(const std::string& text)
{
    if (!OpenClipboardForTest("put text on it")) return;
    EmptyClipboard();
    // The extra byte holds the terminating zero that c_str supplies, so the block is a complete
    // CF_TEXT string.
    HGLOBAL block = GlobalAlloc(GMEM_MOVEABLE, text.size() + 1);
    std::memcpy(GlobalLock(block), text.c_str(), text.size() + 1);
    GlobalUnlock(block);
    // On success the clipboard owns the block; only on failure is it freed here.
    if (!SetClipboardData(CF_TEXT, block)) {
        ADD_FAILURE() << "SetClipboardData failed with error " << GetLastError();
        GlobalFree(block);
    }
    CloseClipboard();
}

std::optional<std::string> ClipboardTextBlock()
{
    if (!OpenClipboardForTest("read its text")) return std::nullopt;
    std::optional<std::string> bytes;
    if (HANDLE block = GetClipboardData(CF_TEXT)) {
        if (const char* memory = static_cast<const char*>(GlobalLock(block))) {
            // All GlobalSize bytes are kept, the zero and any rounding included, so "text from
            // before" reads back as its 16 characters plus '\0'.
            bytes = std::string(memory, GlobalSize(block));
            GlobalUnlock(block);
        }
    }
    CloseClipboard();
    return bytes;
}

int ClipboardFormatCount()
{
    // -1 tells an unopened clipboard apart from one that has zero formats.
    if (!OpenClipboardForTest("count its formats")) return -1;
    int count = CountClipboardFormats();
    CloseClipboard();
    return count;
}

namespace {

// The record is locked because the watcher thread reads it while the export's thread is still
// adding calls.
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
    // "(block)" needs a non-null handle equal to the last recorded GlobalAlloc result, so a null
    // handle is always "(other)".
    return std::string(name) + (block && block == record.block ? "(block)" : "(other)");
}

// Notes the call as failed, then leaves `failureCode` as the thread's last error.
bool Fails(FailingCall call, const std::string& name)
{
    if (failingCall != call) return false;
    Note(name + " failed");
    // The code is set after noting, so nothing done while noting can change it before the caller
    // reads it.
    SetLastError(failureCode);
    return true;
}

BOOL WINAPI RecordOpen(HWND owner)
{
    // A failed open never reaches the real clipboard, so it stays unopened.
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
        // The requested size is kept even when the allocation is made to fail.
        record.allocatedBytes = bytes;
    }
    std::string name = "GlobalAlloc(" + std::to_string(flags) + ")";
    if (Fails(FailAlloc, name)) return nullptr;
    HGLOBAL block = GlobalAlloc(flags, bytes);
    // Wine's GlobalAlloc hands out zeroed memory, at least for a new block: filled, the block
    // shows every byte that the export leaves unwritten, the terminating zero among them.
    if (block && !(flags & GMEM_ZEROINIT)) {
        if (void* memory = GlobalLock(block)) {
            // The fill covers GlobalSize, which may exceed the requested size.
            std::memset(memory, UnwrittenByte, GlobalSize(block));
            GlobalUnlock(block);
        }
    }
    {
        std::lock_guard<std::mutex> hold(recordLock);
        // A failed allocation leaves null here, so no later call is named "(block)".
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
    // GlobalUnlock returns nonzero while lock count remains, which the note reports.
    BOOL stillLocked = GlobalUnlock(block);
    Note(Named("GlobalUnlock", block) + (stillLocked ? " still locked" : ""));
    return stillLocked;
}

HANDLE WINAPI RecordSet(UINT format, HANDLE data)
{
    std::string name = Named("SetClipboardData", data) + " format " + std::to_string(format);
    std::optional<std::string> bytes;
    // The bytes are read through the real lock before the failure check, so handedBytes is kept
    // even when SetClipboardData is made to fail; this lock and unlock are not noted.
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
    // GlobalFree returns null on success and the handle itself on failure.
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
    // The real box is shown, so this blocks until the watcher dismisses it.
    return MessageBoxA(owner, text, caption, flags);
}

}  // namespace

void RecordClipboardCalls(FailingCall failing, DWORD code)
{
    {
        std::lock_guard<std::mutex> hold(recordLock);
        // The record is reset before the seam is swapped, so the first recorded call starts a
        // fresh list.
        record = CallRecord();
    }
    failingCall = failing;
    failureCode = code;
    Clipboard = {RecordOpen, RecordEmpty, RecordAlloc,  RecordLock, RecordUnlock,
                 RecordSet,  RecordClose, RecordFree, RecordGetLastError, RecordMessageBox};
}

void RestoreClipboardCalls()
{
    // The record is left as it was, so RecordedCalls still reads the run afterwards.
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
    // The caption is set before the thread starts, so the watchdog leaves the box to this watcher
    // from the start.
    ExpectedBoxCaption = ErrorBoxCaption;
    thread_ = CreateThread(nullptr, 0, Watch, this, 0, nullptr);
}

ErrorBoxWatcher::~ErrorBoxWatcher()
{
    Result();
}

ErrorBoxSeen ErrorBoxWatcher::Result()
{
    // Setting this lets a Watch still polling give up. A second call finds thread_ null and just
    // returns seen_.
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
    // Children with other classes or empty text are skipped. Returning TRUE keeps the enumeration
    // going.
    char className[64] = "";
    GetClassNameA(child, className, sizeof className);
    char text[512] = "";
    GetWindowTextA(child, text, sizeof text);
    if (lstrcmpiA(className, "Static") == 0 && text[0] != '\0')
        reinterpret_cast<std::vector<std::string>*>(texts)->push_back(text);
    return TRUE;
}

}  // namespace

namespace {

// The box's static texts, once it has been made in full: its message text is there.
std::string BoxTextOnceMade(HWND box)
{
    std::string joined;
    WaitFor("the error box's text", [&] {
        // A box that has closed ends the wait with whatever text was last joined.
        if (!IsWindow(box)) return true;
        std::vector<std::string> texts;
        EnumChildWindows(box, CollectStaticText, reinterpret_cast<LPARAM>(&texts));
        joined.clear();
        for (const std::string& text : texts) joined += text;
        return !joined.empty() && IsWindowVisible(box);
    });
    return joined;
}

}  // namespace

DWORD WINAPI ErrorBoxWatcher::Watch(void* self)
{
    ErrorBoxWatcher& watcher = *static_cast<ErrorBoxWatcher*>(self);
    ErrorBoxSeen& seen = watcher.seen_;
    // The box is modal within the work: the work cannot return while it is open, and once
    // the work has returned it never comes. So the watch lasts as long as the work does.
    HWND box = nullptr;
    // "#32770" is the dialog class message boxes use; the search repeats every 10 ms.
    while (!(box = FindWindowA("#32770", ErrorBoxCaption))) {
        if (watcher.workReturned_) return 0;
        Sleep(10);
    }
    seen.found = true;
    seen.text = BoxTextOnceMade(box);
    // The export is blocked inside MessageBoxA here, so these are the calls made before the box
    // appeared.
    seen.callsWhileOpen = RecordedCalls().calls;
    seen.clipboardOpenWindowWhileOpen = GetOpenClipboardWindow();
    seen.owner = GetWindow(box, GW_OWNER);
    // Posting IDOK closes the box and lets the export's MessageBoxA return.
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
    // With this flag stackBytes sets the reserved stack size. The const_cast only fits
    // CreateThread's void* parameter, and work outlives the thread because of the infinite wait
    // below.
    HANDLE thread = CreateThread(nullptr, stackBytes, RunWork, const_cast<std::function<void()>*>(&work),
                                 STACK_SIZE_PARAM_IS_A_RESERVATION, nullptr);
    WaitForSingleObject(thread, INFINITE);
    CloseHandle(thread);
}
