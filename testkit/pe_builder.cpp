/*
 * Builds PE32 test images for the import walk in two stages. BuildPe32Parts runs a cursor over one
 * import section (descriptors, optional lookup tables, address tables, module names, hint/name
 * entries) and writes it into its own buffer. It writes the DOS and NT headers and the section
 * table into a second buffer. JoinedBytes merges the two at importSectionOffset, and BuildPe32
 * keeps the section's offset and RVA with the bytes for PeImage::RvaOf. AppendSection adds a
 * section to a built image afterwards, and the byte helpers at the end produce raw section data
 * and write files, aborting on failure.
 */
#include "pe_builder.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>

PeThunk ByName(const std::string& name, std::uint16_t hint)
{
    PeThunk thunk;
    thunk.byName = true;
    thunk.name = name;
    thunk.hint = hint;
    return thunk;
}

// Sets the ordinal flag and puts the low 15 bits of highBits into bits 16 to 30, between the flag
// and the ordinal: ByOrdinal(16, 1) gives 0x80010010.
PeThunk ByOrdinal(std::uint16_t ordinal, std::uint32_t highBits)
{
    return RawThunk(0x80000000u | ((highBits & 0x7FFFu) << 16) | ordinal);
}

// A thunk that is not by name is written as value unchanged, so ordinals and arbitrary entries
// come out exactly as given.
PeThunk RawThunk(std::uint32_t value)
{
    PeThunk thunk;
    thunk.value = value;
    return thunk;
}

// Stores little-endian; at() throws std::out_of_range instead of growing the buffer.
void Put16(std::vector<unsigned char>& bytes, std::size_t offset, std::uint16_t value)
{
    bytes.at(offset) = static_cast<unsigned char>(value);
    bytes.at(offset + 1) = static_cast<unsigned char>(value >> 8);
}

void Put32(std::vector<unsigned char>& bytes, std::size_t offset, std::uint32_t value)
{
    Put16(bytes, offset, static_cast<std::uint16_t>(value));
    Put16(bytes, offset + 2, static_cast<std::uint16_t>(value >> 16));
}

// The :: qualifier reaches the free helper, which the member's own name hides inside the class.
void PeImage::Put16(std::uint32_t offset, std::uint16_t value)
{
    ::Put16(bytes, offset, value);
}

void PeImage::Put32(std::uint32_t offset, std::uint32_t value)
{
    ::Put32(bytes, offset, value);
}

std::uint32_t PeImage::Get32(std::uint32_t offset) const
{
    return std::uint32_t(bytes.at(offset)) | std::uint32_t(bytes.at(offset + 1)) << 8 |
           std::uint32_t(bytes.at(offset + 2)) << 16 | std::uint32_t(bytes.at(offset + 3)) << 24;
}

// Valid only for offsets inside the import section: with sectionFileOffset 0x400 and
// sectionVirtualAddress 0x1000, offset 0x414 maps to 0x1014.
std::uint32_t PeImage::RvaOf(std::uint32_t fileOffset) const
{
    return fileOffset - sectionFileOffset + sectionVirtualAddress;
}

// The head can run past importSectionOffset when headersSize is larger or the section table grows,
// so the file is as long as whichever part ends later.
std::uint64_t PeParts::FileSize() const
{
    return std::max<std::uint64_t>(head.size(), std::uint64_t(importSectionOffset) + importSection.size());
}

