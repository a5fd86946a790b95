// Holds one image file open for the length of one reader call: on Windows opened without
// sharing and mapped read-only; on POSIX open and read in blocks with pread, which raises no
// signal when the file shrinks or a page fails (a read comes back short instead).
#pragma once

#include <cstddef>
#include <string>

#include "image_reader.h"
#include "import_list.h"

#ifdef _WIN32
#include <windows.h>
#endif

namespace zelvora::detail {

struct MappedImage {
#ifdef _WIN32
    HANDLE fileHandle = INVALID_HANDLE_VALUE;
    HANDLE mappingHandle = nullptr;
    const unsigned char* view = nullptr;  // byte at file offset n is at view + n
#else
    int fileHandle = -1;
    // The file's modification time as the open saw it (seconds, nanoseconds): nothing keeps
    // others from writing to the file meanwhile, so a change during the call voids what was
    // read. (Not the change time, which a chmod, link or rename moves too.)
    long long modifiedSeconds = 0;
    long long modifiedNanoseconds = 0;
#endif
    std::size_t size = 0;  // bytes of the file at the open; bound for every read
};

// Opens (and on Windows maps) the whole file; on false nothing stays open, and `failure` says
// which step failed: NotOpened (the open, or the path names a directory) or NotMapped (empty,
// or not a regular file; on Windows also a mapping that could not be made).
// `openError` is the system's code of the failed open (errno; on Windows GetLastError())
// when `failure` is NotOpened, else 0. Each layer defines this form; the shorter ones below
// are the same for both.
bool OpenMappedImage(const std::string& path, MappedImage& image, ImportListFailure& failure, int& openError);

inline bool OpenMappedImage(const std::string& path, MappedImage& image, ImportListFailure& failure)
{
    int openError = 0;
    return OpenMappedImage(path, image, failure, openError);
}

inline bool OpenMappedImage(const std::string& path, MappedImage& image)
{
    ImportListFailure failure = ImportListFailure::None;
    return OpenMappedImage(path, image, failure);
}

// Releases what a successful OpenMappedImage acquired.
void CloseMappedImage(MappedImage& image);

#ifndef _WIN32
// The open file as a walk reads it: block by block with pread (a short read of the file's end,
// or a failed read, makes the walk's read false, and the walk gives Changed).
ImageReader MappedImageReader(const MappedImage& image);
#endif

// Hands the open image to `walk` in the form that this system reads it in: on Windows its
// view, as walk(bytes, size); on POSIX as walk(MappedImageReader(image)). Each walk has both
// forms, so a caller writes one generic lambda:
//   WalkOpenImage(image, [&](const auto&... bytes) { return WalkX(bytes..., result, budget); })
template <class Walk>
auto WalkOpenImage(const MappedImage& image, Walk&& walk)
{
#ifdef _WIN32
    return walk(image.view, image.size);
#else
    return walk(MappedImageReader(image));
#endif
}

// One public call's life of a file: opens it (NotOpened or NotMapped, with `openError`, when
// that fails), hands it to walk(size, bytes...) as WalkOpenImage does, voids what was read when
// the file changed meanwhile (Changed), and closes it; the walk's reason in `failure`. When
// memory runs out, std::bad_alloc passes on after the file is closed, `failure` TooLarge.
template <class Walk>
void WalkImageFile(const std::string& path, ImportListFailure& failure, int& openError, Walk&& walk);

// True when the file is no longer as the open saw it (POSIX: its size or modification time
// differs); the results of the walk are then void. Always false on Windows, where the
// exclusive open keeps everyone else from changing the file.
bool MappedImageChanged(const MappedImage& image);

template <class Walk>
void WalkImageFile(const std::string& path, ImportListFailure& failure, int& openError, Walk&& walk)
{
    MappedImage file;
    if (!OpenMappedImage(path, file, failure, openError)) return;
    try {
        failure = WalkOpenImage(file, [&](const auto&... bytes) { return walk(file.size, bytes...); });
    } catch (...) {
        // Only std::bad_alloc comes here: the reader throws nothing of its own.
        failure = ImportListFailure::TooLarge;
        CloseMappedImage(file);
        throw;
    }
    // What the walk read is void if the file changed under it, whatever the walk concluded.
    if (MappedImageChanged(file)) failure = ImportListFailure::Changed;
    CloseMappedImage(file);
}

}  // namespace zelvora::detail
