/* The least work that listing imports with a flush per line needs, as a yardstick for
 * zelvora: open, map, read only the bytes of the headers and import tables, and one write()
 * per output line straight from a reused buffer. Plain C linked as an ordinary C program, so
 * that it starts as cheaply as a process can: no C++ run time to load, relocate or initialise.
 * Same lines as zelvora for well-formed images; no per-entry allocation, no guard against a
 * file shrinking under it, no bound on a name beyond the line buffer.
 * With --list it keeps each file's lines in a list of separately allocated strings first and
 * writes them after the walk, as a reader that hands its caller the whole list must: the
 * floor of that design.
 * With --records it reads, from images of both layouts (PE32, PE32+), what ReadImageImports
 * gives: both import directories, each function's module, name or ordinal, hint, IAT slot and
 * (delay-load) module handle slot and attributes, into records with separately allocated
 * copies of the texts, freed after each file; it prints only the number of records. It reads
 * the file with pread in blocks of 4 KiB, as the reader does (see RecordFile).
 *   zelvora_floor [--list | --records [--check-after] [--passes N]] FILE... */
#include <fcntl.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <time.h>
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

/* --records: the file is read as the reader reads it, with pread in blocks of 4 KiB on demand
 * (a mapping costs more here: unmapping the pages that the walk touched is most of its time),
 * kept in eight slots, the oldest read giving way. */
enum { BlockSize = 4096, Slots = 8 };

typedef struct {
    int file;
    uint64_t size;
    int64_t tags[Slots];
    size_t last, next;
    unsigned char blocks[Slots][BlockSize];
} Source;

static const unsigned char* BlockOf(Source* source, uint64_t block)
{
    if (source->tags[source->last] == (int64_t)block) return source->blocks[source->last];
    for (size_t slot = 0; slot < Slots; ++slot) {
        if (source->tags[slot] == (int64_t)block) {
            source->last = slot;
            return source->blocks[slot];
        }
    }
    const size_t slot = source->next++ % Slots; /* the oldest read gives way */
    const uint64_t start = block * BlockSize;
    const size_t length = source->size - start < BlockSize ? (size_t)(source->size - start) : BlockSize;
    source->tags[slot] = -1;
    if (pread(source->file, source->blocks[slot], length, (off_t)start) != (ssize_t)length) return NULL;
    source->tags[slot] = (int64_t)block;
    source->last = slot;
    return source->blocks[slot];
}

static int Fetch(Source* source, uint64_t offset, unsigned char* into, size_t count)
{
    if (offset > source->size || source->size - offset < count) return 0;
    while (count > 0) {
        const unsigned char* block = BlockOf(source, offset / BlockSize);
        if (block == NULL) return 0;
        const size_t within = (size_t)(offset % BlockSize);
        const size_t piece = count < BlockSize - within ? count : BlockSize - within;
        memcpy(into, block + within, piece);
        into += piece;
        offset += piece;
        count -= piece;
    }
    return 1;
}

static int R32(Source* source, uint64_t offset, uint32_t* value)
{
    unsigned char field[4];
    if (!Fetch(source, offset, field, 4)) return 0;
    memcpy(value, field, 4); /* little-endian host */
    return 1;
}

static int R16(Source* source, uint64_t offset, uint32_t* value)
{
    unsigned char field[2];
    if (!Fetch(source, offset, field, 2)) return 0;
    *value = (uint32_t)field[0] | (uint32_t)field[1] << 8;
    return 1;
}

/* A copy of the zero-terminated text at `offset`, which may cross blocks. */
static char* CopyText(Source* source, uint64_t offset)
{
    if (offset < source->size) { /* the common case: the text ends in its first block */
        const unsigned char* block = BlockOf(source, offset / BlockSize);
        if (block == NULL) return NULL;
        const size_t within = (size_t)(offset % BlockSize);
        size_t room = BlockSize - within;
        if (source->size - offset < room) room = (size_t)(source->size - offset);
        const unsigned char* end = memchr(block + within, 0, room);
        if (end != NULL) {
            char* copy = malloc((size_t)(end - (block + within)) + 1);
            if (copy != NULL) memcpy(copy, block + within, (size_t)(end - (block + within)) + 1);
            return copy;
        }
    }
    char* copy = NULL;
    size_t length = 0;
    while (offset < source->size) {
        const unsigned char* block = BlockOf(source, offset / BlockSize);
        if (block == NULL) break;
        const size_t within = (size_t)(offset % BlockSize);
        size_t room = BlockSize - within;
        if (source->size - offset < room) room = (size_t)(source->size - offset);
        const unsigned char* end = memchr(block + within, 0, room);
        const size_t piece = end != NULL ? (size_t)(end - (block + within)) : room;
        char* grown = realloc(copy, length + piece + 1);
        if (grown == NULL) break;
        copy = grown;
        memcpy(copy + length, block + within, piece);
        length += piece;
        if (end != NULL) {
            copy[length] = 0;
            return copy;
        }
        offset += piece;
    }
    free(copy);
    return NULL;
}