namespace {

constexpr std::uint32_t FileAlignment = 0x200;
constexpr std::uint32_t SectionAlignment = 0x1000;
constexpr std::uint32_t CodeSection = 0x20;         // IMAGE_SCN_CNT_CODE
constexpr std::uint32_t InitialisedData = 0x40;     // IMAGE_SCN_CNT_INITIALIZED_DATA
constexpr std::uint32_t ReadWrite = 0xC0000000u;    // IMAGE_SCN_MEM_READ | IMAGE_SCN_MEM_WRITE

std::uint32_t AlignUp(std::uint32_t value, std::uint32_t alignment)
{
    return (value + alignment - 1) / alignment * alignment;
}

// Names longer than 8 bytes are cut, and an 8-byte name has no NUL. Fields not set here keep their
// bytes, which are zero in a fresh head.
void PutSectionHeader(std::vector<unsigned char>& head, std::uint32_t at, const PeSection& section)
{
    for (std::size_t i = 0; i < section.name.size() && i < 8; ++i)
        head.at(at + i) = static_cast<unsigned char>(section.name[i]);
    Put32(head, at + 8, section.virtualSize);
    Put32(head, at + 12, section.virtualAddress);
    Put32(head, at + 16, section.rawSize);
    Put32(head, at + 20, section.rawOffset);
    Put32(head, at + 36, section.characteristics);
}

// The optional header's fields beyond what the reader reads (PE32), from the section table.
void PutProgramFields(std::vector<unsigned char>& head, std::uint32_t optional, const std::vector<PeSection>& sections,
                      const PeSection& importSection, std::uint32_t headersSize)
{
    // codeBase takes the address of a code section met while codeSize is still 0, so a leading
    // code section with no raw data gives way to the next one. With no code section, the entry
    // point and BaseOfCode are 0. imageEnd is the highest VA plus the larger of the section's two
    // sizes.
    std::uint32_t codeSize = 0, dataSize = 0, codeBase = 0, imageEnd = 0;
    for (const PeSection& section : sections) {
        if (section.characteristics & CodeSection) {
            if (codeSize == 0) codeBase = section.virtualAddress;
            codeSize += section.rawSize;
        }
        if (section.characteristics & InitialisedData) dataSize += section.rawSize;
        imageEnd = std::max(imageEnd, section.virtualAddress + std::max(section.virtualSize, section.rawSize));
    }
    Put32(head, optional + 4, codeSize);
    Put32(head, optional + 8, dataSize);
    Put32(head, optional + 16, codeBase);  // entry point
    Put32(head, optional + 20, codeBase);
    Put32(head, optional + 24, importSection.virtualAddress);  // base of data
    Put32(head, optional + 28, 0x400000);                      // image base
    Put32(head, optional + 32, SectionAlignment);
    Put32(head, optional + 36, FileAlignment);
    Put16(head, optional + 40, 4);  // operating system version
    Put16(head, optional + 48, 4);  // subsystem version
    // A last section at 0x3000 with 0x2200 bytes ends at 0x5200, so SizeOfImage is 0x6000.
    Put32(head, optional + 56, AlignUp(imageEnd, SectionAlignment));
    Put32(head, optional + 60, headersSize);
    Put16(head, optional + 68, 3);  // console
    Put32(head, optional + 72, 0x200000);  // stack reserve, commit; heap reserve, commit
    Put32(head, optional + 76, 0x1000);
    Put32(head, optional + 80, 0x100000);
    Put32(head, optional + 84, 0x1000);
}

}  // namespace

