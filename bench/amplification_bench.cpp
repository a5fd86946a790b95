// What a call can cost for its input's size: for crafted images that make a few bytes name
// long texts many times over, and for the real PE32 images on this machine, the peak of heap
// memory held during the call (the entries, counted by a replacement operator new) and the CPU
// time, each per byte of input. The crafted families, at 64 KiB to 16 MiB:
//   one-name     every thunk names one hint/name entry whose name fills half the file
//   one-module   every descriptor names one module name that fills half the file
//   self-table   a descriptor table whose every descriptor names the table itself: every
//                field's bytes are non-zero, so the name runs to the terminating descriptor
// each read with the reader's budget (8 bytes per input byte plus 1 MiB, at most 32 MiB)
// and, beside it, with the former fixed budget of 256 MiB. Then the same families and one
// more, read from a file in 4 KiB blocks with pread as GetImportList reads on POSIX:
//   hopper       every thunk names a name in the next of more blocks than the reader keeps,
//                so that every name costs a read of its own
// with the reads made per KiB of input, the bytes they copied per input byte, the peak held
// and the CPU time (user and system) per input byte; and for the real images, the reads per
// file. Prints figures and judges none.
//   zelvora_amplification_bench [IMAGE...]   (no IMAGE: the toolchain's and Wine's PE32 DLLs)
#include <fcntl.h>
#include <glob.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <new>
#include <string>
#include <vector>

#include "import_list.h"
#include "import_walk.h"

// Every allocation of the program carries its size in front, so that the bytes held can be
// counted at each moment; the peak is what a call held at most.
namespace {

std::atomic<std::size_t> heldBytes{0};
std::atomic<std::size_t> peakBytes{0};
constexpr std::size_t Header = 16;  // keeps the alignment that operator new promises

void* CountedAllocation(std::size_t size)
{
    void* block = std::malloc(size + Header);
    if (block == nullptr) throw std::bad_alloc();
    *static_cast<std::size_t*>(block) = size;
    const std::size_t now = heldBytes += size;
    std::size_t peak = peakBytes.load();
    while (now > peak && !peakBytes.compare_exchange_weak(peak, now)) {
    }
    return static_cast<char*>(block) + Header;
}

void CountedRelease(void* pointer) noexcept
{
    if (pointer == nullptr) return;
    void* block = static_cast<char*>(pointer) - Header;
    heldBytes -= *static_cast<std::size_t*>(block);
    std::free(block);
}

}  // namespace

void* operator new(std::size_t size)
{
    return CountedAllocation(size);
}
void* operator new[](std::size_t size)
{
    return CountedAllocation(size);
}
void operator delete(void* pointer) noexcept
{
    CountedRelease(pointer);
}
void operator delete[](void* pointer) noexcept
{
    CountedRelease(pointer);
}
void operator delete(void* pointer, std::size_t) noexcept
{
    CountedRelease(pointer);
}
void operator delete[](void* pointer, std::size_t) noexcept
{
    CountedRelease(pointer);
}

