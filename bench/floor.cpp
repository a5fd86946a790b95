// The least work that listing imports with a flush per line needs, as a yardstick for
// zelvora: open, map, read only the bytes of the headers and import tables, and one write()
// per output line straight from a reused buffer. Same lines as zelvora for well-formed
// images; no list, no per-entry allocation, no guard against a file shrinking under it.
// With --list it keeps each file's lines in a list of strings first and writes them after
// the walk, as a reader that hands its caller the whole list must: the floor of that design.
//   zelvora_floor [--list] FILE...
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

namespace {

bool WriteLine(int stream, const std::string& line)
{
    std::size_t done = 0;
    while (done < line.size()) {
        const ssize_t written = write(stream, line.data() + done, line.size() - done);
        if (written <= 0) return false;
        done += std::size_t(written);
    }
    return true;
}

struct Bytes {
    const unsigned char* data;
    std::uint64_t size;

    bool U32(std::uint64_t offset, std::uint32_t& value) const
    {
        if (offset > size || size - offset < 4) return false;
        std::memcpy(&value, data + offset, 4);  // little-endian host
        return true;
    }
    bool U16(std::uint64_t offset, std::uint32_t& value) const
    {
        if (offset > size || size - offset < 2) return false;
        value = std::uint32_t(data[offset]) | std::uint32_t(data[offset + 1]) << 8;
        return true;
    }
    // Appends the zero-terminated text at `offset` to `line`.
    bool Text(std::uint64_t offset, std::string& line) const
    {
        if (offset >= size) return false;
        const void* end = std::memchr(data + offset, 0, size - offset);
        if (end == nullptr) return false;
        line.append(reinterpret_cast<const char*>(data + offset),
                    static_cast<const unsigned char*>(end) - (data + offset));
        return true;
    }
};

// Where each line goes: written at once, or kept in `kept` until the walk is done.
struct Lines {
    std::vector<std::string>* kept;

    bool Emit(const std::string& line) const
    {
        if (kept == nullptr) return WriteLine(1, line);
        kept->push_back(line);
        return true;
    }
};

// Emits one line per import while walking; false on any malformed structure.
bool ListImports(const Bytes& image, std::string& line, const Lines& lines)
{
    std::uint32_t value = 0, nt = 0, rva = 0, count = 0, optional = 0;
    if (!image.U16(0, value) || value != 0x5A4D || !image.U32(60, nt) || !image.U32(nt, value) ||
        value != 0x00004550 || !image.U32(std::uint64_t(nt) + 128, rva) ||
        !image.U16(std::uint64_t(nt) + 6, count) || !image.U16(std::uint64_t(nt) + 20, optional))
        return false;
    std::uint32_t base = 0, raw = 0;
    bool found = false;
    for (std::uint32_t i = 0; i < count && !found; ++i) {
        const std::uint64_t header = std::uint64_t(nt) + 24 + optional + i * 40ull;
        std::uint32_t virtualSize = 0;
        if (!image.U32(header + 8, virtualSize) || !image.U32(header + 12, base) ||
            !image.U32(header + 20, raw))
            return false;
        found = base <= rva && rva < std::uint32_t(base + virtualSize);
    }
    if (!found) return false;
    auto offset = [&](std::uint32_t at) { return std::uint64_t(std::uint32_t(at - base + raw)); };

    for (std::uint64_t descriptor = offset(rva);; descriptor += 20) {
        std::uint32_t name = 0, thunks = 0;
        if (!image.U32(descriptor + 12, name)) return false;
        if (name == 0) return true;
        line.clear();
        if (!image.Text(offset(name), line) || !image.U32(descriptor + 16, thunks)) return false;
        line += ": ";
        const std::size_t moduleLength = line.size();
        for (std::uint64_t thunk = offset(thunks);; thunk += 4) {
            if (!image.U32(thunk, value)) return false;
            if (value == 0) break;
            line.resize(moduleLength);
            if (value & 0x80000000u) {
                line += '#';
                line += std::to_string(value & 0xFFFFu);
            } else if (!image.Text(offset(value) + 2, line)) {
                return false;
            }
            line += '\n';
            if (!lines.Emit(line)) return false;
        }
    }
}

bool ListFile(const char* path, std::string& line, const Lines& lines)
{
    const int file = open(path, O_RDONLY | O_CLOEXEC);
    if (file < 0) return false;
    struct stat status {};
    bool listed = false;
    if (fstat(file, &status) == 0 && S_ISREG(status.st_mode) && status.st_size > 0) {
        const auto size = std::size_t(status.st_size);
        void* view = mmap(nullptr, size, PROT_READ, MAP_PRIVATE, file, 0);
        if (view != MAP_FAILED) {
            listed = ListImports(Bytes{static_cast<const unsigned char*>(view), size}, line, lines);
            munmap(view, size);
        }
    }
    close(file);
    return listed;
}

}  // namespace

int main(int argc, char** argv)
{
    const bool keep = argc > 1 && std::strcmp(argv[1], "--list") == 0;
    std::vector<std::string> kept;
    const Lines lines{keep ? &kept : nullptr};
    std::string line;
    line.reserve(4096);
    for (int index = keep ? 2 : 1; index < argc; ++index) {
        line.assign("Imports for ").append(argv[index]).append(":\n");
        if (!WriteLine(1, line)) return 2;
        kept.clear();
        if (!ListFile(argv[index], line, lines)) {
            WriteLine(2, "GetImportList() failed\n");
            continue;
        }
        for (const std::string& entry : kept)
            if (!WriteLine(1, entry)) return 2;
    }
    return argc > 1 ? 0 : 1;
}