PeParts BuildPe32Parts(const std::vector<PeModule>& modules, const PeOptions& options)
{
    // Only PE32 gets the full field set, so asking for both aborts the process before anything is
    // built.
    if (options.completeHeaders && options.pe32Plus) {
        std::fprintf(stderr, "BuildPe32: complete headers are written for PE32 only\n");
        std::abort();
    }
    PeParts parts;
    PeLayout& layout = parts.layout;
    const std::uint32_t base = options.sectionFileOffset;
    parts.importSectionOffset = base;
    // Maps a file offset inside the import section to its RVA; the section content begins with the
    // descriptors at base.
    const auto rvaOf = [&](std::uint32_t fileOffset) { return fileOffset - base + options.sectionVirtualAddress; };

    // Import section content: descriptors, lookup tables, address tables, module names,
    // hint/name entries.
    std::uint32_t cursor = base + std::uint32_t(modules.size() + 1) * 20;
    // Lookup tables, when requested, come before the address tables. Each table has a 4-byte entry
    // per thunk plus a zero terminator, so a module with three thunks takes 16 bytes.
    if (options.lookupTables) {
        for (const PeModule& module : modules) {
            layout.lookupTables.push_back(cursor);
            cursor += std::uint32_t(module.thunks.size() + 1) * 4;
        }
    }
    // The address tables lie back to back between addressTables and addressTablesEnd. That range
    // becomes the IAT directory when completeHeaders is set.
    const std::uint32_t addressTables = cursor;
    for (const PeModule& module : modules) {
        layout.thunkArrays.push_back(cursor);
        cursor += std::uint32_t(module.thunks.size() + 1) * 4;
    }
    const std::uint32_t addressTablesEnd = cursor;
    for (const PeModule& module : modules) {
        layout.moduleNames.push_back(cursor);
        cursor += std::uint32_t(module.name.size() + 1);
    }
    // By-ordinal and raw thunks get 0, so hintNames[m][t] lines up with thunks[t].
    for (const PeModule& module : modules) {
        std::vector<std::uint32_t> entries;
        for (const PeThunk& thunk : module.thunks) {
            if (thunk.byName) {
                cursor += cursor & 1;  // hint/name entries are word-aligned
                entries.push_back(cursor);
                cursor += 2 + std::uint32_t(thunk.name.size() + 1);
            } else {
                entries.push_back(0);
            }
        }
        layout.hintNames.push_back(entries);
    }
    const std::uint32_t contentSize = cursor - base;
    std::vector<unsigned char>& content = parts.importSection;
    // The content always holds at least the terminating descriptor, so it is never empty; those 20
    // bytes still round up to a 0x200 block.
    content.assign(AlignUp(contentSize, FileAlignment), 0);
    // Takes file offsets, as layout stores them, and subtracts base to index the separate content
    // buffer.
    const auto put32 = [&content, base](std::uint32_t fileOffset, std::uint32_t value) {
        Put32(content, fileOffset - base, value);
    };
    layout.directory = base;
    for (std::size_t m = 0; m < modules.size(); ++m) {
        const std::uint32_t descriptor = base + std::uint32_t(m) * 20;
        layout.descriptors.push_back(descriptor);
        // Only OriginalFirstThunk (+0), Name (+12) and FirstThunk (+16) are set; TimeDateStamp and
        // ForwarderChain stay 0.
        if (options.lookupTables) put32(descriptor, rvaOf(layout.lookupTables[m]));
        put32(descriptor + 12, rvaOf(layout.moduleNames[m]));
        put32(descriptor + 16, rvaOf(layout.thunkArrays[m]));
        for (std::size_t c = 0; c < modules[m].name.size(); ++c)
            content.at(layout.moduleNames[m] - base + c) = static_cast<unsigned char>(modules[m].name[c]);
        for (std::size_t t = 0; t < modules[m].thunks.size(); ++t) {
            const PeThunk& thunk = modules[m].thunks[t];
            std::uint32_t value = thunk.value;
            if (thunk.byName) {
                const std::uint32_t entry = layout.hintNames[m][t];
                Put16(content, entry - base, thunk.hint);
                for (std::size_t c = 0; c < thunk.name.size(); ++c)
                    content.at(entry - base + 2 + c) = static_cast<unsigned char>(thunk.name[c]);
                // A by-name thunk holds the RVA of its hint/name entry. Other thunks keep the
                // value that ByOrdinal or RawThunk gave. The lookup and address tables receive the
                // same value.
                value = rvaOf(entry);
            }
            if (options.lookupTables) put32(layout.lookupTables[m] + std::uint32_t(t) * 4, value);
            put32(layout.thunkArrays[m] + std::uint32_t(t) * 4, value);
        }
    }
    // The terminating descriptor's offset is recorded too; its 20 bytes stay zero.
    layout.descriptors.push_back(base + std::uint32_t(modules.size()) * 20);

    // DOS header, NT headers, section table.
    PeSection importSection;
    importSection.name = ".idata";
    importSection.virtualAddress = options.sectionVirtualAddress;
    // A nonzero importSectionVirtualSize replaces the real content size, so VirtualSize can
    // disagree with the tables. Characteristics stay 0 unless completeHeaders is set.
    importSection.virtualSize = options.importSectionVirtualSize ? options.importSectionVirtualSize : contentSize;
    importSection.rawSize = std::uint32_t(content.size());
    importSection.rawOffset = base;
    if (options.completeHeaders) importSection.characteristics = ReadWrite | InitialisedData;
    // The section table order is leading sections, the import section, then trailing sections;
    // importSectionHeader below depends on this order.
    std::vector<PeSection> sections = options.leadingSections;
    sections.push_back(importSection);
    sections.insert(sections.end(), options.trailingSections.begin(), options.trailingSections.end());

    std::vector<unsigned char>& head = parts.head;
    // By default the head is as long as the section's file offset, so the headers end where the
    // import section starts.
    head.assign(options.headersSize ? options.headersSize : base, 0);
    Put16(head, 0, 0x5A4D);
    layout.ntHeaders = 0x40;
    Put32(head, 60, layout.ntHeaders);
    const std::uint32_t nt = layout.ntHeaders;
    Put32(head, nt, 0x00004550);
    Put16(head, nt + 4, options.pe32Plus ? 0x8664 : 0x014C);
    Put16(head, nt + 6, std::uint16_t(sections.size()));
    const std::uint16_t optionalHeaderSize = options.pe32Plus ? 240 : 224;
    Put16(head, nt + 20, optionalHeaderSize);
    // 0x0102 (executable, 32-bit machine) is written in both layouts.
    Put16(head, nt + 22, 0x0102);  // executable, 32-bit
    const std::uint32_t optional = nt + 24;
    Put16(head, optional, options.pe32Plus ? 0x20B : 0x10B);
    const std::uint32_t directories = optional + (options.pe32Plus ? 112 : 96);
    // NumberOfRvaAndSizes is always 16. The import directory points at the start of the section,
    // where the descriptors lie, and its size counts the terminator.
    Put32(head, directories - 4, 16);  // NumberOfRvaAndSizes
    Put32(head, directories + 8, options.sectionVirtualAddress);
    Put32(head, directories + 12, std::uint32_t(modules.size() + 1) * 20);
    if (options.completeHeaders) {
        // SizeOfHeaders is the head's size here, taken before any growth for a long section table.
        PutProgramFields(head, optional, sections, importSection, std::uint32_t(head.size()));
        Put32(head, directories + 12 * 8, rvaOf(addressTables));
        Put32(head, directories + 12 * 8 + 4, addressTablesEnd - addressTables);
    }
    layout.sectionTable = optional + optionalHeaderSize;
    layout.importSectionHeader = layout.sectionTable + std::uint32_t(options.leadingSections.size()) * 40;
    // A table larger than the room before the import section runs into it, as it would in
    // the file; the import section's bytes come after it in JoinedBytes.
    const std::size_t tableEnd = layout.sectionTable + sections.size() * 40;
    if (head.size() < tableEnd) head.resize(tableEnd, 0);
    for (std::size_t index = 0; index < sections.size(); ++index)
        PutSectionHeader(head, layout.sectionTable + std::uint32_t(index) * 40, sections[index]);
    return parts;
}

