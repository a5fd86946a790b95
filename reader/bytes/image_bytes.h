// The reading layer of the walks: the one place where an image's bytes are read and checked
// against its size, from memory or through blocks of a file, and the translation of RVAs to
// file offsets through the section table. Shared by every walk of the reader.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "image_reader.h"
#include "import_list.h"

namespace zelvora::detail {

constexpr std::size_t BlockSize = 4096;  // a page: the unit in which the kernel reads a file anyway
constexpr std::size_t BlockCount = 8;    // headers, descriptors, thunks, names, with room to spare

// Room for the blocks of one BlockCache (BlockCount * BlockSize bytes), off the caller's
// stack, which may be a small thread's: the calling thread's own, made at its first call
// and freed when the thread ends, or, while that is in use (a call inside a call) or after
// the thread's own has gone at its end (a call from a destructor run at exit), one made for
// this call alone. The thread's own saves each call an allocation of that size, which costs
// about as much as the reads of a small image. Throws std::bad_alloc.
unsigned char* LendBlockBytes();
// Gives back what LendBlockBytes gave.
void ReturnBlockBytes(unsigned char* bytes);

// The blocks of a file that the walk has read lately, each read whole with one call of the
// reader's `read`; the one read least recently gives way to the next. A typical image costs
// two or three reads (its headers, its import section). The bytes live off the stack, lent
// by LendBlockBytes; the rest is a few hundred bytes.
class BlockCache {
public:
    explicit BlockCache(const ImageReader& reader) : reader_(reader), bytes_(LendBlockBytes()) {}
    ~BlockCache() { ReturnBlockBytes(bytes_); }
    BlockCache(const BlockCache&) = delete;
    BlockCache& operator=(const BlockCache&) = delete;

    // The bytes of block `block` (those of file offset block * BlockSize on), as many as the
    // file had there at the start; null when the read failed or came back short.
    const unsigned char* Block(std::uint64_t block)
    {
        if (slots_[recent_].block == block) return Bytes(recent_);
        // The walk reads mostly in turns from two blocks (a thunk, its name): the one before
        // the last is the next likeliest.
        if (slots_[previous_].block == block) return Use(previous_);
        std::size_t oldest = 0;
        for (std::size_t slot = 0; slot < BlockCount; ++slot) {
            if (slots_[slot].block == block) return Use(slot);
            if (slots_[slot].lastUse < slots_[oldest].lastUse) oldest = slot;
        }
        const std::uint64_t start = block * BlockSize;
        const std::size_t length = std::size_t(std::min<std::uint64_t>(BlockSize, reader_.size - start));
        slots_[oldest].block = NoBlock;
        if (!reader_.read(reader_.source, start, Bytes(oldest), length)) {
            failed_ = true;
            return nullptr;
        }
        slots_[oldest].block = block;
        return Use(oldest);
    }

    bool Failed() const { return failed_; }

private:
    static constexpr std::uint64_t NoBlock = ~std::uint64_t(0);
    struct Slot {
        std::uint64_t block = NoBlock;
        std::uint64_t lastUse = 0;
    };

    unsigned char* Bytes(std::size_t slot) { return bytes_ + slot * BlockSize; }

    const unsigned char* Use(std::size_t slot)
    {
        slots_[slot].lastUse = ++clock_;
        previous_ = recent_;
        recent_ = slot;
        return Bytes(slot);
    }

    const ImageReader& reader_;
    Slot slots_[BlockCount];
    std::uint64_t clock_ = 0;
    std::size_t recent_ = 0;
    std::size_t previous_ = 0;
    bool failed_ = false;
    unsigned char* const bytes_;  // left unset: each block is read before use
};

// The one place where the walk reads the image's bytes, and checks each read against its
// size: from memory, or through the blocks of a file. All positions are 64-bit so that a
// field offset or a step added to a 32-bit file offset never wraps back into the file.
struct ImageBytes {
    const unsigned char* bytes;  // the whole image in memory; null when it is read in blocks
    std::uint64_t size;
    BlockCache* blocks;

    bool Read16(std::uint64_t offset, std::uint32_t& value) const
    {
        unsigned char field[2];
        if (offset > size || size - offset < 2 || !Copy(offset, field, 2)) return false;
        value = std::uint32_t(field[0]) | std::uint32_t(field[1]) << 8;
        return true;
    }

