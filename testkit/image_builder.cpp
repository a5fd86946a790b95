/*
 * Lays out and writes a whole PE32 or PE32+ image from an ImagePlan. BuildImage first walks a
 * cursor over the single section's content to fix every table's file offset. It then sizes a
 * zero-filled byte vector, writes the DOS, NT and section headers, and last fills descriptors,
 * thunk tables, module names and hint/name entries. The offsets from the first pass are kept in
 * ImageLayout32 so a test can find and break one field afterwards. RvaOf and OffsetOf translate
 * through tablesRva, which the sectionless option sets equal to SectionOffset. Named, Ordinal and
 * RawEntry make the three kinds of ImageFunction that the fill step tells apart.
 */
#include "image_builder.h"

#include <algorithm>

ImageFunction Named(const std::string& name, std::uint16_t hint)
{
    ImageFunction function;
    function.name = name;
    function.hint = hint;
    return function;
}

ImageFunction Ordinal(std::uint16_t ordinal)
{
    ImageFunction function;
    function.byOrdinal = true;
    function.ordinal = ordinal;
    return function;
}

ImageFunction RawEntry(std::uint64_t value)
{
    ImageFunction function;
    function.raw = true;
    function.rawValue = value;
    return function;
}

// Stores little-endian. bytes.at throws std::out_of_range for an offset past the end, so a write
// outside the image throws instead of growing the vector.
void BuiltImage::Put16(std::uint32_t offset, std::uint16_t value)
{
    bytes.at(offset) = static_cast<unsigned char>(value);
    bytes.at(offset + 1) = static_cast<unsigned char>(value >> 8);
}

void BuiltImage::Put32(std::uint32_t offset, std::uint32_t value)
{
    Put16(offset, static_cast<std::uint16_t>(value));
    Put16(offset + 2, static_cast<std::uint16_t>(value >> 16));
}

// Writes the low half at offset and the high half at offset + 4: 0x140000000 becomes 00 00 00 40
// 01 00 00 00.
void BuiltImage::Put64(std::uint32_t offset, std::uint64_t value)
{
    Put32(offset, static_cast<std::uint32_t>(value));
    Put32(offset + 4, static_cast<std::uint32_t>(value >> 32));
}

namespace {

// Used as e_lfanew: the NT headers start at file offset 0x80, and the DOS header before them holds
// only the MZ signature and this offset.
constexpr std::uint32_t NtHeaders = 0x80;
constexpr std::uint32_t FileAlignment = 0x200;

// Rounds up to a multiple of alignment, which must be nonzero: AlignUp(0x201, 0x200) gives 0x400,
// and an exact multiple stays as it is.
std::uint32_t AlignUp(std::uint32_t value, std::uint32_t alignment)
{
    return (value + alignment - 1) / alignment * alignment;
}

}  // namespace