std::vector<unsigned char> JoinedBytes(const PeParts& parts)
{
    // The buffer is zero-filled to FileSize. The import section is copied second, so wherever the
    // head overruns importSectionOffset, the section's bytes replace the head's.
    std::vector<unsigned char> bytes(parts.FileSize(), 0);
    std::copy(parts.head.begin(), parts.head.end(), bytes.begin());
    std::copy(parts.importSection.begin(), parts.importSection.end(),
              bytes.begin() + std::ptrdiff_t(parts.importSectionOffset));
    return bytes;
}

// Keeps the section's offset and RVA with the image so RvaOf and AppendSection can use them after
// the parts are gone.
PeImage BuildPe32(const std::vector<PeModule>& modules, const PeOptions& options)
{
    const PeParts parts = BuildPe32Parts(modules, options);
    PeImage image;
    image.bytes = JoinedBytes(parts);
    image.layout = parts.layout;
    image.sectionVirtualAddress = options.sectionVirtualAddress;
    image.sectionFileOffset = options.sectionFileOffset;
    return image;
}

std::uint32_t AppendSection(PeImage& image, std::uint32_t virtualAddress, std::uint32_t virtualSize,
                            const std::vector<unsigned char>& data)
{
    const std::uint32_t nt = image.layout.ntHeaders;
    // NumberOfSections is read back from the bytes, so sections appended earlier are counted.
    const std::uint32_t count = std::uint32_t(image.bytes.at(nt + 6)) | std::uint32_t(image.bytes.at(nt + 7)) << 8;
    const std::uint32_t header = image.layout.sectionTable + count * 40;
    // Aborts when the count is at its 16-bit limit or when the new header would reach
    // sectionFileOffset, where the import section's bytes begin.
    if (count >= 0xFFFF || header + 40 > image.sectionFileOffset) {
        std::fprintf(stderr, "AppendSection: no room in the section table\n");
        std::abort();
    }
    // The data goes at the end of the file rounded up to 0x200, and its raw size is rounded the
    // same way: a 0x610-byte file and 0x30 bytes of data give offset 0x800 and size 0x200.
    const std::uint32_t offset = (std::uint32_t(image.bytes.size()) + 0x1FF) & ~0x1FFu;
    const std::uint32_t rawSize = (std::uint32_t(data.size()) + 0x1FF) & ~0x1FFu;
    image.bytes.resize(offset + rawSize, 0);
    std::copy(data.begin(), data.end(), image.bytes.begin() + offset);
    image.Put16(nt + 6, std::uint16_t(count + 1));
    // Only VirtualSize, VirtualAddress, SizeOfRawData and PointerToRawData are written into the
    // new header. The return value is the data's file offset.
    image.Put32(header + 8, virtualSize);
    image.Put32(header + 12, virtualAddress);
    image.Put32(header + 16, rawSize);
    image.Put32(header + 20, offset);
    return offset;
}

