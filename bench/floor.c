/* The least work that listing imports with a flush per line needs, as a yardstick for
 * zelvora: open, map, read only the bytes of the headers and import tables, and one write()
 * per output line straight from a reused buffer. Plain C linked as an ordinary C program, so
 * that it starts as cheaply as a process can: no C++ run time to load, relocate or initialise.
 * Same lines as zelvora for well-formed images; no per-entry allocation, no guard against a
 * file shrinking under it, no bound on a name beyond the line buffer.
 * With --list it keeps each file's lines in a list of separately allocated strings first and
 * writes them after the walk, as a reader that hands its caller the whole list must: the
 * floor of that design.
 *   zelvora_floor [--list] FILE... */
#include <fcntl.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

enum { LineCapacity = 1 << 16 };

static int WriteAll(int stream, const char* bytes, size_t size)
{
    while (size > 0) {
        const ssize_t written = write(stream, bytes, size);
        if (written <= 0) return 0;
        bytes += written;
        size -= (size_t)written;
    }
    return 1;
}

typedef struct {
    const unsigned char* data;
    uint64_t size;
} Bytes;

static int U32(const Bytes* image, uint64_t offset, uint32_t* value)
{
    if (offset > image->size || image->size - offset < 4) return 0;
    memcpy(value, image->data + offset, 4); /* little-endian host */
    return 1;
}

static int U16(const Bytes* image, uint64_t offset, uint32_t* value)
{
    if (offset > image->size || image->size - offset < 2) return 0;
    *value = (uint32_t)image->data[offset] | (uint32_t)image->data[offset + 1] << 8;
    return 1;
}

/* A line being built in a fixed buffer; the newline always has room. */
typedef struct {
    char text[LineCapacity];
    size_t length;
} Line;

static int Append(Line* line, const char* bytes, size_t size)
{
    if (size >= LineCapacity - line->length) return 0;
    memcpy(line->text + line->length, bytes, size);
    line->length += size;
    return 1;
}

/* Appends the zero-terminated text at `offset`. */
static int AppendText(const Bytes* image, uint64_t offset, Line* line)
{
    if (offset >= image->size) return 0;
    const unsigned char* start = image->data + offset;
    const unsigned char* end = memchr(start, 0, image->size - offset);
    return end != NULL && Append(line, (const char*)start, (size_t)(end - start));
}

static int AppendDecimal(Line* line, uint32_t value)
{
    char digits[10];
    size_t count = 0;
    do {
        digits[sizeof digits - ++count] = (char)('0' + value % 10);
        value /= 10;
    } while (value != 0);
    return Append(line, digits + sizeof digits - count, count);
}

/* Where each line goes: written at once, or kept until the walk is done. */
typedef struct {
    int keep;
    char** kept;
    size_t count, capacity;
} Lines;

static int Emit(Lines* lines, const Line* line)
{
    if (!lines->keep) return WriteAll(1, line->text, line->length);
    if (lines->count == lines->capacity) {
        const size_t capacity = lines->capacity ? 2 * lines->capacity : 16;
        char** grown = realloc(lines->kept, capacity * sizeof *grown);
        if (grown == NULL) return 0;
        lines->kept = grown;
        lines->capacity = capacity;
    }
    char* copy = malloc(line->length + 1);
    if (copy == NULL) return 0;
    memcpy(copy, line->text, line->length);
    copy[line->length] = 0;
    lines->kept[lines->count++] = copy;
    return 1;
}

static void ForgetKept(Lines* lines)
{
    for (size_t index = 0; index < lines->count; ++index) free(lines->kept[index]);
    lines->count = 0;
}

/* Emits one line per import while walking; 0 on any malformed structure. */
static int ListImports(const Bytes* image, Line* line, Lines* lines)
{
    uint32_t value = 0, nt = 0, rva = 0, count = 0, optional = 0;
    if (!U16(image, 0, &value) || value != 0x5A4D || !U32(image, 60, &nt) ||
        !U32(image, nt, &value) || value != 0x00004550 || !U32(image, (uint64_t)nt + 128, &rva) ||
        !U16(image, (uint64_t)nt + 6, &count) || !U16(image, (uint64_t)nt + 20, &optional))
        return 0;
    uint32_t base = 0, raw = 0;
    int found = 0;
    for (uint32_t index = 0; index < count && !found; ++index) {
        const uint64_t header = (uint64_t)nt + 24 + optional + index * 40ull;
        uint32_t virtualSize = 0;
        if (!U32(image, header + 8, &virtualSize) || !U32(image, header + 12, &base) ||
            !U32(image, header + 20, &raw))
            return 0;
        found = base <= rva && rva < (uint32_t)(base + virtualSize);
    }
    if (!found) return 0;
#define OFFSET(at) ((uint64_t)(uint32_t)((at) - base + raw))

    for (uint64_t descriptor = OFFSET(rva);; descriptor += 20) {
        uint32_t name = 0, thunks = 0;
        if (!U32(image, descriptor + 12, &name)) return 0;
        if (name == 0) return 1;
        line->length = 0;
        if (!AppendText(image, OFFSET(name), line) || !U32(image, descriptor + 16, &thunks) ||
            !Append(line, ": ", 2))
            return 0;
        const size_t moduleLength = line->length;
        for (uint64_t thunk = OFFSET(thunks);; thunk += 4) {
            if (!U32(image, thunk, &value)) return 0;
            if (value == 0) break;
            line->length = moduleLength;
            if (value & 0x80000000u) {
                if (!Append(line, "#", 1) || !AppendDecimal(line, value & 0xFFFFu)) return 0;
            } else if (!AppendText(image, OFFSET(value) + 2, line)) {
                return 0;
            }
            if (!Append(line, "\n", 1) || !Emit(lines, line)) return 0;
        }
    }
#undef OFFSET
}

static int ListFile(const char* path, Line* line, Lines* lines)
{
    const int file = open(path, O_RDONLY | O_CLOEXEC);
    if (file < 0) return 0;
    struct stat status;
    int listed = 0;
    if (fstat(file, &status) == 0 && S_ISREG(status.st_mode) && status.st_size > 0) {
        const size_t size = (size_t)status.st_size;
        void* view = mmap(NULL, size, PROT_READ, MAP_PRIVATE, file, 0);
        if (view != MAP_FAILED) {
            const Bytes image = {view, size};
            listed = ListImports(&image, line, lines);
            munmap(view, size);
        }
    }
    close(file);
    return listed;
}

int main(int argc, char** argv)
{
    static Line line; /* 64 KiB: not on the stack */
    Lines lines = {argc > 1 && strcmp(argv[1], "--list") == 0, NULL, 0, 0};
    for (int index = lines.keep ? 2 : 1; index < argc; ++index) {
        line.length = 0;
        if (!Append(&line, "Imports for ", 12) || !Append(&line, argv[index], strlen(argv[index])) ||
            !Append(&line, ":\n", 2) || !WriteAll(1, line.text, line.length))
            return 2;
        ForgetKept(&lines);
        if (!ListFile(argv[index], &line, &lines)) {
            WriteAll(2, "GetImportList() failed\n", 23);
            continue;
        }
        for (size_t kept = 0; kept < lines.count; ++kept)
            if (!WriteAll(1, lines.kept[kept], strlen(lines.kept[kept]))) return 2;
    }
    return argc > 1 ? 0 : 1;
}