    bool Read32(std::uint64_t offset, std::uint32_t& value) const
    {
        unsigned char field[4];
        if (offset > size || size - offset < 4 || !Copy(offset, field, 4)) return false;
        value = std::uint32_t(field[0]) | std::uint32_t(field[1]) << 8 | std::uint32_t(field[2]) << 16 |
                std::uint32_t(field[3]) << 24;
        return true;
    }

    // `count` bytes at `offset`; false when they do not all lie inside the image.
    bool ReadBytes(std::uint64_t offset, unsigned char* into, std::size_t count) const
    {
        return offset <= size && size - offset >= count && Copy(offset, into, count);
    }

    // Of the `length` bytes at `offset`, which the caller has checked to lie inside the image,
    // the longest first piece that lies in one run of memory (all of them in memory, the rest
    // of their block when read in blocks), and in `pieceLength` its length; null when its
    // block could not be read. Valid until the next read.
    const unsigned char* Piece(std::uint64_t offset, std::uint64_t length, std::uint64_t& pieceLength) const
    {
        if (bytes != nullptr) {
            pieceLength = length;
            return bytes + offset;
        }
        pieceLength = std::min<std::uint64_t>(length, BlockSize - offset % BlockSize);
        const unsigned char* block = blocks->Block(offset / BlockSize);
        return block == nullptr ? nullptr : block + offset % BlockSize;
    }

    bool Read64(std::uint64_t offset, std::uint64_t& value) const
    {
        unsigned char field[8];
        if (offset > size || size - offset < 8 || !Copy(offset, field, 8)) return false;
        value = 0;
        for (int index = 7; index >= 0; --index) value = value << 8 | field[index];
        return true;
    }

    // A zero-terminated text that starts at `offset`; its zero must lie inside the image. In
    // memory, `text` points into the image. Read in blocks, it points into its block when it
    // lies in one (valid until the next read), else into `copy`, which takes at most
    // `limit` + 1 of its bytes (the caller's budget for it): a longer text is still followed
    // to its zero, so that one without a zero is told apart, but `text` then holds only
    // those first bytes, enough for the caller to see that it does not fit.
    bool ReadText(std::uint64_t offset, std::uint64_t limit, std::string_view& text, std::string& copy) const
    {
        if (offset >= size) return false;
        const unsigned char* start = bytes != nullptr ? bytes + offset : blocks->Block(offset / BlockSize);
        if (start == nullptr) return false;
        if (bytes == nullptr) start += offset % BlockSize;
        const std::uint64_t inOnePiece = bytes != nullptr ? size - offset : FirstBlockRoom(offset);
        const void* end = std::memchr(start, 0, std::size_t(inOnePiece));
        if (end != nullptr) {
            text = std::string_view(reinterpret_cast<const char*>(start),
                                    std::size_t(static_cast<const unsigned char*>(end) - start));
            return true;
        }
        if (bytes != nullptr) return false;
        copy.clear();
        const std::uint64_t room = limit < std::uint64_t(SIZE_MAX) ? limit + 1 : limit;
        for (std::uint64_t at = offset; at < size;) {
            const unsigned char* block = blocks->Block(at / BlockSize);
            if (block == nullptr) return false;
            const std::size_t within = std::size_t(at % BlockSize);
            const std::size_t available = std::size_t(FirstBlockRoom(at));
            const void* end = std::memchr(block + within, 0, available);
            const std::size_t length =
                end != nullptr ? std::size_t(static_cast<const unsigned char*>(end) - (block + within)) : available;
            if (copy.size() < room)
                copy.append(reinterpret_cast<const char*>(block + within),
                            std::size_t(std::min<std::uint64_t>(length, room - copy.size())));
            if (end != nullptr) {
                text = copy;
                return true;
            }
            at += available;
        }
        return false;
    }

private:
    // The bytes from `offset` to the end of its block or of the image.
    std::uint64_t FirstBlockRoom(std::uint64_t offset) const
    {
        return std::min<std::uint64_t>(BlockSize - offset % BlockSize, size - offset);
    }