BuiltImage BuildImage(const ImagePlan& plan)
{
    BuiltImage image;
    ImageLayout32& layout = image.layout;
    const std::uint32_t thunkSize = plan.pe32Plus ? 8 : 4;
    const std::uint32_t optionalSize = plan.pe32Plus ? 240 : 224;
    image.imageBase = plan.pe32Plus ? 0x140000000ull : 0x400000u;
    // Sectionless images keep the tables in the headers' mapping, so file offset 0x200 is also RVA
    // 0x200, and RvaOf and OffsetOf return their argument unchanged.
    if (plan.sectionless) image.tablesRva = BuiltImage::SectionOffset;
    layout.ntHeaders = NtHeaders;
    layout.optionalHeader = NtHeaders + 24;
    // The data directories begin 96 bytes into a PE32 optional header and 112 bytes into a PE32+
    // one, because ImageBase and the stack and heap fields are 8 bytes wide there.
    layout.dataDirectories = layout.optionalHeader + (plan.pe32Plus ? 112 : 96);

    // The section's content, in order: import descriptors, delay descriptors, module handle
    // slots, each import module's lookup and address tables, each delay module's name table
    // and delay IAT, module names, hint/name entries.
    std::uint32_t cursor = BuiltImage::SectionOffset;
    layout.importDescriptors = cursor;
    // Each descriptor table ends with an all-zero entry, hence size() + 1: two import modules take
    // 3 * 20 = 60 bytes. An empty list reserves nothing, not even a terminator.
    if (!plan.imports.empty()) cursor += std::uint32_t(plan.imports.size() + 1) * 20;
    layout.delayDescriptors = cursor;
    if (!plan.delayImports.empty()) cursor += std::uint32_t(plan.delayImports.size() + 1) * 32;
    // Reserves one 8-byte module handle slot per delay module in either layout. The slots are
    // recorded as RVAs because the descriptors store them directly.
    for (std::size_t m = 0; m < plan.delayImports.size(); ++m, cursor += 8)
        layout.delayHandles.push_back(image.RvaOf(cursor));
    for (const ImageModule& module : plan.imports) {
        // Each table holds one thunk per function plus a zero terminator. The name or lookup table
        // is kept as a file offset and the address table as an RVA, which is how fill and the
        // descriptors use them. Lookup table space is reserved even when plan.lookupTables is
        // false.
        const std::uint32_t table = std::uint32_t(module.functions.size() + 1) * thunkSize;
        layout.importNames.push_back(cursor);
        cursor += table;
        layout.importSlots.push_back(image.RvaOf(cursor));
        cursor += table;
    }
    for (const ImageModule& module : plan.delayImports) {
        const std::uint32_t table = std::uint32_t(module.functions.size() + 1) * thunkSize;
        layout.delayNames.push_back(cursor);
        cursor += table;
        layout.delaySlots.push_back(image.RvaOf(cursor));
        cursor += table;
    }
    // Module names and hint/name entries are laid out for the import modules first and the delay
    // modules second, so delay module m sits at index imports.size() + m in these vectors.
    std::vector<const ImageModule*> modules;
    for (const ImageModule& module : plan.imports) modules.push_back(&module);
    for (const ImageModule& module : plan.delayImports) modules.push_back(&module);
    for (const ImageModule* module : modules) {
        layout.moduleNames.push_back(cursor);
        cursor += std::uint32_t(module->name.size() + 1);
    }
    for (const ImageModule* module : modules) {
        std::vector<std::uint32_t> entries;
        for (const ImageFunction& function : module->functions) {
            // Ordinal and raw thunks need no hint/name entry. The 0 keeps hintNames[index][f] in
            // line with functions[f].
            if (function.byOrdinal || function.raw) {
                entries.push_back(0);
                continue;
            }
            // Hint/name entries start on an even offset. A cursor of 0x235 moves to 0x236, and
            // "Sleep" then takes 2 + 6 bytes, leaving the cursor at 0x23E.
            cursor += cursor & 1;
            entries.push_back(cursor);
            cursor += 2 + std::uint32_t(function.name.size() + 1);
        }
        layout.hintNames.push_back(entries);
    }
    const std::uint32_t contentSize = cursor - BuiltImage::SectionOffset;
    // The raw data is the content rounded up to FileAlignment, and always at least one block: 0x58
    // bytes of content give a 0x400-byte file. The zero fill supplies every NUL terminator and
    // every field left unwritten.
    image.bytes.assign(BuiltImage::SectionOffset + AlignUp(std::max<std::uint32_t>(contentSize, 1), FileAlignment), 0);

    // Headers.
    image.Put16(0, 0x5A4D);
    image.Put32(60, NtHeaders);
    image.Put32(NtHeaders, 0x00004550);
    image.Put16(NtHeaders + 4, plan.pe32Plus ? 0x8664 : 0x14C);
    image.Put16(NtHeaders + 6, plan.sectionless ? 0 : 1);
    image.Put16(NtHeaders + 20, std::uint16_t(optionalSize));
    // Characteristics 0x22 marks an executable that is large-address aware, and 0x102 an
    // executable for a 32-bit machine.
    image.Put16(NtHeaders + 22, plan.pe32Plus ? 0x22 : 0x102);
    const std::uint32_t optional = layout.optionalHeader;
    // A nonzero plan.magic replaces the layout's Magic while every other field still follows
    // pe32Plus, so the header can claim the other layout.
    image.Put16(optional, plan.magic != 0 ? plan.magic : (plan.pe32Plus ? 0x20B : 0x10B));
    // In PE32+ ImageBase is 8 bytes at +24. In PE32, BaseOfData is at +24 and a 4-byte ImageBase
    // at +28.
    if (plan.pe32Plus) image.Put64(optional + 24, image.imageBase);
    else image.Put32(optional + 28, std::uint32_t(image.imageBase));
    image.Put32(optional + 32, 0x1000);
    image.Put32(optional + 36, FileAlignment);
    // SizeOfImage is the end of the tables rounded up to the 0x1000 SectionAlignment: tablesRva
    // 0x1000 with 0x58 bytes of content gives 0x2000.
    image.Put32(optional + 56, AlignUp(image.tablesRva + contentSize, 0x1000));
    image.Put32(optional + 60, BuiltImage::SectionOffset);
    // NumberOfRvaAndSizes occupies the 4 bytes just before the data directories. The directory
    // entries below are written whatever the count, so a small count can exclude entries that are
    // still present.
    image.Put32(optional + (plan.pe32Plus ? 108 : 92), plan.directoryCount);
    // Directory entry 1 (import) is at +8 and entry 13 (delay import) at +104. Each size counts
    // the terminating descriptor.
    if (!plan.imports.empty()) {
        image.Put32(layout.dataDirectories + 8, image.RvaOf(layout.importDescriptors));
        image.Put32(layout.dataDirectories + 12, std::uint32_t(plan.imports.size() + 1) * 20);
    }
    if (!plan.delayImports.empty()) {
        image.Put32(layout.dataDirectories + 13 * 8, image.RvaOf(layout.delayDescriptors));
        image.Put32(layout.dataDirectories + 13 * 8 + 4, std::uint32_t(plan.delayImports.size() + 1) * 32);
    }
    if (!plan.sectionless) {
        const std::uint32_t section = NtHeaders + 24 + optionalSize;
        layout.sectionHeader = section;
        const char sectionName[] = ".idata";
        // Copies the name without its NUL; the zeroed bytes pad the rest of the 8-byte field.
        for (std::size_t i = 0; i + 1 < sizeof sectionName; ++i) image.bytes.at(section + i) = sectionName[i];
        image.Put32(section + 8, contentSize);
        image.Put32(section + 12, BuiltImage::SectionRva);
        // SizeOfRawData covers the whole padded block after the headers, while VirtualSize is only
        // the content. Characteristics 0xC0000040 are read, write and initialised data.
        image.Put32(section + 16, std::uint32_t(image.bytes.size()) - BuiltImage::SectionOffset);
        image.Put32(section + 20, BuiltImage::SectionOffset);
        image.Put32(section + 36, 0xC0000040u);
    }

    // Tables.
    const std::uint32_t vaShift = plan.delayVirtualAddresses ? std::uint32_t(image.imageBase) : 0;
    // Thunks are 8 bytes in PE32+ and 4 in PE32; a 32-bit thunk keeps only the value's low half.
    const auto putThunk = [&](std::uint32_t at, std::uint64_t value) {
        if (plan.pe32Plus) image.Put64(at, value);
        else image.Put32(at, std::uint32_t(value));
    };
    // Writes one module's name and each function's thunk into the table at file offset names. When
    // slots is a nonzero RVA, the same value also goes into that address table. shift is added
    // only to hint/name RVAs, which turns them into VAs for the old delay form.
    const auto fill = [&](const ImageModule& module, std::size_t index, std::uint32_t names, std::uint32_t slots,
                          std::uint32_t shift) {
        for (std::size_t c = 0; c < module.name.size(); ++c)
            image.bytes.at(layout.moduleNames[index] + c) = static_cast<unsigned char>(module.name[c]);
        for (std::size_t f = 0; f < module.functions.size(); ++f) {
            const ImageFunction& function = module.functions[f];
            std::uint64_t value = function.rawValue;
            if (function.byOrdinal) {
                // The ordinal flag is the top bit of the thunk's width: Ordinal(16) gives
                // 0x80000010 in PE32 and 0x8000000000000010 in PE32+.
                value = (plan.pe32Plus ? 0x8000000000000000ull : 0x80000000ull) | function.ordinal;
            } else if (!function.raw) {
                const std::uint32_t entry = layout.hintNames[index][f];
                image.Put16(entry, function.hint);
                for (std::size_t c = 0; c < function.name.size(); ++c)
                    image.bytes.at(entry + 2 + c) = static_cast<unsigned char>(function.name[c]);
                value = image.RvaOf(entry) + shift;
            }
            putThunk(names + std::uint32_t(f) * thunkSize, value);
            if (slots != 0) putThunk(image.OffsetOf(slots) + std::uint32_t(f) * thunkSize, value);
        }
    };
    for (std::size_t m = 0; m < plan.imports.size(); ++m) {
        const std::uint32_t descriptor = layout.importDescriptors + std::uint32_t(m) * 20;
        // Without lookup tables, OriginalFirstThunk stays 0. The thunks are then written straight
        // into the address table, which is passed as names, with no second copy.
        if (plan.lookupTables) image.Put32(descriptor, image.RvaOf(layout.importNames[m]));
        image.Put32(descriptor + 12, image.RvaOf(layout.moduleNames[m]));
        image.Put32(descriptor + 16, layout.importSlots[m]);
        fill(plan.imports[m], m, plan.lookupTables ? layout.importNames[m] : image.OffsetOf(layout.importSlots[m]),
             plan.lookupTables ? layout.importSlots[m] : 0, 0);
    }
    for (std::size_t m = 0; m < plan.delayImports.size(); ++m) {
        const std::uint32_t descriptor = layout.delayDescriptors + std::uint32_t(m) * 32;
        const std::size_t index = plan.imports.size() + m;
        // Attributes 1 marks the RVA form. With delayVirtualAddresses it is 0, and each address
        // gets vaShift, the low 32 bits of imageBase, so RVA 0x1000 becomes 0x401000 in PE32.
        image.Put32(descriptor, plan.delayVirtualAddresses ? 0 : 1);
        image.Put32(descriptor + 4, image.RvaOf(layout.moduleNames[index]) + vaShift);
        image.Put32(descriptor + 8, layout.delayHandles[m] + vaShift);
        image.Put32(descriptor + 12, layout.delaySlots[m] + vaShift);
        image.Put32(descriptor + 16, image.RvaOf(layout.delayNames[m]) + vaShift);
        // The delay IAT holds the addresses of the loading stubs until a call binds it: zeros
        // here, which nothing reads.
        fill(plan.delayImports[m], index, layout.delayNames[m], 0, vaShift);
    }
    return image;
}
