// The walk of the import directory, over bytes already in memory (a mapped file, a fuzzer's
// buffer) or over a file read in blocks. Every read is checked against the image's size.
#pragma once

#include <cstddef>
#include <cstdint>

#include "import_list.h"

namespace zelvora::detail {

// A crafted image can make a few kilobytes name the same long text millions of times; the
// walk gives up (TooLarge) once the texts it has examined and produced exceed a budget that
// follows the input's size: the bytes an input may cost per byte of its own, plus a floor
// for small images. Real images need at most about 0.1 byte per byte; the synthetic images
// of the tests and benchmarks (100,000 short names from about 3 MB) need at most about 3.
constexpr std::uint64_t TextBudgetPerInputByte = 8;
constexpr std::uint64_t TextBudgetFloor = 1024 * 1024;
// And whatever the input's size, at most this: a file's size costs nothing when it is a hole
// (a small image padded out to gigabytes). The largest list of the real images that the
// tests hold (Wine's i386 and x86-64 DLLs and programs, MinGW-w64's DLLs, Go's images) takes
// 73,776 bytes (Wine's i386 kernel32.dll, 906 entries): this is about 450 times that, and
// about 4 times the 8,466,000 of the synthetic images' largest (100,000 entries).
constexpr std::uint64_t TextBudgetCeiling = 32 * 1024 * 1024;

// TextBudgetPerInputByte * size + TextBudgetFloor, at most TextBudgetCeiling.
std::uint64_t ImportTextBudget(std::size_t size);

// Empties `list` and fills it as GetImportList does; the reason it stopped (None: walked to
// the end), and an empty list unless None. `textBudget`: the limit of the texts, in bytes.
ImportListFailure WalkImportDirectory(const unsigned char* bytes, std::size_t size, ImportList& list,
                                      ImportListMode mode, std::uint64_t textBudget);

// Where the bytes of an image come from when they are not in memory (a file read piece by
// piece): `read` fills `into` with the `count` bytes at `offset` of `source`, always inside
// [0, size), and returns false when fewer came (the file shrank, or a read failed).
struct ImageReader {
    bool (*read)(const void* source, std::uint64_t offset, unsigned char* into, std::size_t count);
    const void* source;
    std::uint64_t size;  // the image's size when it was opened; no read goes past it
};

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
