// The export walk of an image file that OpenMappedImage holds open, read as the import walks
// read it (mapped_image.h): on POSIX with pread in blocks, on Windows through its view.
#pragma once

#include "image_exports.h"
#include "mapped_image.h"

namespace zelvora::detail {

// The walk of the open image's export directory, as ReadImageExports makes it (POSIX:
// Changed when a read of it came back short or failed).
ImportListFailure WalkMappedImageExports(const MappedImage& image, ImageExports& result);

}  // namespace zelvora::detail
