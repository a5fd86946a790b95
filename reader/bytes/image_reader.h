// Where every walk's bytes come from when they are not in memory, and the bound on what a walk
// may spend: the two things that the reading layer hands to every walk of the reader.
#pragma once

#include <cstddef>
#include <cstdint>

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
inline std::uint64_t ImportTextBudget(std::size_t size)
{
    // Past the ceiling's size the product could wrap (a size near 2^64 on a 64-bit system).
    const std::uint64_t bySize = (TextBudgetCeiling - TextBudgetFloor) / TextBudgetPerInputByte;
    if (std::uint64_t(size) >= bySize) return TextBudgetCeiling;
    return TextBudgetPerInputByte * std::uint64_t(size) + TextBudgetFloor;
}

// Where the bytes of an image come from when they are not in memory (a file read piece by
// piece): `read` fills `into` with the `count` bytes at `offset` of `source`, always inside
// [0, size), and returns false when fewer came (the file shrank, or a read failed).
struct ImageReader {
    bool (*read)(const void* source, std::uint64_t offset, unsigned char* into, std::size_t count);
    const void* source;
    std::uint64_t size;  // the image's size when it was opened; no read goes past it
};

}  // namespace zelvora::detail
