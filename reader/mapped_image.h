// Holds one image file open and mapped read-only for the length of one reader call.
#pragma once

#include <cstddef>
#include <string>

#include "import_list.h"

#ifdef _WIN32
#include <windows.h>
#endif

namespace zelvora::detail {

struct MappedImage {
#ifdef _WIN32
    HANDLE fileHandle = INVALID_HANDLE_VALUE;
    HANDLE mappingHandle = nullptr;
#else
    int fileHandle = -1;  // POSIX has no separate mapping object: the view is the mapping
    // The file's last change as the open saw it (seconds, nanoseconds): nothing keeps others
    // from writing to the file meanwhile, so a change during the call voids what was read.
    long long changedSeconds = 0;
    long long changedNanoseconds = 0;
#endif
    const unsigned char* view = nullptr;  // byte at file offset n is at view + n
    std::size_t viewSize = 0;             // bytes of the file; bound for every read
};

// Opens and maps the whole file; on false nothing stays open, and `failure` says which step
// failed: NotOpened (the open, or the path names a directory) or NotMapped.
bool OpenMappedImage(const std::string& path, MappedImage& image, ImportListFailure& failure);
bool OpenMappedImage(const std::string& path, MappedImage& image);

// Releases what a successful OpenMappedImage acquired: view, mapping, file.
void CloseMappedImage(MappedImage& image);

// True when part of the view could not be read while it was open (POSIX: the file was
// shrunk by someone else and those pages read as zeros); the results of the walk are void.
bool MappedImageLost(const MappedImage& image);

}  // namespace zelvora::detail
