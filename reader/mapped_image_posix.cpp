// POSIX layer: a read-only mmap of a non-empty regular file.
//
// Nothing stops another process from shrinking the file while it is mapped; touching a page
// past the new end raises SIGBUS. A SIGBUS handler, installed once for the process by the
// first open (two system calls per file saved) and kept, replaces such a page of the open view
// with a page of zeros and marks the view as lost: the walk then meets zeros, which end every
// table and text, and the call fails like any unreadable file. A fault anywhere else, and a
// SIGBUS sent rather than raised by a fault, go to the handler that was installed before, or
// get the action that was set before (ignored, or the end of the process), as without the
// reader.
//
// Calls may run on many threads at once, each with a view of its own. A fault is raised on the
// thread that touched the page, and only a thread's own walk touches its view, so the view
// being walked is kept per thread: the handler, running on the faulting thread, finds there
// the range that is its own, and a fault in one thread's view never reaches another's.
#include "mapped_image.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <mutex>

namespace {

// Read by the signal handler, so plain data in static TLS: "initial-exec" places it in the
// thread's block that exists from the thread's start (the program's own, or a library loaded
// with it), reached by a fixed offset from the thread pointer; the handler's read is then an
// ordinary load that allocates nothing and takes no lock. (The default model for code built
// position-independent may fetch it through __tls_get_addr, which can allocate on a thread's
// first use in a library loaded later with dlopen: not safe in a signal handler. A static
// library linked into a program, Debian's PIE programs included, gets the fixed offset either
// way; a shared library loaded by dlopen takes this from glibc's reserve of static TLS.)
struct WatchedView {
    std::uintptr_t start;
    std::uintptr_t end;
    sig_atomic_t lost;
};
#if defined(__GNUC__)
__attribute__((tls_model("initial-exec")))
#endif
thread_local volatile WatchedView watchedView = {0, 0, 0};

// Written once, before the handler is installed; only read afterwards.
std::uintptr_t pageSize = 0;
struct sigaction previousBusAction;
std::once_flag busHandlerOnce;

// The interrupted code may be about to read errno; the calls below must not change it.
struct KeptErrno {
    int value = errno;
    ~KeptErrno() { errno = value; }
};

void OnBusError(int signalNumber, siginfo_t* info, void* context)
{
    const KeptErrno keptErrno;
    // si_code > 0: the kernel raised it for the access that faulted, which is retried when
    // the handler returns. Zero or less: sent by kill, raise, sigqueue or pthread_kill, whose
    // si_addr is no address at all (the union holds the sender's process and user ids there).
    const bool fault = info != nullptr && info->si_code > 0;
    if (fault) {
        const auto address = reinterpret_cast<std::uintptr_t>(info->si_addr);
        if (address >= watchedView.start && address < watchedView.end) {
            void* page = reinterpret_cast<void*>(address & ~(pageSize - 1));
            if (mmap(page, pageSize, PROT_READ, MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED, -1, 0) !=
                MAP_FAILED) {
                watchedView.lost = 1;
                return;  // the faulting read is retried and now reads zeros
            }
        }
    }
    // Not ours: what would have happened without the reader. The earlier handler, if any.
    // The kernel takes SIG_DFL and SIG_IGN as such whatever the flags say (sa_handler and
    // sa_sigaction share their storage), so they are told apart before SA_SIGINFO is looked at.
    const auto previousHandler = previousBusAction.sa_handler;
    const bool ignored = previousHandler == SIG_IGN;
    if (previousHandler != SIG_DFL && !ignored) {
        if (previousBusAction.sa_flags & SA_SIGINFO)
            previousBusAction.sa_sigaction(signalNumber, info, context);
        else
            previousHandler(signalNumber);
        return;
    }
    if (!fault && ignored) return;  // a sent signal that the program chose to ignore
    // The default action, or a fault that the kernel would not let the program ignore: the
    // process ends by SIGBUS. A fault does so when the retried access faults again; a sent
    // signal is sent anew, blocked until this handler returns and then delivered to the
    // default action.
    struct sigaction defaultAction {};
    defaultAction.sa_handler = SIG_DFL;
    sigemptyset(&defaultAction.sa_mask);
    sigaction(SIGBUS, &defaultAction, nullptr);
    if (!fault) raise(SIGBUS);
}

void InstallBusHandler()
{
    // The earlier action is read before ours goes in, so that a fault on another thread in
    // between finds it already recorded.
    std::call_once(busHandlerOnce, [] {
        pageSize = static_cast<std::uintptr_t>(sysconf(_SC_PAGESIZE));
        if (sigaction(SIGBUS, nullptr, &previousBusAction) != 0) return;
        struct sigaction action {};
        action.sa_sigaction = OnBusError;
        action.sa_flags = SA_SIGINFO;
        sigemptyset(&action.sa_mask);
        sigaction(SIGBUS, &action, nullptr);
    });
}

void WatchView(const unsigned char* view, std::size_t size)
{
    watchedView.lost = 0;
    watchedView.start = reinterpret_cast<std::uintptr_t>(view);
    watchedView.end = watchedView.start + size;
}

void UnwatchView()
{
    watchedView.start = 0;
    watchedView.end = 0;
}

}  // namespace

namespace zelvora::detail {

bool OpenMappedImage(const std::string& path, MappedImage& image, ImportListFailure& failure)
{
    image = MappedImage{};
    InstallBusHandler();
    failure = ImportListFailure::NotOpened;
    // O_NONBLOCK: opening a FIFO must not wait for a writer; it is rejected below anyway.
    const int file = open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (file < 0) return false;
    struct stat status {};
    const bool statted = fstat(file, &status) == 0;
    // A directory opens read-only on POSIX; it is no file that could be opened as an image.
    if (!statted || !S_ISDIR(status.st_mode)) failure = ImportListFailure::NotMapped;
    if (!statted || !S_ISREG(status.st_mode) || status.st_size <= 0 ||
        static_cast<std::uint64_t>(status.st_size) > SIZE_MAX) {
        close(file);
        return false;
    }
    const auto size = static_cast<std::size_t>(status.st_size);
    void* view = mmap(nullptr, size, PROT_READ, MAP_PRIVATE, file, 0);
    if (view == MAP_FAILED) {
        close(file);
        return false;
    }
    failure = ImportListFailure::None;
    image.fileHandle = file;
    image.changedSeconds = status.st_ctim.tv_sec;
    image.changedNanoseconds = status.st_ctim.tv_nsec;
    image.view = static_cast<const unsigned char*>(view);
    image.viewSize = size;
    WatchView(image.view, size);
    return true;
}

bool OpenMappedImage(const std::string& path, MappedImage& image)
{
    ImportListFailure failure = ImportListFailure::None;
    return OpenMappedImage(path, image, failure);
}

void CloseMappedImage(MappedImage& image)
{
    UnwatchView();
    munmap(const_cast<unsigned char*>(image.view), image.viewSize);
    close(image.fileHandle);
    image = MappedImage{};
}

bool MappedImageLost(const MappedImage& image)
{
    if (watchedView.lost != 0) return true;
    // A shrink that keeps the last page raises no fault: the bytes past the new end just
    // read as zeros, which end tables and texts early. The file's size tells; a shrink that
    // was undone, or bytes written in place, show in its change time.
    struct stat status {};
    return fstat(image.fileHandle, &status) != 0 ||
           static_cast<std::uint64_t>(status.st_size) != image.viewSize ||
           status.st_ctim.tv_sec != image.changedSeconds ||
           status.st_ctim.tv_nsec != image.changedNanoseconds;
}

}  // namespace zelvora::detail
