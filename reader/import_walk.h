// The walk of the import directory over bytes already in memory (a mapped file, or a
// fuzzer's buffer). Every read is checked against `size`.
#pragma once

#include <cstddef>
#include <cstdint>

#include "import_list.h"

namespace zelvora::detail {

// A crafted image can make a few kilobytes name the same long text millions of times;
// the walk gives up (false) once the texts it has examined and produced exceed this budget,
// far above what any real image needs, instead of exhausting memory or time.
constexpr std::uint64_t MaxImportTextBytes = 256ull * 1024 * 1024;

// Empties `list` and fills it as GetImportList does; false (and an empty list) on any
// malformed or out-of-range structure, or once the texts exceed `textBudget` bytes.
bool ReadImportDirectory(const unsigned char* bytes, std::size_t size, ImportList& list,
                         ImportListMode mode, std::uint64_t textBudget = MaxImportTextBytes);

}  // namespace zelvora::detail
