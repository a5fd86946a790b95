// The export walk over the open file, read with pread block by block as the walk asks for
// it: no mapping, so a file that shrinks or a page that fails to read gives a short read, and
// the call fails with Changed. A read that a signal interrupts (EINTR) is made again.
#include "mapped_image_exports.h"

#include <unistd.h>

#include <cerrno>
#include <cstdint>

#include "export_walk.h"
#include "import_walk.h"

namespace {

// All `count` bytes at `offset`, or false.
bool ReadExactly(const void* source, std::uint64_t offset, unsigned char* into, std::size_t count)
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

ImportListFailure WalkMappedImageExports(const MappedImage& image, ImageExports& result)
{
    const ImageReader reader{ReadExactly, &image, image.size};
    return WalkImageExports(reader, result, ImportTextBudget(image.size));
}

}  // namespace zelvora::detail
