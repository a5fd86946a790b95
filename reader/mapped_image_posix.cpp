// POSIX layer: the file is opened read-only and read with pread, block by block as the walk
// asks for it (import_walk.cpp keeps the blocks). Nothing is mapped, so a file that another
// process shrinks, or a page that the file system cannot read, raises no SIGBUS: the read
// comes back short or fails, and the call fails with Changed. No signal handler, mask or
// action of the process is touched.
#include "mapped_image.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>

#include "image_walk.h"
#include "import_walk.h"

namespace {

// All `count` bytes at `offset`, or false.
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
    // O_NONBLOCK: opening a FIFO must not wait for a writer; it is rejected below anyway.
    const int file = open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (file < 0) {
        openError = errno;
        return false;
    }
    struct stat status {};
    const bool statted = fstat(file, &status) == 0;
    // A directory opens read-only on POSIX; it is no file that could be opened as an image,
    // and fails as open(2) fails for writing one.
    if (statted && S_ISDIR(status.st_mode)) openError = EISDIR;
    else failure = ImportListFailure::NotMapped;
    if (!statted || !S_ISREG(status.st_mode) || status.st_size <= 0 ||
        static_cast<std::uint64_t>(status.st_size) > SIZE_MAX) {
        close(file);
        return false;
    }
    failure = ImportListFailure::None;
    image.fileHandle = file;
    image.modifiedSeconds = status.st_mtim.tv_sec;
    image.modifiedNanoseconds = status.st_mtim.tv_nsec;
    image.size = static_cast<std::size_t>(status.st_size);
    return true;
}

bool OpenMappedImage(const std::string& path, MappedImage& image, ImportListFailure& failure)
{
    int openError = 0;
    return OpenMappedImage(path, image, failure, openError);
}

bool OpenMappedImage(const std::string& path, MappedImage& image)
{
    ImportListFailure failure = ImportListFailure::None;
    return OpenMappedImage(path, image, failure);
}

void CloseMappedImage(MappedImage& image)
{
    close(image.fileHandle);
    image = MappedImage{};
}

ImportListFailure WalkMappedImage(const MappedImage& image, ImportList& list, ImportListMode mode)
{
    const ImageReader reader{ReadFileBytes, &image, image.size};
    return WalkImportDirectory(reader, list, mode, ImportTextBudget(image.size));
}

ImportListFailure WalkMappedImageImports(const MappedImage& image, ImageImports& result)
{
    const ImageReader reader{ReadFileBytes, &image, image.size};
    return WalkImageImports(reader, result, ImportTextBudget(image.size));
}

// A file shrunk under the walk shows in its reads; one that grew, or was shrunk and regrown,
// or was written in place, shows here: each moves the modification time. A rewrite that
// keeps the size and lands within the time stamp's granularity of the open leaves no trace.
bool MappedImageChanged(const MappedImage& image)
{
    struct stat status {};
    return fstat(image.fileHandle, &status) != 0 || static_cast<std::uint64_t>(status.st_size) != image.size ||
           status.st_mtim.tv_sec != image.modifiedSeconds || status.st_mtim.tv_nsec != image.modifiedNanoseconds;
}

}  // namespace zelvora::detail
