// POSIX layer: a read-only mmap of a non-empty regular file.
//
// Nothing stops another process from shrinking the file while it is mapped; touching a page
// past the new end raises SIGBUS. A SIGBUS handler, installed by the first open and kept for
// the process (two system calls per file saved), replaces such a page of the open view with a
// page of zeros and marks the view as lost: the walk then meets zeros, which end every table
// and text, and the call fails like any unreadable file. A fault anywhere else, or while no
// view is open, goes to the handler that was installed before, or ends the process as usual.
#include "mapped_image.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>

namespace {

// The one view open at a time (the reader runs on one thread and holds one file per call).
volatile std::uintptr_t activeViewStart = 0;
volatile std::uintptr_t activeViewEnd = 0;
volatile sig_atomic_t activeViewLost = 0;
std::uintptr_t pageSize = 0;
struct sigaction previousBusAction;
bool busHandlerInstalled = false;

void OnBusError(int signalNumber, siginfo_t* info, void* context)
{
    const auto address = reinterpret_cast<std::uintptr_t>(info->si_addr);
    if (address >= activeViewStart && address < activeViewEnd) {
        void* page = reinterpret_cast<void*>(address & ~(pageSize - 1));
        if (mmap(page, pageSize, PROT_READ, MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED, -1, 0) !=
            MAP_FAILED) {
            activeViewLost = 1;
            return;  // the faulting read is retried and now reads zeros
        }
    }
    // Not a fault of ours: hand it to whoever handled SIGBUS before, or die of it.
    if (previousBusAction.sa_flags & SA_SIGINFO) {
        if (previousBusAction.sa_sigaction != nullptr) {
            previousBusAction.sa_sigaction(signalNumber, info, context);
            return;
        }
    } else if (previousBusAction.sa_handler != SIG_DFL && previousBusAction.sa_handler != SIG_IGN) {
        previousBusAction.sa_handler(signalNumber);
        return;
    }
    signal(SIGBUS, SIG_DFL);  // the retried read faults again and ends the process
}

void InstallBusHandler()
{
    if (busHandlerInstalled) return;
    pageSize = static_cast<std::uintptr_t>(sysconf(_SC_PAGESIZE));
    struct sigaction action {};
    action.sa_sigaction = OnBusError;
    action.sa_flags = SA_SIGINFO;
    sigemptyset(&action.sa_mask);
    busHandlerInstalled = sigaction(SIGBUS, &action, &previousBusAction) == 0;
}

void WatchView(const unsigned char* view, std::size_t size)
{
    InstallBusHandler();
    activeViewLost = 0;
    activeViewStart = reinterpret_cast<std::uintptr_t>(view);
    activeViewEnd = activeViewStart + size;
}

void UnwatchView()
{
    activeViewStart = 0;
    activeViewEnd = 0;
}

}  // namespace

namespace zelvora::detail {

bool OpenMappedImage(const std::string& path, MappedImage& image)
{
    image = MappedImage{};
    // O_NONBLOCK: opening a FIFO must not wait for a writer; it is rejected below anyway.
    const int file = open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (file < 0) return false;
    struct stat status {};
    if (fstat(file, &status) != 0 || !S_ISREG(status.st_mode) || status.st_size <= 0 ||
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
    image.fileHandle = file;
    image.changedSeconds = status.st_ctim.tv_sec;
    image.changedNanoseconds = status.st_ctim.tv_nsec;
    image.view = static_cast<const unsigned char*>(view);
    image.viewSize = size;
    WatchView(image.view, size);
    return true;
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
    if (activeViewLost != 0) return true;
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