    // `count` bytes at `offset`, which the caller has checked to lie inside the image.
    bool Copy(std::uint64_t offset, unsigned char* into, std::size_t count) const
    {
        if (bytes != nullptr) {
            std::memcpy(into, bytes + offset, count);
            return true;
        }
        if (offset % BlockSize + count <= BlockSize) {  // the common case: in one block
            const unsigned char* block = blocks->Block(offset / BlockSize);
            if (block == nullptr) return false;
            std::memcpy(into, block + offset % BlockSize, count);
            return true;
        }
        while (count > 0) {  // a field that straddles two blocks
            const unsigned char* block = blocks->Block(offset / BlockSize);
            if (block == nullptr) return false;
            const std::size_t within = std::size_t(offset % BlockSize);
            const std::size_t piece = std::min(count, BlockSize - within);
            std::memcpy(into, block + within, piece);
            into += piece;
            offset += piece;
            count -= piece;
        }
        return true;
    }
};

// Counts what the walk has examined and produced against a limit (ImportTextBudget of the
// input's size unless the caller gives another).
struct TextBudget {
    std::uint64_t limit;
    std::uint64_t used = 0;

    bool Spend(std::uint64_t bytes)
    {
        used += bytes;
        return used <= limit;
    }

    // The most that one text may still cost: a longer one cannot fit.
    std::uint64_t Left() const { return used < limit ? limit - used : 0; }
};

constexpr std::uint32_t DosSignature = 0x5A4D;
constexpr std::uint32_t NtSignature = 0x00004550;
constexpr std::uint64_t LfanewOffset = 60;

// The MZ signature, then the PE signature at e_lfanew, which `ntHeaders` receives: the first
// checks of every walk, in this order (None when both hold).
inline ImportListFailure CheckSignatures(const ImageBytes& image, std::uint32_t& ntHeaders)
{
    std::uint32_t dosSignature = 0;
    if (!image.Read16(0, dosSignature) || dosSignature != DosSignature) return ImportListFailure::NoDosSignature;
    std::uint32_t ntSignature = 0;
    if (!image.Read32(LfanewOffset, ntHeaders) || !image.Read32(ntHeaders, ntSignature) ||
        ntSignature != NtSignature)
        return ImportListFailure::NoPeSignature;
    return ImportListFailure::None;
}

// The fields of the NT headers that more than one walk reads (offsets from their start).
constexpr std::uint64_t MachineOffset = 4;
constexpr std::uint64_t CharacteristicsOffset = 22;
constexpr std::uint32_t DllCharacteristic = 0x2000;  // IMAGE_FILE_DLL
constexpr std::uint64_t OptionalHeaderOffset = 24;
constexpr std::uint32_t Pe32PlusMagic = 0x20B;
constexpr std::uint64_t SectionHeaderSize = 40;

// What every records walk reads first of the NT headers: the machine, the DLL bit, the layout
// (the optional header's Magic) and where the optional header starts. False when any of them
// lies past the end.
struct NtHeaderFields {
    std::uint16_t machine = 0;
    bool isDll = false;
    bool pe32Plus = false;
    std::uint64_t optionalHeader = 0;
};
inline bool ReadNtHeaderFields(const ImageBytes& image, std::uint32_t ntHeaders, NtHeaderFields& fields)
{
    std::uint32_t machine = 0;
    std::uint32_t characteristics = 0;
    std::uint32_t magic = 0;
    fields.optionalHeader = std::uint64_t(ntHeaders) + OptionalHeaderOffset;
    if (!image.Read16(ntHeaders + MachineOffset, machine) ||
        !image.Read16(ntHeaders + CharacteristicsOffset, characteristics) ||
        !image.Read16(fields.optionalHeader, magic))
        return false;
    fields.machine = std::uint16_t(machine);
    fields.isDll = (characteristics & DllCharacteristic) != 0;
    fields.pe32Plus = magic == Pe32PlusMagic;
    return true;
}
constexpr std::uint64_t SectionTableBase = 24;
constexpr std::uint64_t NumberOfSectionsOffset = 6;
constexpr std::uint64_t SizeOfOptionalHeaderOffset = 20;
constexpr std::uint32_t LoaderRawAlignment = 512;  // what the loader rounds PointerToRawData down to
constexpr std::uint64_t LoaderPageSize = 4096;      // the unit in which the loader maps an image

struct SectionHeader {
    std::uint32_t virtualAddress;
    std::uint32_t end;  // VirtualAddress + VirtualSize, wrapped at 2^32 as the containment test does
    std::uint32_t pointerToRawData;
    std::uint32_t rawSize = 0;  // SizeOfRawData: read for the loader's view alone

