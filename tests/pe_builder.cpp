/*
 * Builds small PE32 or PE32+ images in memory for tests and writes them to disk. BuildPe32 first
 * lays out the import section by advancing a cursor through descriptors, thunk arrays, module
 * names and hint/name entries, and records those file offsets in image.layout. It then sizes the
 * file, writes the DOS and NT headers and the section table, and fills in descriptors and thunks,
 * turning file offsets into RVAs with RvaOf. AppendSection adds further sections after a built
 * image, and the byte helpers produce data for it. Put16, Put32 and Get32 are little-endian and go
 * through bytes.at, so an offset past the end throws std::out_of_range.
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

PeThunk ByOrdinal(std::uint16_t ordinal, std::uint32_t highBits)
{
    // Bit 31 marks an ordinal import, and highBits is cut to 15 bits and placed in bits 16 to 30.
    // For example, ByOrdinal(16) with highBits 0 gives 0x80000010.
    return RawThunk(0x80000000u | ((highBits & 0x7FFFu) << 16) | ordinal);
}

PeThunk RawThunk(std::uint32_t value)
{
    PeThunk thunk;
    thunk.value = value;
    return thunk;
}

void PeImage::Put16(std::uint32_t offset, std::uint16_t value)
{
    bytes.at(offset) = static_cast<unsigned char>(value);
    bytes.at(offset + 1) = static_cast<unsigned char>(value >> 8);
}

void PeImage::Put32(std::uint32_t offset, std::uint32_t value)
{
    Put16(offset, static_cast<std::uint16_t>(value));
    Put16(offset + 2, static_cast<std::uint16_t>(value >> 16));
}

std::uint32_t PeImage::Get32(std::uint32_t offset) const
{
    return std::uint32_t(bytes.at(offset)) | std::uint32_t(bytes.at(offset + 1)) << 8 |
           std::uint32_t(bytes.at(offset + 2)) << 16 | std::uint32_t(bytes.at(offset + 3)) << 24;
}

std::uint32_t PeImage::RvaOf(std::uint32_t fileOffset) const
{
    // Valid only for offsets inside the import section. With sectionFileOffset 0x400 and
    // sectionVirtualAddress 0x1000, offset 0x428 maps to RVA 0x1028.
    return fileOffset - sectionFileOffset + sectionVirtualAddress;
}

PeImage BuildPe32(const std::vector<PeModule>& modules, const PeOptions& options)
{
    PeImage image;
    image.sectionVirtualAddress = options.sectionVirtualAddress;
    image.sectionFileOffset = options.sectionFileOffset;
    PeLayout& layout = image.layout;

    // Import section content: descriptors, thunk arrays, module names, hint/name entries.
    const std::uint32_t base = options.sectionFileOffset;
    // Each descriptor is 20 bytes, and one extra all-zero descriptor ends the list. With two
    // modules, the thunk arrays start at base + 60.
    std::uint32_t cursor = base + std::uint32_t(modules.size() + 1) * 20;
    for (const PeModule& module : modules) {
        layout.thunkArrays.push_back(cursor);
        // Each thunk takes 4 bytes, and one more 4-byte slot is left zero as the array terminator.
        cursor += std::uint32_t(module.thunks.size() + 1) * 4;
    }
    for (const PeModule& module : modules) {
        layout.moduleNames.push_back(cursor);
        cursor += std::uint32_t(module.name.size() + 1);
    }
    for (const PeModule& module : modules) {
        std::vector<std::uint32_t> entries;
        for (const PeThunk& thunk : module.thunks) {
            if (thunk.byName) {
                // An odd cursor is bumped by one. For example, 0x43B becomes 0x43C.
                cursor += cursor & 1;  // hint/name entries are word-aligned
                entries.push_back(cursor);
                // Each entry is a 2-byte hint followed by the NUL-terminated name.
                cursor += 2 + std::uint32_t(thunk.name.size() + 1);
            } else {
                // Ordinal and raw thunks get a 0 placeholder, so hintNames[m][t] stays parallel to
                // module.thunks.
                entries.push_back(0);
            }
        }
        layout.hintNames.push_back(entries);
    }
    const std::uint32_t contentSize = cursor - base;
    // The content is rounded up to a multiple of 512 bytes. For example, contentSize 0x73 occupies
    // 0x200 file bytes.
    const std::uint32_t fileSize = base + ((contentSize + 0x1FF) & ~0x1FFu);
    // The buffer is zero-filled, so terminators, padding and unset header fields need no writes.
    image.bytes.assign(fileSize, 0);

    // DOS header and NT headers.
    image.Put16(0, 0x5A4D);
    layout.ntHeaders = 0x40;
    // Offset 60 holds the offset of the NT headers, which always start at 0x40 here.
    image.Put32(60, layout.ntHeaders);
    const std::uint32_t nt = layout.ntHeaders;
    image.Put32(nt, 0x00004550);
    image.Put16(nt + 4, options.pe32Plus ? 0x8664 : 0x014C);
    const std::uint16_t sectionCount = std::uint16_t(options.leadingSections.size() + 1);
    image.Put16(nt + 6, sectionCount);
    const std::uint16_t optionalHeaderSize = options.pe32Plus ? 240 : 224;
    image.Put16(nt + 20, optionalHeaderSize);
    image.Put16(nt + 22, 0x0102);
    const std::uint32_t optional = nt + 24;
    image.Put16(optional, options.pe32Plus ? 0x20B : 0x10B);
    // The data directories begin 96 bytes into a PE32 optional header and 112 into a PE32+ one.
    // The import directory's RVA and size sit at +8 and +12, and its size counts the terminating
    // descriptor.
    const std::uint32_t directories = optional + (options.pe32Plus ? 112 : 96);
    image.Put32(directories - 4, 16);  // NumberOfRvaAndSizes
    image.Put32(directories + 8, options.sectionVirtualAddress);
    image.Put32(directories + 12, std::uint32_t(modules.size() + 1) * 20);

    layout.sectionTable = optional + optionalHeaderSize;
    std::uint32_t header = layout.sectionTable;
    // Leading sections get only a virtual size, an address and a raw data offset of 0. Their names
    // stay zero and they take no file bytes, and the import section header follows them.
    for (const auto& [virtualAddress, virtualSize] : options.leadingSections) {
        image.Put32(header + 8, virtualSize);
        image.Put32(header + 12, virtualAddress);
        image.Put32(header + 20, 0);
        header += 40;
    }
    layout.importSectionHeader = header;
    const char sectionName[8] = {'.', 'i', 'd', 'a', 't', 'a', 0, 0};
    for (int i = 0; i < 8; ++i) image.bytes[header + i] = static_cast<unsigned char>(sectionName[i]);
    image.Put32(header + 8, contentSize);
    image.Put32(header + 12, options.sectionVirtualAddress);
    // The raw size is the padded size, while the virtual size at +8 is the unpadded contentSize.
    image.Put32(header + 16, fileSize - base);
    image.Put32(header + 20, base);

    // Import section content.
    layout.directory = base;
    for (std::size_t m = 0; m < modules.size(); ++m) {
        const std::uint32_t descriptor = base + std::uint32_t(m) * 20;
        layout.descriptors.push_back(descriptor);
        // The name RVA goes at +12 and the thunk array RVA at +16. The first four bytes of each
        // descriptor stay zero.
        image.Put32(descriptor + 12, image.RvaOf(layout.moduleNames[m]));
        image.Put32(descriptor + 16, image.RvaOf(layout.thunkArrays[m]));
        for (std::size_t c = 0; c < modules[m].name.size(); ++c)
            image.bytes[layout.moduleNames[m] + c] = static_cast<unsigned char>(modules[m].name[c]);
        for (std::size_t t = 0; t < modules[m].thunks.size(); ++t) {
            const PeThunk& thunk = modules[m].thunks[t];
            std::uint32_t value = thunk.value;
            if (thunk.byName) {
                const std::uint32_t entry = layout.hintNames[m][t];
                image.Put16(entry, thunk.hint);
                for (std::size_t c = 0; c < thunk.name.size(); ++c)
                    image.bytes[entry + 2 + c] = static_cast<unsigned char>(thunk.name[c]);
                // A by-name thunk stores the RVA of its hint/name entry. Other thunks keep their
                // raw value.
                value = image.RvaOf(entry);
            }
            image.Put32(layout.thunkArrays[m] + std::uint32_t(t) * 4, value);
        }
    }
    // layout.descriptors ends with the terminator's offset, so it holds modules.size() + 1
    // entries.
    layout.descriptors.push_back(base + std::uint32_t(modules.size()) * 20);
    return image;
}

std::uint32_t AppendSection(PeImage& image, std::uint32_t virtualAddress, std::uint32_t virtualSize,
                            const std::vector<unsigned char>& data)
{
    const std::uint32_t nt = image.layout.ntHeaders;
    // The count is read from the file header, so repeated appends each see the sections added
    // before them.
    const std::uint32_t count = std::uint32_t(image.bytes.at(nt + 6)) | std::uint32_t(image.bytes.at(nt + 7)) << 8;
    const std::uint32_t header = image.layout.sectionTable + count * 40;
    // The new header must fit before the section content at sectionFileOffset, and the 16-bit
    // count must not overflow. Otherwise the program aborts.
    if (count >= 0xFFFF || header + 40 > image.sectionFileOffset) {
        std::fprintf(stderr, "AppendSection: no room in the section table\n");
        std::abort();
    }
    // The data starts at the next multiple of 512 after the current end. For example, a size of
    // 0x601 gives offset 0x800, and the returned value is this file offset.
    const std::uint32_t offset = (std::uint32_t(image.bytes.size()) + 0x1FF) & ~0x1FFu;
    const std::uint32_t rawSize = (std::uint32_t(data.size()) + 0x1FF) & ~0x1FFu;
    image.bytes.resize(offset + rawSize, 0);
    std::copy(data.begin(), data.end(), image.bytes.begin() + offset);
    image.Put16(nt + 6, std::uint16_t(count + 1));
    image.Put32(header + 8, virtualSize);
    image.Put32(header + 12, virtualAddress);
    image.Put32(header + 16, rawSize);
    image.Put32(header + 20, offset);
    return offset;
}

std::vector<unsigned char> Values32(const std::vector<std::uint32_t>& values)
{
    std::vector<unsigned char> bytes;
    for (std::uint32_t value : values)
        for (int shift = 0; shift < 32; shift += 8) bytes.push_back(static_cast<unsigned char>(value >> shift));
    return bytes;
}

std::vector<unsigned char> HintName(const std::string& name, std::uint16_t hint)
{
    // This is the same hint/name layout that BuildPe32 writes, but without alignment padding.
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
    // The image is built with the default PeOptions: KERNEL32.dll has two by-name imports and
    // USER32.dll imports ordinal 16.
    WriteBytes(path, BuildPe32({{"KERNEL32.dll", {ByName("ExitProcess"), ByName("Sleep")}},
                                {"USER32.dll", {ByOrdinal(16)}}})
                         .bytes);
    return path;
}

void WriteBytes(const std::string& path, const std::vector<unsigned char>& bytes)
{
    std::FILE* file = std::fopen(path.c_str(), "wb");
    // An empty vector skips fwrite, and a short write leaves written false.
    const bool written =
        file != nullptr && (bytes.empty() || std::fwrite(bytes.data(), 1, bytes.size(), file) == bytes.size());
    // fclose runs even after a failed write, and any failure aborts so the test cannot go on with
    // a bad file.
    if (file == nullptr || std::fclose(file) != 0 || !written) {
        std::fprintf(stderr, "cannot write %s\n", path.c_str());
        std::abort();
    }
}
