/* The least work that reading an image's exports needs, as a yardstick for ReadImageExports:
 * open, read the headers and the export directory, its three tables and the texts they name,
 * and keep what a caller wants of each exported function (its ordinal, RVA, names and, for a
 * forwarder, its text) in records with separately allocated copies of the texts, freed after
 * each file. Plain C linked as an ordinary C program; the walk checks every read against the
 * file's size (no read outside the file) but keeps no budget and no guard against a file that
 * changes under it, and splits no forwarder text into its parts.
 *
 * How it reads a file: with pread in blocks of 4 KiB on demand, eight kept, the oldest read
 * giving way, as the reader reads; over Wine's DLLs that is also the cheapest way found. With
 * --whole-range it reads the export directory's whole range [RVA, RVA + Size) in one pread
 * after the headers, where linkers put the directory, its tables, the names and the forwarder
 * texts (a byte outside the range still comes through the blocks): fewer reads, but Wine's COM
 * DLLs declare ranges of 120 KiB and more of which the walk needs one block, so it copies 2.6
 * times the bytes and costs more.
 *
 *   zelvora_exports_floor [--whole-range] [--check-after] [--passes N] FILE...
 *       N passes over the files, each timed; prints the counts of one pass (records, names,
 *       forwarders), the median and the fastest pass in microseconds
 *   zelvora_exports_floor [--whole-range] --print FILE...
 *       one pass, printing every file's records as zelvora_image_exports_bench --print does
 *   zelvora_exports_floor --hash [--passes N] FILE...
 *       the same records, and from them each file's export hash as ComputeExportHash computes
 *       it (pefile's rules; SHA-256 from libcrypto), the names lowercased into one reused
 *       buffer; with one pass, prints each hash as zelvora_image_exports_bench --hash does */
#include <fcntl.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#ifdef ZELVORA_FLOOR_HASH
#include <openssl/evp.h>
#endif

enum { BlockSize = 4096, Slots = 8, MostSections = 96, MostRange = 1 << 20 };

/* The bytes of one file: blocks read on demand, and with --whole-range the export directory's
 * range read whole. */