    bool Holds(std::uint32_t rva) const { return virtualAddress <= rva && rva < end; }
    // RVA - VirtualAddress + PointerToRawData, wrapping at 2^32.
    std::uint64_t ToFileOffset(std::uint32_t rva) const
    {
        return std::uint32_t(rva - virtualAddress + pointerToRawData);
    }
};

// The section table, read as far as it lies in the file.
struct SectionTable {
    std::uint64_t offset = 0;
    std::uint32_t count = 0;   // as the file header claims
    std::uint32_t inFile = 0;  // headers that lie wholly inside the file, from the first
    // Headers as the loader takes them: a VirtualSize of 0 stands for SizeOfRawData, and it
    // is rounded up to the unit in which the loader maps a section (SectionAlignment, at most
    // a page of 4 KiB); PointerToRawData is rounded down to 512 when the FileAlignment is at
    // least that (as pefile does too). The import list's walk reads the fields as they stand.
    bool loaderView = false;
    std::uint32_t fileAlignment = 0;
    std::uint32_t sectionAlignment = 0;

    SectionHeader Header(const ImageBytes& image, std::uint32_t index) const
    {
        const std::uint64_t header = offset + std::uint64_t(index) * SectionHeaderSize;
        std::uint32_t virtualSize = 0;
        SectionHeader section{};
        image.Read32(header + 8, virtualSize);
        image.Read32(header + 12, section.virtualAddress);
        image.Read32(header + 20, section.pointerToRawData);
        if (loaderView) {
            image.Read32(header + 16, section.rawSize);
            if (virtualSize == 0) virtualSize = section.rawSize;
            if (fileAlignment >= LoaderRawAlignment) section.pointerToRawData &= ~(LoaderRawAlignment - 1);
            const std::uint64_t unit = MappingUnit();
            const std::uint64_t end = section.virtualAddress + (virtualSize + unit - 1) / unit * unit;
            section.end = std::uint32_t(std::min<std::uint64_t>(end, 0xFFFFFFFFu));
            return section;
        }
        section.end = section.virtualAddress + virtualSize;
        return section;
    }

private:
    // SectionAlignment when it is a power of two below a page, else a page (and 1 for none).
    std::uint64_t MappingUnit() const
    {
        if (sectionAlignment == 0 || (sectionAlignment & (sectionAlignment - 1)) != 0) return 1;
        return std::min<std::uint64_t>(sectionAlignment, LoaderPageSize);
    }
};

// Both fields lie before the import directory's, which the caller has read.
inline SectionTable ReadSectionTable(const ImageBytes& image, std::uint64_t ntHeaders)
{
    SectionTable table;
    std::uint32_t optionalHeaderSize = 0;
    image.Read16(ntHeaders + NumberOfSectionsOffset, table.count);
    image.Read16(ntHeaders + SizeOfOptionalHeaderOffset, optionalHeaderSize);
    table.offset = ntHeaders + SectionTableBase + optionalHeaderSize;
    const std::uint64_t room = table.offset < image.size ? image.size - table.offset : 0;
    table.inFile = std::uint32_t(std::min<std::uint64_t>(table.count, room / SectionHeaderSize));
    return table;
}

// Every RVA reached from the import directory goes through the section that holds it: the
// import section first, else the first section in table order that holds it, else (an RVA in
// no section at all) the import section all the same. Linkers differ in where they put the
// import address table, names and lookup tables; one such linker keeps the address table in
// its data section.
//
// The other sections are indexed only when an RVA first falls outside the import section, so
// an image whose imports stay in one section costs what it always did, and never needs the
// headers after the import section's.
class RvaTranslation {
public:
    RvaTranslation(const ImageBytes& image, const SectionTable& table, const SectionHeader& importSection)
        : image_(image), table_(table), importSection_(importSection)
    {
    }

    // False when the lookup needs a section header that lies outside the file.
    bool ToFileOffset(std::uint32_t rva, std::uint64_t& offset)
    {
        if (importSection_.Holds(rva)) {
            offset = importSection_.ToFileOffset(rva);
            return true;
        }
        if (!indexed_) BuildIndex();
        const SectionHeader* holder = Find(rva);
        if (holder == nullptr && table_.inFile < table_.count) return false;
        offset = (holder != nullptr ? *holder : importSection_).ToFileOffset(rva);
        return true;
    }