namespace {

using namespace zelvora::detail;

void Put16(std::vector<unsigned char>& bytes, std::size_t at, std::uint32_t value)
{
    bytes[at] = std::uint8_t(value);
    bytes[at + 1] = std::uint8_t(value >> 8);
}

void Put32(std::vector<unsigned char>& bytes, std::size_t at, std::uint32_t value)
{
    for (int b = 0; b < 4; ++b) bytes[at + std::size_t(b)] = std::uint8_t(value >> (8 * b));
}

// Headers of a PE32 image of `size` bytes with one section over the whole file, at
// `sectionRva` and file offset 0 (the RVA of file offset n is sectionRva + n), and the import
// directory at file offset `directory`.
std::vector<unsigned char> Headers(std::size_t size, std::uint32_t sectionRva, std::size_t directory)
{
    std::vector<unsigned char> bytes(size, 0);
    constexpr std::size_t Nt = 0x40;
    Put16(bytes, 0, 0x5A4D);
    Put32(bytes, 60, Nt);
    Put32(bytes, Nt, 0x00004550);
    Put16(bytes, Nt + 4, 0x014C);
    Put16(bytes, Nt + 6, 1);
    Put16(bytes, Nt + 20, 224);
    Put16(bytes, Nt + 24, 0x10B);
    Put32(bytes, Nt + 128, sectionRva + std::uint32_t(directory));
    const std::size_t section = Nt + 24 + 224;
    std::memcpy(&bytes[section], ".idata", 6);
    Put32(bytes, section + 8, std::uint32_t(size));
    Put32(bytes, section + 12, sectionRva);
    Put32(bytes, section + 16, std::uint32_t(size));
    Put32(bytes, section + 20, 0);
    return bytes;
}

constexpr std::uint32_t Rva = 0x1000;
constexpr std::size_t Directory = 0x200;

std::vector<unsigned char> OneName(std::size_t size)
{
    std::vector<unsigned char> bytes = Headers(size, Rva, Directory);
    const std::size_t module = 0x300, hintName = 0x400, nameLength = size / 2;
    std::memcpy(&bytes[module], "A.dll", 5);
    std::memset(&bytes[hintName + 2], 'n', nameLength);
    const std::size_t thunks = (hintName + 2 + nameLength + 1 + 3) / 4 * 4;
    for (std::size_t at = thunks; at + 8 <= size; at += 4) Put32(bytes, at, Rva + std::uint32_t(hintName));
    Put32(bytes, Directory + 12, Rva + std::uint32_t(module));
    Put32(bytes, Directory + 16, Rva + std::uint32_t(thunks));
    return bytes;  // the last four bytes end the thunk array; the descriptor after it ends the table
}

std::vector<unsigned char> OneModule(std::size_t size)
{
    // The descriptors fill the first half, the module name the second.
    std::vector<unsigned char> bytes = Headers(size, Rva, Directory);
    const std::size_t thunks = 0x1F0;  // one import by ordinal, then the end
    Put32(bytes, thunks, 0x80000001u);
    const std::size_t name = size / 2;
    std::memset(&bytes[name], 'm', size - name - 1);
    for (std::size_t at = Directory; at + 40 <= name; at += 20) {
        Put32(bytes, at + 12, Rva + std::uint32_t(name));
        Put32(bytes, at + 16, Rva + thunks);
    }
    return bytes;
}

std::vector<unsigned char> SelfTable(std::size_t size)
{
    // The table at RVA 0x11111111: every byte of every field is non-zero, the Name of each
    // is the table's own RVA, and the name read there runs to the terminating descriptor.
    const std::size_t table = 0x400;
    const std::uint32_t sectionRva = 0x11111111u - std::uint32_t(table);
    std::vector<unsigned char> bytes = Headers(size, sectionRva, table);
    const std::size_t thunks = 0x300;  // RVA 0x11111011: non-zero bytes too
    Put32(bytes, thunks, 0x80000001u);
    const std::uint32_t thunkRva = sectionRva + std::uint32_t(thunks);
    for (std::size_t at = table; at + 40 <= size; at += 20) {
        Put32(bytes, at + 0, thunkRva);
        Put32(bytes, at + 4, 0x11111111u);
        Put32(bytes, at + 8, 0x11111111u);
        Put32(bytes, at + 12, 0x11111111u);
        Put32(bytes, at + 16, thunkRva);
    }
    return bytes;
}

std::vector<unsigned char> Hopper(std::size_t size)
{
    // The first half: the thunks; the second: one block after another, each starting with a
    // hint/name entry. The thunks name the blocks in turn, over and over.
    std::vector<unsigned char> bytes = Headers(size, Rva, Directory);
    constexpr std::size_t Block = 4096;
    const std::size_t module = 0x300, thunks = 0x1000, names = size / 2;
    std::memcpy(&bytes[module], "A.dll", 5);
    std::vector<std::size_t> blocks;
    for (std::size_t at = names; at + Block <= size; at += Block) {
        std::memcpy(&bytes[at + 2], "Hop", 3);
        blocks.push_back(at);
    }
    std::size_t next = 0;
    for (std::size_t at = thunks; at + 8 <= names; at += 4, next = (next + 1) % blocks.size())
        Put32(bytes, at, Rva + std::uint32_t(blocks[next]));
    Put32(bytes, Directory + 12, Rva + std::uint32_t(module));
    Put32(bytes, Directory + 16, Rva + std::uint32_t(thunks));
    return bytes;
}

struct Cost {
    ImportListFailure failure = ImportListFailure::None;
    std::size_t entries = 0;
    double peakHeld = 0;    // bytes
    double cpuSeconds = 0;  // one call
    double reads = 0;       // one call, read from a file
    double bytesRead = 0;
    int calls = 0;          // made for the figures
};

// A file read as GetImportList reads it, each read counted.
struct CountedFile {
    int descriptor = -1;
    mutable double reads = 0;
    mutable double bytesRead = 0;
};

bool ReadCounted(const void* source, std::uint64_t offset, unsigned char* into, std::size_t count)
{
    const auto& file = *static_cast<const CountedFile*>(source);
    file.reads += 1;
    file.bytesRead += double(count);
    return pread(file.descriptor, into, count, off_t(offset)) == ssize_t(count);
}

double CpuNow()
{
    timespec now{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &now);
    return double(now.tv_sec) + double(now.tv_nsec) * 1e-9;
}

// One call of `walk` (repeated for at least 50 ms of CPU, for a steady figure): the peak of
// what it held beyond what was held before it, and its CPU time.
template <typename Walk>
Cost MeasureCalls(const Walk& walk)
{
    Cost cost;
    int calls = 0;
    const double start = CpuNow();
    do {
        ImportList list;
        const std::size_t before = heldBytes.load();
        peakBytes = before;
        cost.failure = walk(list);
        cost.entries = list.size();
        cost.peakHeld = std::max(cost.peakHeld, double(peakBytes.load() - before));
        ++calls;
    } while (CpuNow() - start < 0.05);
    cost.cpuSeconds = (CpuNow() - start) / calls;
    cost.calls = calls;
    return cost;
}

Cost Measure(const std::vector<unsigned char>& bytes, std::uint64_t budget)
{
    return MeasureCalls(
        [&](ImportList& list) { return WalkImportDirectory(bytes.data(), bytes.size(), list, 1, budget); });
}

// The same, the image read from the file at `path` in blocks, each read counted.
Cost MeasureFile(const std::string& path, std::uint64_t size, std::uint64_t budget)
{
    CountedFile file;
    file.descriptor = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (file.descriptor < 0) return Cost{ImportListFailure::NotOpened};
    const ImageReader reader{ReadCounted, &file, size};
    Cost cost = MeasureCalls([&](ImportList& list) { return WalkImportDirectory(reader, list, 1, budget); });
    close(file.descriptor);
    cost.reads = file.reads / cost.calls;
    cost.bytesRead = file.bytesRead / cost.calls;
    return cost;
}

const char* DescribeShort(ImportListFailure failure)
{
    switch (failure) {
    case ImportListFailure::None: return "listed";
    case ImportListFailure::TooLarge: return "TooLarge";
    case ImportListFailure::OutsideFile: return "OutsideFile";
    default: return "other";
    }
}

void PrintCrafted()
{
    struct Family {
        const char* name;
        std::vector<unsigned char> (*build)(std::size_t);
    };
    const Family families[] = {{"one-name", OneName}, {"one-module", OneModule}, {"self-table", SelfTable}};
    std::printf("Crafted images, mode 1. Held: peak heap bytes during the call; /N: per input byte.\n");
    std::printf("%-11s %9s | %-11s %10s %8s %9s | %-11s %10s %8s %9s\n", "family", "size", "budget 8N+1M",
                "held", "held/N", "CPU ns/N", "fixed 256M", "held", "held/N", "CPU ns/N");
    for (const Family& family : families) {
        for (std::size_t size = 64 * 1024; size <= 16 * 1024 * 1024; size *= 4) {
            const std::vector<unsigned char> bytes = family.build(size);
            const Cost now = Measure(bytes, ImportTextBudget(size));
            const Cost fixed = Measure(bytes, 256ull * 1024 * 1024);
            const double n = double(size);
            std::printf("%-11s %8zuK | %-11s %9.1fM %8.2f %9.1f | %-11s %9.1fM %8.2f %9.1f\n", family.name,
                        size / 1024, DescribeShort(now.failure), now.peakHeld / 1048576, now.peakHeld / n,
                        now.cpuSeconds * 1e9 / n, DescribeShort(fixed.failure), fixed.peakHeld / 1048576,
                        fixed.peakHeld / n, fixed.cpuSeconds * 1e9 / n);
        }
    }
}

void PrintCraftedFromFiles(const char* scratch)
{
    struct Family {
        const char* name;
        std::vector<unsigned char> (*build)(std::size_t);
    };
    const Family families[] = {
        {"one-name", OneName}, {"one-module", OneModule}, {"self-table", SelfTable}, {"hopper", Hopper}};
    std::printf("\nThe same, read from a file in 4 KiB blocks (pread), budget 8N+1M. Reads/KiB: reads per KiB "
                "of input;\ncopied/N: bytes the reads copied per input byte; CPU: user and system.\n");
    std::printf("%-11s %9s | %-11s %9s %9s %10s %8s %9s\n", "family", "size", "result", "reads", "reads/KiB",
                "copied/N", "held/N", "CPU ns/N");
    const std::string path = std::string(scratch) + "/zelvora-amplification.bin";
    for (const Family& family : families) {
        for (std::size_t size = 64 * 1024; size <= 16 * 1024 * 1024; size *= 4) {
            const std::vector<unsigned char> bytes = family.build(size);
            {
                std::ofstream file(path, std::ios::binary | std::ios::trunc);
                file.write(reinterpret_cast<const char*>(bytes.data()), std::streamsize(bytes.size()));
            }
            const Cost cost = MeasureFile(path, size, ImportTextBudget(size));
            const double n = double(size);
            std::printf("%-11s %8zuK | %-11s %9.0f %9.2f %10.2f %8.2f %9.1f\n", family.name, size / 1024,
                        DescribeShort(cost.failure), cost.reads, cost.reads * 1024 / n, cost.bytesRead / n,
                        cost.peakHeld / n, cost.cpuSeconds * 1e9 / n);
        }
    }
    unlink(path.c_str());
}

}  // namespace

