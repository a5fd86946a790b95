// The walk of the import directory, over bytes already in memory (a mapped file, a fuzzer's
// buffer) or over a file read in blocks. Every read is checked against the image's size.
#pragma once

#include <cstddef>
#include <cstdint>

#include "image_reader.h"
#include "import_list.h"

namespace zelvora::detail {

// Empties `list` and fills it as GetImportList does; the reason it stopped (None: walked to
// the end), and an empty list unless None. `textBudget`: the limit of the texts, in bytes.
ImportListFailure WalkImportDirectory(const unsigned char* bytes, std::size_t size, ImportList& list,
                                      ImportListMode mode, std::uint64_t textBudget);

// The same walk over an image read through `reader`, in blocks of 4 KiB read on demand and
// kept in a buffer of a fixed size (32 KiB, the calling thread's own: LendBlockBytes in
// image_bytes.h). Changed when a read failed or came back short.
ImportListFailure WalkImportDirectory(const ImageReader& reader, ImportList& list, ImportListMode mode,
                                      std::uint64_t textBudget);

// The same, true for None; with ImportTextBudget(size) unless a budget is given.
bool ReadImportDirectory(const unsigned char* bytes, std::size_t size, ImportList& list, ImportListMode mode);
bool ReadImportDirectory(const unsigned char* bytes, std::size_t size, ImportList& list, ImportListMode mode,
                         std::uint64_t textBudget);

}  // namespace zelvora::detail