/* One imported function, as the caller of ReadImageImports receives it. */
typedef struct {
    char* module;
    char* name;
    uint16_t ordinal, hint;
    uint32_t iat, handle;
    unsigned char byOrdinal, rvaBased, delayed;
} Record;

typedef struct {
    Record* records;
    size_t count, capacity, total;
} Records;

static void ForgetRecords(Records* records)
{
    for (size_t index = 0; index < records->count; ++index) {
        free(records->records[index].module);
        free(records->records[index].name);
    }
    records->count = 0;
}

static Record* NewRecord(Records* records)
{
    if (records->count == records->capacity) {
        const size_t capacity = records->capacity ? 2 * records->capacity : 64;
        Record* grown = realloc(records->records, capacity * sizeof *grown);
        if (grown == NULL) return NULL;
        records->records = grown;
        records->capacity = capacity;
    }
    Record* record = &records->records[records->count++];
    memset(record, 0, sizeof *record);
    return record;
}

enum { MostSections = 96 }; /* real images have a few dozen at most */

typedef struct {
    Source* source;
    uint32_t sections;
    uint32_t base[MostSections], end[MostSections], raw[MostSections];
    int wide;
} Walk;

/* Through the first section that holds it, else the RVA as the offset. */
static uint64_t OffsetOf(const Walk* walk, uint32_t rva)
{
    for (uint32_t index = 0; index < walk->sections; ++index)
        if (walk->base[index] <= rva && rva < walk->end[index]) return (uint32_t)(rva - walk->base[index] + walk->raw[index]);
    return rva;
}

static int ReadThunks(const Walk* walk, Records* records, const char* module, uint32_t names, uint32_t slots,
                      uint32_t handle, int delayed, int rvaBased)
{
    const uint64_t step = walk->wide ? 8 : 4;
    uint64_t thunk = OffsetOf(walk, names);
    const size_t moduleSize = strlen(module) + 1;
    for (uint32_t slot = slots;; thunk += step, slot += (uint32_t)step) {
        uint32_t low = 0, high = 0;
        if (!R32(walk->source, thunk, &low) || (walk->wide && !R32(walk->source, thunk + 4, &high))) return 0;
        if (low == 0 && high == 0) return 1;
        Record* record = NewRecord(records);
        if (record == NULL || (record->module = malloc(moduleSize)) == NULL) return 0;
        memcpy(record->module, module, moduleSize);
        record->iat = slot;
        record->handle = handle;
        record->delayed = (unsigned char)delayed;
        record->rvaBased = (unsigned char)rvaBased;
        if (walk->wide ? (high & 0x80000000u) != 0 : (low & 0x80000000u) != 0) {
            record->byOrdinal = 1;
            record->ordinal = (uint16_t)low;
            continue;
        }
        const uint64_t entry = OffsetOf(walk, low & 0x7FFFFFFFu);
        uint32_t hint = 0;
        if (!R16(walk->source, entry, &hint) || (record->name = CopyText(walk->source, entry + 2)) == NULL) return 0;
        record->hint = (uint16_t)hint;
    }
}

static int ReadModule(const Walk* walk, Records* records, uint32_t nameRva, uint32_t names, uint32_t slots,
                      uint32_t handle, int delayed, int rvaBased)
{
    char* module = CopyText(walk->source, OffsetOf(walk, nameRva));
    if (module == NULL) return 0;
    const int read = ReadThunks(walk, records, module, names, slots, handle, delayed, rvaBased);
    free(module);
    return read;
}