namespace {

std::vector<std::string> Glob(const char* pattern)
{
    glob_t found{};
    std::vector<std::string> paths;
    if (glob(pattern, 0, nullptr, &found) == 0) paths.assign(found.gl_pathv, found.gl_pathv + found.gl_pathc);
    globfree(&found);
    return paths;
}

void PrintReal(std::vector<std::string> paths)
{
    if (paths.empty()) {
        for (const char* pattern : {"/usr/lib/gcc/i686-w64-mingw32/*/*.dll", "/usr/i686-w64-mingw32/lib/*.dll",
                                    "/usr/lib/i386-linux-gnu/wine/i386-windows/*.dll",
                                    "/usr/lib/i386-linux-gnu/wine/i386-windows/*.exe"})
            for (std::string& path : Glob(pattern)) paths.push_back(std::move(path));
    }
    struct Figure {
        double heldPerByte;
        double cpuPerByte;
        std::string path;
    };
    std::vector<Figure> figures;
    double totalBytes = 0, totalHeld = 0, totalCpu = 0, totalReads = 0, maxReads = 0, totalFileCpu = 0;
    for (const std::string& path : paths) {
        std::ifstream file(path, std::ios::binary);
        const std::vector<unsigned char> bytes{std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>()};
        if (bytes.empty()) continue;
        const Cost cost = Measure(bytes, ImportTextBudget(bytes.size()));
        if (cost.failure != ImportListFailure::None || cost.entries == 0) continue;  // no PE32 list
        const double n = double(bytes.size());
        const Cost fromFile = MeasureFile(path, bytes.size(), ImportTextBudget(bytes.size()));
        totalReads += fromFile.reads;
        maxReads = std::max(maxReads, fromFile.reads);
        totalFileCpu += fromFile.cpuSeconds;
        figures.push_back({cost.peakHeld / n, cost.cpuSeconds * 1e9 / n, path});
        totalBytes += n;
        totalHeld += cost.peakHeld;
        totalCpu += cost.cpuSeconds;
    }
    std::printf("\nReal PE32 images listed: %zu of %zu files, %.1f MiB\n", figures.size(), paths.size(),
                totalBytes / 1048576);
    if (figures.empty()) return;
    const auto report = [&figures](const char* what, double Figure::*field) {
        std::sort(figures.begin(), figures.end(), [field](const Figure& a, const Figure& b) { return a.*field < b.*field; });
        std::printf("%-14s median %7.3f   90%% %7.3f   max %7.3f (%s)\n", what, figures[figures.size() / 2].*field,
                    figures[figures.size() * 9 / 10].*field, figures.back().*field, figures.back().path.c_str());
    };
    report("held/N", &Figure::heldPerByte);
    report("CPU ns/N", &Figure::cpuPerByte);
    std::printf("%-14s held/N %7.3f   CPU ns/N %7.3f\n", "all together", totalHeld / totalBytes,
                totalCpu * 1e9 / totalBytes);
    std::printf("%-14s reads per file: mean %.2f, max %.0f; CPU per file %.1f us (in memory %.1f us)\n",
                "from the files", totalReads / double(figures.size()), maxReads,
                totalFileCpu * 1e6 / double(figures.size()), totalCpu * 1e6 / double(figures.size()));
}

}  // namespace

int main(int argc, char** argv)
{
    PrintCrafted();
    const char* scratch = std::getenv("TMPDIR");
    PrintCraftedFromFiles(scratch != nullptr && *scratch != 0 ? scratch : "/tmp");
    PrintReal(std::vector<std::string>(argv + 1, argv + argc));
    return 0;
}
