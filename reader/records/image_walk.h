// The walk of both import directories of an image of either layout, into records: over bytes
// in memory or a file read in blocks, through the reading layer of image_bytes.h.
#pragma once

#include <cstddef>
#include <cstdint>

#include "image_imports.h"
#include "image_reader.h"

namespace zelvora::detail {

// Empties `image` as a new ImageImports is, keeping its lists' room for the next walk.
void ClearImageImports(ImageImports& image);

// Empties both lists of `image` and fills them as ReadImageImports does; the reason it
// stopped (None: the import directory walked to its end, the delay-load directory's own
// reason in image.delayImportsFailure), both lists empty unless None.
// `textBudget`: the limit of what the walk may examine and keep, in bytes.
ImportListFailure WalkImageImports(const unsigned char* bytes, std::size_t size, ImageImports& image,
                                   std::uint64_t textBudget);
// The same over a file read in blocks of 4 KiB on demand; Changed when a read failed or came
// back short.
ImportListFailure WalkImageImports(const ImageReader& reader, ImageImports& image, std::uint64_t textBudget);

}  // namespace zelvora::detail
