// POSIX layer: the file is opened read-only and read with pread, block by block as the walk
// asks for it (import_walk.cpp keeps the blocks). Nothing is mapped, so a file that another
// process shrinks, or a page that the file system cannot read, raises no SIGBUS: the read
// comes back short or fails, and the call fails with Changed. No signal handler, mask or
// action of the process is touched; a system call that a signal interrupts (EINTR: a
// handler installed without SA_RESTART, as Python's are, on a slow file system) is made
// again, but for close.
#include "mapped_image.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <string>


namespace {

int OpenUninterrupted(const char* path, int flags)
{
    int file = -1;
    do {
        file = open(path, flags);
    } while (file < 0 && errno == EINTR);
    return file;
}

bool StatUninterrupted(int file, struct stat& status)
{
    int result = -1;
    do {
        result = fstat(file, &status);
    } while (result != 0 && errno == EINTR);
    return result == 0;
}

// Once, whatever it returns: Linux (and most systems) releases the descriptor even when close
// fails with EINTR, and a second close could close another thread's new descriptor of that
// number.
void CloseOnce(int file)
{
    close(file);
}

constexpr int ReadFlags = O_RDONLY | O_NOCTTY | O_CLOEXEC;

#ifdef O_PATH
// The regular file at `path` opened as open(2) opens it without O_NONBLOCK: if a lease is
// being broken, the open waits until its holder gives it up (at most the system's
// lease-break-time, 45 s by default). It opens no FIFO, which would wait for a writer: the
// path is held first with O_PATH, which neither opens the file nor breaks a lease, and
// opened only if that is a regular file, then through /proc/self/fd, which opens that same
// file whatever the path names by then. Without /proc mounted, fails with EWOULDBLOCK.
int OpenWaitingForALease(const std::string& path)
{
    const int held = OpenUninterrupted(path.c_str(), O_PATH | O_CLOEXEC);
    if (held < 0) return -1;
    struct stat status {};
    int file = -1;
    if (StatUninterrupted(held, status)) {
        if (S_ISREG(status.st_mode)) {
            file = OpenUninterrupted(("/proc/self/fd/" + std::to_string(held)).c_str(), ReadFlags);
            if (file < 0 && errno == ENOENT) errno = EWOULDBLOCK;
        } else {
            // No longer the file of the first open: opened as that one was, never waiting.
            file = OpenUninterrupted(path.c_str(), ReadFlags | O_NONBLOCK);
        }
    }
    const int error = errno;
    CloseOnce(held);
    errno = error;
    return file;
}
#endif

// The file at `path`, read-only; -1 with errno when it cannot be opened.
int OpenImageFile(const std::string& path)
{
    // O_NONBLOCK: opening a FIFO must not wait for a writer; it is rejected later anyway.
    const int file = OpenUninterrupted(path.c_str(), ReadFlags | O_NONBLOCK);
#ifdef O_PATH
    // With O_NONBLOCK, an open that would break a lease (F_SETLEASE: Samba and the NFS server
    // take them) fails at once with EWOULDBLOCK, where other programs wait for its holder.
    // A FIFO opened for reading with O_NONBLOCK never fails so.
    if (file < 0 && errno == EWOULDBLOCK) return OpenWaitingForALease(path);
#endif
    return file;
}

// All `count` bytes at `offset`, or false. A read may bring fewer bytes than asked without
// any fault (FUSE and network file systems answer so): the rest is asked for again.
bool ReadFileBytes(const void* source, std::uint64_t offset, unsigned char* into, std::size_t count)
{
    const int file = static_cast<const zelvora::detail::MappedImage*>(source)->fileHandle;
    while (count > 0) {
        const ssize_t got = pread(file, into, count, off_t(offset));
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) return false;  // 0: the file ends before its size at the open
        into += got;
        offset += std::uint64_t(got);
        count -= std::size_t(got);
    }
    return true;
}

}  // namespace

namespace zelvora::detail {

bool OpenMappedImage(const std::string& path, MappedImage& image, ImportListFailure& failure, int& openError)
{
    image = MappedImage{};
    failure = ImportListFailure::NotOpened;
    openError = 0;
    const int file = OpenImageFile(path);
    if (file < 0) {
        openError = errno;
        return false;
    }
    struct stat status {};
    const bool statted = StatUninterrupted(file, status);
    // A directory opens read-only on POSIX; it is no file that could be opened as an image,
    // and fails as open(2) fails for writing one.
    if (statted && S_ISDIR(status.st_mode)) openError = EISDIR;
    else failure = ImportListFailure::NotMapped;
    if (!statted || !S_ISREG(status.st_mode) || status.st_size <= 0 ||
        static_cast<std::uint64_t>(status.st_size) > SIZE_MAX) {
        CloseOnce(file);
        return false;
    }
    failure = ImportListFailure::None;
    image.fileHandle = file;
    image.modifiedSeconds = status.st_mtim.tv_sec;
    image.modifiedNanoseconds = status.st_mtim.tv_nsec;
    image.size = static_cast<std::size_t>(status.st_size);
    return true;
}

void CloseMappedImage(MappedImage& image)
{
    CloseOnce(image.fileHandle);
    image = MappedImage{};
}

ImageReader MappedImageReader(const MappedImage& image)
{
    return ImageReader{ReadFileBytes, &image, image.size};
}

// A file shrunk under the walk shows in its reads; one that grew, or was shrunk and regrown,
// or was written in place, shows here: each moves the modification time. A rewrite that
// keeps the size and lands within the time stamp's granularity of the open leaves no trace.
bool MappedImageChanged(const MappedImage& image)
{
    struct stat status {};
    return !StatUninterrupted(image.fileHandle, status) || static_cast<std::uint64_t>(status.st_size) != image.size ||
           status.st_mtim.tv_sec != image.modifiedSeconds || status.st_mtim.tv_nsec != image.modifiedNanoseconds;
}

}  // namespace zelvora::detail
