// Win32 layer: an exclusive open (share mode 0), an unnamed read-only mapping, one view.
#include "mapped_image.h"

#include <cstdint>

namespace zelvora::detail {

bool OpenMappedImage(const std::string& path, MappedImage& image, ImportListFailure& failure, int& openError)
{
    image = MappedImage{};
    failure = ImportListFailure::NotOpened;
    openError = 0;
    image.fileHandle =
        CreateFileA(path.c_str(), GENERIC_READ, 0, nullptr, OPEN_EXISTING, 0, nullptr);
    if (image.fileHandle == INVALID_HANDLE_VALUE) {
        openError = int(GetLastError());
        return false;
    }
    failure = ImportListFailure::NotMapped;

    image.mappingHandle = CreateFileMappingA(image.fileHandle, nullptr, PAGE_READONLY, 0, 0, nullptr);
    if (image.mappingHandle == nullptr) {
        CloseHandle(image.fileHandle);
        image.fileHandle = INVALID_HANDLE_VALUE;
        return false;
    }

    image.view = static_cast<const unsigned char*>(
        MapViewOfFile(image.mappingHandle, FILE_MAP_READ, 0, 0, 0));
    if (image.view == nullptr) {
        CloseHandle(image.mappingHandle);
        CloseHandle(image.fileHandle);
        image = MappedImage{};
        return false;
    }

    // Every read of the walk is checked against the file's size.
    LARGE_INTEGER fileSize{};
    if (!GetFileSizeEx(image.fileHandle, &fileSize) || fileSize.QuadPart <= 0 ||
        static_cast<std::uint64_t>(fileSize.QuadPart) > SIZE_MAX) {
        CloseMappedImage(image);
        return false;
    }
    image.size = static_cast<std::size_t>(fileSize.QuadPart);
    failure = ImportListFailure::None;
    return true;
}

void CloseMappedImage(MappedImage& image)
{
    UnmapViewOfFile(image.view);
    CloseHandle(image.mappingHandle);
    CloseHandle(image.fileHandle);
    image = MappedImage{};
}

// The exclusive open keeps anyone else from changing the file while it is mapped.
bool MappedImageChanged(const MappedImage&)
{
    return false;
}

}  // namespace zelvora::detail
