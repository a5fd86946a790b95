// The walk of an image's export directory into records: over bytes in memory or a file read
// in blocks, through the reading layer of image_bytes.h.
#pragma once

#include <cstddef>
#include <cstdint>

#include "image_exports.h"
#include "image_reader.h"

namespace zelvora::detail {

// Empties `exports` as a new ImageExports is, keeping its vectors' room for the next walk.
void ClearImageExports(ImageExports& exports);

// Resets `exports` and fills it as ReadImageExports does; the reason it stopped (None: the
// directory, if any, read whole), `exports` as new unless None. `textBudget`: the limit of
// what the walk may examine and keep, in bytes.
ImportListFailure WalkImageExports(const unsigned char* bytes, std::size_t size, ImageExports& exports,
                                   std::uint64_t textBudget);
// The same over a file read in blocks of 4 KiB on demand; Changed when a read failed or came
// back short.
ImportListFailure WalkImageExports(const ImageReader& reader, ImageExports& exports, std::uint64_t textBudget);

}  // namespace zelvora::detail