    // The first section in table order that holds `rva`, null when none does; false when the
    // lookup needs a section header that lies outside the file.
    bool Holder(std::uint32_t rva, const SectionHeader*& holder)
    {
        if (!indexed_) BuildIndex();
        holder = Find(rva);
        return holder != nullptr || table_.inFile >= table_.count;
    }

    // Where the first section run above `rva` starts (2^32 when none does), and the lowest
    // RVA of any section.
    std::uint64_t NextStart(std::uint32_t rva)
    {
        if (!indexed_) BuildIndex();
        auto after = std::upper_bound(runs_.begin(), runs_.end(), rva,
                                      [](std::uint32_t value, const Run& run) { return value < run.start; });
        return after == runs_.end() ? std::uint64_t(1) << 32 : after->start;
    }
    std::uint64_t FirstStart()
    {
        if (!indexed_) BuildIndex();
        return runs_.empty() ? std::uint64_t(1) << 32 : runs_.front().start;
    }

private:
    // The RVA space cut into disjoint runs, each translated through the first section in
    // table order that covers it; sorted by start, adjacent runs of one section joined.
    struct Run {
        std::uint32_t start;
        std::uint32_t end;
        std::uint32_t section;  // index into sections_
    };

    void BuildIndex()
    {
        indexed_ = true;
        sections_.reserve(table_.inFile);
        for (std::uint32_t index = 0; index < table_.inFile; ++index) {
            const SectionHeader section = table_.Header(image_, index);
            if (section.virtualAddress < section.end) sections_.push_back(section);
        }
        // Linkers write the table in rising, disjoint ranges: then each section is a run.
        bool disjointInOrder = true;
        for (std::size_t index = 1; index < sections_.size() && disjointInOrder; ++index)
            disjointInOrder = sections_[index].virtualAddress >= sections_[index - 1].end;
        if (disjointInOrder) {
            runs_.reserve(sections_.size());
            for (std::uint32_t index = 0; index < sections_.size(); ++index)
                runs_.push_back({sections_[index].virtualAddress, sections_[index].end, index});
            return;
        }
        // Otherwise a sweep over the section boundaries: at each boundary the covering section
        // of the lowest table index wins. O(n log n) for n sections, whatever their overlaps.
        struct Boundary {
            std::uint32_t rva;
            bool opens;
            std::uint32_t section;
        };
        std::vector<Boundary> boundaries;
        boundaries.reserve(2 * sections_.size());
        for (std::uint32_t index = 0; index < sections_.size(); ++index) {
            boundaries.push_back({sections_[index].virtualAddress, true, index});
            boundaries.push_back({sections_[index].end, false, index});
        }
        std::sort(boundaries.begin(), boundaries.end(),
                  [](const Boundary& a, const Boundary& b) { return a.rva < b.rva; });
        std::set<std::uint32_t> open;  // the sections that cover the RVAs at hand
        bool runOpen = false;
        for (std::size_t at = 0; at < boundaries.size();) {
            const std::uint32_t rva = boundaries[at].rva;
            for (; at < boundaries.size() && boundaries[at].rva == rva; ++at) {
                if (boundaries[at].opens) open.insert(boundaries[at].section);
                else open.erase(boundaries[at].section);
            }
            if (runOpen) {
                if (!open.empty() && runs_.back().section == *open.begin()) continue;
                runs_.back().end = rva;
                runOpen = false;
            }
            if (!open.empty()) {
                runs_.push_back({rva, rva, *open.begin()});
                runOpen = true;
            }
        }
    }

    const SectionHeader* Find(std::uint32_t rva) const
    {
        auto after = std::upper_bound(runs_.begin(), runs_.end(), rva,
                                      [](std::uint32_t value, const Run& run) { return value < run.start; });
        if (after == runs_.begin()) return nullptr;
        const Run& run = *(after - 1);
        return rva < run.end ? &sections_[run.section] : nullptr;
    }

    const ImageBytes& image_;
    const SectionTable& table_;
    const SectionHeader importSection_;
    bool indexed_ = false;
    std::vector<SectionHeader> sections_;
    std::vector<Run> runs_;
};

}  // namespace zelvora::detail