static int ReadRecords(Source* source, Records* records)
{
    uint32_t value = 0, nt = 0, count = 0, optional = 0, magic = 0, directories = 0, imports = 0, delays = 0;
    if (!R16(source, 0, &value) || value != 0x5A4D || !R32(source, 60, &nt) || !R32(source, nt, &value) ||
        value != 0x00004550 || !R16(source, (uint64_t)nt + 6, &count) || !R16(source, (uint64_t)nt + 20, &optional) ||
        !R16(source, (uint64_t)nt + 24, &magic))
        return 0;
    const int wide = magic == 0x20B;
    const uint64_t table = (uint64_t)nt + 24 + (wide ? 112 : 96);
    if (!R32(source, (uint64_t)nt + 24 + (wide ? 108 : 92), &directories) ||
        (directories > 1 && !R32(source, table + 8, &imports)) || (directories > 13 && !R32(source, table + 104, &delays)))
        return 0;
    static Walk walk;
    walk.source = source;
    walk.wide = wide;
    walk.sections = count < MostSections ? count : MostSections;
    for (uint32_t index = 0; index < walk.sections; ++index) {
        const uint64_t header = (uint64_t)nt + 24 + optional + index * 40ull;
        uint32_t virtualSize = 0;
        if (!R32(source, header + 8, &virtualSize) || !R32(source, header + 12, &walk.base[index]) ||
            !R32(source, header + 20, &walk.raw[index]))
            return 0;
        walk.end[index] = walk.base[index] + virtualSize;
    }
    if (imports != 0) {
        for (uint64_t descriptor = OffsetOf(&walk, imports);; descriptor += 20) {
            uint32_t lookup = 0, name = 0, slots = 0;
            if (!R32(source, descriptor, &lookup) || !R32(source, descriptor + 12, &name) ||
                !R32(source, descriptor + 16, &slots))
                return 0;
            if (name == 0 || slots == 0) break;
            if (!ReadModule(&walk, records, name, lookup ? lookup : slots, slots, 0, 0, 0)) return 0;
        }
    }
    if (delays != 0) {
        for (uint64_t descriptor = OffsetOf(&walk, delays);; descriptor += 32) {
            uint32_t attributes = 0, name = 0, handle = 0, slots = 0, names = 0;
            if (!R32(source, descriptor, &attributes) || !R32(source, descriptor + 4, &name) ||
                !R32(source, descriptor + 8, &handle) || !R32(source, descriptor + 12, &slots) ||
                !R32(source, descriptor + 16, &names))
                return 0;
            if (name == 0) break;
            if (names != 0 && !ReadModule(&walk, records, name, names, slots, handle, 1, attributes & 1)) return 0;
        }
    }
    return 1;
}

/* --check-after: a second fstat at the end of each file, as the reader makes to tell a file
 * that changed during the call (its size or modification time). */
static int checkAfter = 0;

static int RecordFile(const char* path, Records* records)
{
    static Source source; /* 32 KiB: not on the stack */
    source.file = open(path, O_RDONLY | O_CLOEXEC);
    if (source.file < 0) return 0;
    struct stat status;
    int read = 0;
    if (fstat(source.file, &status) == 0 && S_ISREG(status.st_mode) && status.st_size > 0) {
        source.size = (uint64_t)status.st_size;
        for (size_t slot = 0; slot < Slots; ++slot) source.tags[slot] = -1;
        source.last = source.next = 0;
        read = ReadRecords(&source, records);
        struct stat after;
        if (checkAfter && (fstat(source.file, &after) != 0 || after.st_size != status.st_size ||
                           after.st_mtim.tv_sec != status.st_mtim.tv_sec ||
                           after.st_mtim.tv_nsec != status.st_mtim.tv_nsec))
            read = 0;
    }
    close(source.file);
    records->total += records->count;
    ForgetRecords(records);
    return read;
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
    if (argc > 1 && strcmp(argv[1], "--records") == 0) {
        /* --records [--check-after] [--passes N]: N passes over the files, each timed; prints
         * the records of one pass, the median and the fastest pass in microseconds. */
        int first = 2, passes = 1;
        if (argc > first && strcmp(argv[first], "--check-after") == 0) {
            checkAfter = 1;
            ++first;
        }
        if (argc > first + 1 && strcmp(argv[first], "--passes") == 0) {
            passes = atoi(argv[first + 1]);
            first += 2;
        }
        if (passes < 1 || passes > 1000) return 2;
        static uint64_t times[1000];
        Records records = {NULL, 0, 0, 0};
        int failed = 0;
        for (int pass = 0; pass < passes; ++pass) {
            struct timespec start, end;
            records.total = 0;
            failed = 0;
            clock_gettime(CLOCK_MONOTONIC, &start);
            for (int index = first; index < argc; ++index) failed += !RecordFile(argv[index], &records);
            clock_gettime(CLOCK_MONOTONIC, &end);
            times[pass] = (uint64_t)(end.tv_sec - start.tv_sec) * 1000000000u + (uint64_t)(end.tv_nsec - start.tv_nsec);
        }
        for (int a = 1; a < passes; ++a) /* passes are few: insertion sort */
            for (int b = a; b > 0 && times[b - 1] > times[b]; --b) {
                const uint64_t swap = times[b];
                times[b] = times[b - 1];
                times[b - 1] = swap;
            }
        line.length = 0;
        if (!AppendDecimal(&line, (uint32_t)records.total) || !Append(&line, " records, median pass ", 22) ||
            !AppendDecimal(&line, (uint32_t)(times[passes / 2] / 1000)) || !Append(&line, " us, fastest ", 13) ||
            !AppendDecimal(&line, (uint32_t)(times[0] / 1000)) || !Append(&line, " us\n", 4) ||
            !WriteAll(1, line.text, line.length))
            return 2;
        free(records.records);
        return failed ? 1 : 0;
    }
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