// Writes each value little-endian: {0x1234} gives 34 12 00 00.
std::vector<unsigned char> Values32(const std::vector<std::uint32_t>& values)
{
    std::vector<unsigned char> bytes;
    for (std::uint32_t value : values)
        for (int shift = 0; shift < 32; shift += 8) bytes.push_back(static_cast<unsigned char>(value >> shift));
    return bytes;
}

// Two little-endian hint bytes, then the NUL-terminated name, with no padding to an even length.
std::vector<unsigned char> HintName(const std::string& name, std::uint16_t hint)
{
    std::vector<unsigned char> bytes = {static_cast<unsigned char>(hint), static_cast<unsigned char>(hint >> 8)};
    const std::vector<unsigned char> text = Text(name);
    bytes.insert(bytes.end(), text.begin(), text.end());
    return bytes;
}

std::vector<unsigned char> Text(const std::string& text)
{
    std::vector<unsigned char> bytes(text.begin(), text.end());
    bytes.push_back(0);
    return bytes;
}

std::string WriteGoodImage(const std::string& path)
{
    // KERNEL32.dll imports two functions by name and USER32.dll one by ordinal 16, all with
    // default options.
    WriteBytes(path, BuildPe32({{"KERNEL32.dll", {ByName("ExitProcess"), ByName("Sleep")}},
                                {"USER32.dll", {ByOrdinal(16)}}})
                         .bytes);
    return path;
}

void WriteBytes(const std::string& path, const std::vector<unsigned char>& bytes)
{
    std::FILE* file = std::fopen(path.c_str(), "wb");
    // An empty vector skips fwrite. fclose runs whenever fopen succeeded, so a failed write still
    // closes the file before the abort.
    const bool written =
        file != nullptr && (bytes.empty() || std::fwrite(bytes.data(), 1, bytes.size(), file) == bytes.size());
    if (file == nullptr || std::fclose(file) != 0 || !written) {
        std::fprintf(stderr, "cannot write %s\n", path.c_str());
        std::abort();
    }
}