typedef struct {
    int file;
    uint64_t size;
    unsigned char* range; /* the file's bytes [rangeStart, rangeStart + rangeSize) */
    uint64_t rangeStart, rangeSize, rangeCapacity;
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

/* The bytes from `offset` to the end of the range or block that holds it: at least one. */
static const unsigned char* Span(Source* source, uint64_t offset, size_t* room)
{
    if (offset - source->rangeStart < source->rangeSize) {
        *room = (size_t)(source->rangeSize - (offset - source->rangeStart));
        return source->range + (offset - source->rangeStart);
    }
    const unsigned char* block = BlockOf(source, offset / BlockSize);
    if (block == NULL) return NULL;
    const size_t within = (size_t)(offset % BlockSize);
    *room = source->size - offset < BlockSize - within ? (size_t)(source->size - offset) : BlockSize - within;
    return block + within;
}

static int Fetch(Source* source, uint64_t offset, unsigned char* into, size_t count)
{
    if (offset > source->size || source->size - offset < count) return 0;
    while (count > 0) {
        size_t room = 0;
        const unsigned char* bytes = Span(source, offset, &room);
        if (bytes == NULL) return 0;
        const size_t piece = count < room ? count : room;
        memcpy(into, bytes, piece);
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

/* A copy of the zero-terminated text at `offset`, which may cross blocks; NULL when it runs
 * past the end of the file. */
static char* CopyText(Source* source, uint64_t offset)
{
    char* copy = NULL;
    size_t length = 0;
    while (offset < source->size) {
        size_t room = 0;
        const unsigned char* bytes = Span(source, offset, &room);
        if (bytes == NULL) break;
        const unsigned char* end = memchr(bytes, 0, room);
        const size_t piece = end != NULL ? (size_t)(end - bytes) : room;
        if (end != NULL && copy == NULL) { /* the common case: the text ends where it starts */
            copy = malloc(piece + 1);
            if (copy != NULL) memcpy(copy, bytes, piece + 1);
            return copy;
        }
        char* grown = realloc(copy, length + piece + 1);
        if (grown == NULL) break;
        copy = grown;
        memcpy(copy + length, bytes, piece);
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

/* One exported function, and one name of the name table. */
typedef struct {
    uint64_t ordinal;
    uint32_t rva;
    char* forwarder; /* NULL unless forwarded */
    uint32_t firstName, lastName; /* indices into names; NoName when it has none */
} Record;

enum { NoName = 0xFFFFFFFFu };

typedef struct {
    char* text;
    uint32_t position, slot;
    uint32_t next; /* the record's next name, or NoName */
} Name;

typedef struct {
    char* dllName;
    Record* records;
    Name* names;
    uint32_t* recordOfSlot; /* slot index -> record index, or NoName for an empty slot */
    uint32_t functionCount; /* slots of the address table */
    size_t recordCount, nameCount, unbound;
    size_t recordCapacity, nameCapacity, slotCapacity;
    size_t totalRecords, totalNames, totalForwarders; /* over a pass */
} Exports;

static void Forget(Exports* exports)
{
    for (size_t index = 0; index < exports->recordCount; ++index) {
        exports->totalForwarders += exports->records[index].forwarder != NULL;
        free(exports->records[index].forwarder);
    }
    for (size_t index = 0; index < exports->nameCount; ++index) free(exports->names[index].text);
    free(exports->dllName);
    exports->totalRecords += exports->recordCount;
    exports->totalNames += exports->nameCount;
    exports->dllName = NULL;
    exports->recordCount = exports->nameCount = exports->unbound = 0;
    exports->functionCount = 0;
}

static int Reserve(void** array, size_t* capacity, size_t needed, size_t size)
{
    if (needed <= *capacity) return 1;
    size_t grown = *capacity ? *capacity : 64;
    while (grown < needed) grown *= 2;
    void* bigger = realloc(*array, grown * size);
    if (bigger == NULL) return 0;
    *array = bigger;
    *capacity = grown;
    return 1;
}

typedef struct {
    uint32_t sections;
    uint32_t base[MostSections], end[MostSections], raw[MostSections];
} Sections;

/* Through the first section that holds it, else the RVA as the offset. */
static uint64_t OffsetOf(const Sections* table, uint32_t rva)
{
    for (uint32_t index = 0; index < table->sections; ++index)
        if (table->base[index] <= rva && rva < table->end[index]) return (uint32_t)(rva - table->base[index] + table->raw[index]);
    return rva;
}

/* The directory's range in one read, when it lies in the file and is of a sensible size. */
static void ReadRange(Source* source, uint64_t start, uint32_t size)
{
    if (start >= source->size || size == 0) return;
    uint64_t length = source->size - start < size ? source->size - start : size;
    if (length > MostRange) return;
    if (length > source->rangeCapacity) {
        unsigned char* grown = realloc(source->range, length);
        if (grown == NULL) return;
        source->range = grown;
        source->rangeCapacity = length;
    }
    if (pread(source->file, source->range, length, (off_t)start) != (ssize_t)length) return;
    source->rangeStart = start;
    source->rangeSize = length;
}

static int useRange = 0;

static int ReadExports(Source* source, Exports* exports)
{
    uint32_t value = 0, nt = 0, count = 0, optional = 0, magic = 0, directories = 0, rva = 0, size = 0;
    if (!R16(source, 0, &value) || value != 0x5A4D || !R32(source, 60, &nt) || !R32(source, nt, &value) ||
        value != 0x00004550 || !R16(source, (uint64_t)nt + 6, &count) || !R16(source, (uint64_t)nt + 20, &optional) ||
        !R16(source, (uint64_t)nt + 24, &magic))
        return 0;
    const int wide = magic == 0x20B;
    const uint64_t table = (uint64_t)nt + 24 + (wide ? 112 : 96);
    if (!R32(source, (uint64_t)nt + 24 + (wide ? 108 : 92), &directories)) return 0;
    if (directories == 0) return 1;
    if (!R32(source, table, &rva)) return 0;
    if (rva == 0) return 1;
    if (!R32(source, table + 4, &size)) return 0;
    static Sections sections;
    sections.sections = count < MostSections ? count : MostSections;
    for (uint32_t index = 0; index < sections.sections; ++index) {
        const uint64_t header = (uint64_t)nt + 24 + optional + index * 40ull;
        uint32_t virtualSize = 0;
        if (!R32(source, header + 8, &virtualSize) || !R32(source, header + 12, &sections.base[index]) ||
            !R32(source, header + 20, &sections.raw[index]))
            return 0;
        sections.end[index] = sections.base[index] + virtualSize;
    }
    const uint64_t directory = OffsetOf(&sections, rva);
    if (useRange) ReadRange(source, directory, size < 40 ? 40 : size);
    uint32_t name = 0, base = 0, functions = 0, names = 0, slots = 0, pointers = 0, ordinals = 0;
    if (!R32(source, directory + 12, &name) || !R32(source, directory + 16, &base) ||
        !R32(source, directory + 20, &functions) || !R32(source, directory + 24, &names) ||
        !R32(source, directory + 28, &slots) || !R32(source, directory + 32, &pointers) ||
        !R32(source, directory + 36, &ordinals))
        return 0;
    if (name != 0 && (exports->dllName = CopyText(source, OffsetOf(&sections, name))) == NULL) return 0;
    if (functions > source->size / 4 || names > source->size / 4) return 0; /* more than the file holds */
    if (!Reserve((void**)&exports->records, &exports->recordCapacity, functions, sizeof(Record)) ||
        !Reserve((void**)&exports->recordOfSlot, &exports->slotCapacity, functions, sizeof(uint32_t)) ||
        !Reserve((void**)&exports->names, &exports->nameCapacity, names, sizeof(Name)))
        return 0;

    exports->functionCount = functions;
    const uint64_t slotTable = OffsetOf(&sections, slots);
    for (uint32_t slot = 0; slot < functions; ++slot) {
        uint32_t address = 0;
        if (!R32(source, slotTable + 4ull * slot, &address)) return 0;
        exports->recordOfSlot[slot] = NoName;
        if (address == 0) continue;
        exports->recordOfSlot[slot] = (uint32_t)exports->recordCount;
        Record* record = &exports->records[exports->recordCount++];
        record->ordinal = (uint64_t)base + slot;
        record->rva = address;
        record->forwarder = NULL;
        record->firstName = record->lastName = NoName;
        if (address >= rva && (uint64_t)address < (uint64_t)rva + size &&
            (record->forwarder = CopyText(source, OffsetOf(&sections, address))) == NULL)
            return 0;
    }
    const uint64_t pointerTable = OffsetOf(&sections, pointers), ordinalTable = OffsetOf(&sections, ordinals);
    for (uint32_t position = 0; position < names; ++position) {
        uint32_t text = 0, slot = 0;
        if (!R32(source, pointerTable + 4ull * position, &text) || !R16(source, ordinalTable + 2ull * position, &slot))
            return 0;
        Name* entry = &exports->names[exports->nameCount++];
        entry->position = position;
        entry->slot = slot;
        entry->next = NoName;
        if ((entry->text = CopyText(source, OffsetOf(&sections, text))) == NULL) return 0;
        const uint32_t owner = slot < functions ? exports->recordOfSlot[slot] : NoName;
        if (owner == NoName) {
            ++exports->unbound;
            continue;
        }
        Record* record = &exports->records[owner];
        if (record->lastName == NoName)
            record->firstName = position;
        else
            exports->names[record->lastName].next = position;
        record->lastName = position;
    }
    return 1;
}

/* Every record as zelvora_image_exports_bench --print writes it. */
static void Print(const char* path, const Exports* exports)
{
    printf("%s %s\n", path, exports->dllName ? exports->dllName : "");
    for (size_t index = 0; index < exports->recordCount; ++index) {
        const Record* record = &exports->records[index];
        printf("%llu %u", (unsigned long long)record->ordinal, record->rva);
        for (uint32_t name = record->firstName; name != NoName; name = exports->names[name].next)
            printf(" %s", exports->names[name].text);
        if (record->forwarder != NULL) printf(" -> %s", record->forwarder);
        putchar('\n');
    }
    for (size_t index = 0; index < exports->nameCount; ++index) {
        const Name* name = &exports->names[index];
        if (name->slot >= exports->functionCount || exports->recordOfSlot[name->slot] == NoName)
            printf("unbound %u %u %s\n", name->position, name->slot, name->text);
    }
}

#ifdef ZELVORA_FLOOR_HASH
enum { NameLimit = 512, RepeatsLimit = 10, DistinctLimit = 0x2000 };

/* pefile's check of a name: ASCII letters, digits and the printable punctuation but ';', '='. */
static int Accepted(const char* name, size_t length)
{
    for (size_t index = 0; index < length; ++index) {
        const unsigned char c = (unsigned char)name[index];
        if (c <= ' ' || c >= 127 || c == ';' || c == '=') return 0;
    }
    return 1;
}

/* (name, RVA) pairs seen, by open addressing; kept between files. */
typedef struct {
    uint32_t name, rva, repeats;
    uint64_t key;
} Seen;

static Seen* seen;
static size_t seenCapacity;
static char* joined;
static size_t joinedCapacity;

/* The export hash in 65 bytes of `hex`; "" when no name takes part. 0 when memory ran out. */
static int ExportHash(const Exports* exports, char hex[65])
{
    hex[0] = 0;
    size_t capacity = 16;
    while (capacity < 2 * (size_t)exports->nameCount) capacity *= 2;
    if (capacity > seenCapacity) {
        Seen* grown = realloc(seen, capacity * sizeof *grown);
        if (grown == NULL) return 0;
        seen = grown;
        seenCapacity = capacity;
    }
    memset(seen, 0xFF, capacity * sizeof *seen);
    size_t length = 0, distinct = 0;
    int any = 0;
    for (size_t position = 0; position < exports->nameCount; ++position) {
        const Name* name = &exports->names[position];
        if (name->slot >= exports->functionCount) return 1; /* pefile drops every export */
        const uint32_t owner = exports->recordOfSlot[name->slot];
        if (owner == NoName) continue; /* an empty slot */
        size_t size = strlen(name->text);
        if (size > NameLimit) size = NameLimit;
        if (!Accepted(name->text, size)) break;
        const uint32_t rva = exports->records[owner].rva;
        uint64_t key = 1469598103934665603ull ^ rva; /* FNV-1a of the name, from its RVA */
        for (size_t index = 0; index < size; ++index) key = (key ^ (unsigned char)name->text[index]) * 1099511628211ull;
        size_t at = (size_t)key & (capacity - 1);
        while (seen[at].name != NoName &&
               !(seen[at].key == key && seen[at].rva == rva &&
                 strncmp(exports->names[seen[at].name].text, name->text, NameLimit) == 0))
            at = (at + 1) & (capacity - 1);
        if (seen[at].name == NoName) {
            seen[at].name = (uint32_t)position;
            seen[at].rva = rva;
            seen[at].key = key;
            seen[at].repeats = 0;
            ++distinct;
        }
        if (++seen[at].repeats > RepeatsLimit || distinct > DistinctLimit) break;
        if (length + size + 1 > joinedCapacity) {
            const size_t grownSize = 2 * (length + size + 1);
            char* grown = realloc(joined, grownSize);
            if (grown == NULL) return 0;
            joined = grown;
            joinedCapacity = grownSize;
        }
        if (any) joined[length++] = ',';
        any = 1;
        for (size_t index = 0; index < size; ++index) {
            const char c = name->text[index];
            joined[length++] = c >= 'A' && c <= 'Z' ? (char)(c - 'A' + 'a') : c;
        }
    }
    if (!any) return 1;
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int digestLength = 0;
    if (EVP_Digest(joined, length, digest, &digestLength, EVP_sha256(), NULL) != 1) return 0;
    static const char digits[] = "0123456789abcdef";
    for (unsigned int index = 0; index < digestLength && index < 32; ++index) {
        hex[2 * index] = digits[digest[index] >> 4];
        hex[2 * index + 1] = digits[digest[index] & 15];
    }
    hex[64] = 0;
    return 1;
}
#endif

/* --check-after: a second fstat at the end of each file, as the reader makes to tell a file
 * that changed during the call (its size or modification time). */
static int checkAfter = 0;
static int printing = 0;
static int hashing = 0;
static int printHashes = 0; /* --hash with one pass */
static size_t hashes = 0; /* non-empty export hashes over a pass */

static int ExportFile(const char* path, Exports* exports)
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
        source.rangeStart = source.rangeSize = 0;
        read = ReadExports(&source, exports);
        struct stat after;
        if (checkAfter && (fstat(source.file, &after) != 0 || after.st_size != status.st_size ||
                           after.st_mtim.tv_sec != status.st_mtim.tv_sec ||
                           after.st_mtim.tv_nsec != status.st_mtim.tv_nsec))
            read = 0;
    }
    close(source.file);
    if (read && printing) Print(path, exports);
#ifdef ZELVORA_FLOOR_HASH
    char hex[65];
    if (read && hashing) {
        if (!ExportHash(exports, hex)) read = 0;
        hashes += hex[0] != 0;
        if (printHashes) printf("%s %s\n", hex, path);
    }
#endif
    Forget(exports);
    return read;
}

int main(int argc, char** argv)
{
    int first = 1, passes = 1;
    for (; first < argc && strncmp(argv[first], "--", 2) == 0; ++first) {
        if (strcmp(argv[first], "--whole-range") == 0) {
            useRange = 1;
        } else if (strcmp(argv[first], "--check-after") == 0) {
            checkAfter = 1;
        } else if (strcmp(argv[first], "--print") == 0) {
            printing = 1;
#ifdef ZELVORA_FLOOR_HASH
        } else if (strcmp(argv[first], "--hash") == 0) {
            hashing = 1;
#endif
        } else if (strcmp(argv[first], "--passes") == 0 && first + 1 < argc) {
            passes = atoi(argv[++first]);
        } else {
            fprintf(stderr, "usage: %s [--whole-range] [--check-after] [--hash] [--passes N | --print] FILE...\n", argv[0]);
            return 2;
        }
    }
    if (passes < 1 || passes > 1000 || (printing && passes != 1)) return 2;
    printHashes = hashing && passes == 1;
    static uint64_t times[1000];
    static Exports exports;
    int failed = 0;
    for (int pass = 0; pass < passes; ++pass) {
        struct timespec start, end;
        exports.totalRecords = exports.totalNames = exports.totalForwarders = 0;
        hashes = 0;
        failed = 0;
        clock_gettime(CLOCK_MONOTONIC, &start);
        for (int index = first; index < argc; ++index) failed += !ExportFile(argv[index], &exports);
        clock_gettime(CLOCK_MONOTONIC, &end);
        times[pass] = (uint64_t)(end.tv_sec - start.tv_sec) * 1000000000u + (uint64_t)(end.tv_nsec - start.tv_nsec);
    }
    for (int a = 1; a < passes; ++a) /* passes are few: insertion sort */
        for (int b = a; b > 0 && times[b - 1] > times[b]; --b) {
            const uint64_t swap = times[b];
            times[b] = times[b - 1];
            times[b - 1] = swap;
        }
    if (!printing && !printHashes)
        printf("%zu records, %zu names, %zu forwarders, %zu hashes, median pass %llu us, fastest %llu us\n", exports.totalRecords,
               exports.totalNames, exports.totalForwarders, hashes, (unsigned long long)(times[passes / 2] / 1000),
               (unsigned long long)(times[0] / 1000));
    return failed ? 1 : 0;
}
