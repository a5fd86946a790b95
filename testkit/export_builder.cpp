/*
 * Builds a small PE image, of either layout, whose one section holds an export directory described
 * by an ExportPlan. BuildExportImage first lays out every table and string by moving a cursor on
 * from the section's file offset and records each position in the returned layout. It then sizes a
 * zero-filled buffer, writes the headers, and fills the directory and its tables. Function and
 * Forwarder make the plan's slots.
 */
#include "export_builder.h"

#include <algorithm>

ExportSlot Function(std::uint32_t rva)
{
    ExportSlot slot;
    slot.rva = rva;
    return slot;
}

// A slot whose address table entry will hold the RVA of this text instead of code.
ExportSlot Forwarder(const std::string& text)
{
    ExportSlot slot;
    slot.forwarded = true;
    slot.forwarder = text;
    return slot;
}

namespace {

constexpr std::uint32_t NtHeaders = 0x80;
constexpr std::uint32_t FileAlignment = 0x200;
constexpr std::uint32_t DirectorySize = 40;

// Rounds up to a multiple: AlignUp(0x1F1, 0x200) is 0x200, and 0 stays 0.
std::uint32_t AlignUp(std::uint32_t value, std::uint32_t alignment)
{
    return (value + alignment - 1) / alignment * alignment;
}

void PutText(BuiltImage& image, std::uint32_t at, const std::string& text)
{
    // Writes no terminator: the buffer is zero-filled first, and each string's room includes one
    // byte. at() throws when the text runs past the buffer.
    for (std::size_t c = 0; c < text.size(); ++c) image.bytes.at(at + c) = static_cast<unsigned char>(text[c]);
}

}  // namespace

BuiltExportImage BuildExportImage(const ExportPlan& plan)
{
    BuiltExportImage image;
    ExportLayout& layout = image.exports;
    // 96 or 112 bytes of fixed fields plus 16 data directories of 8 bytes each.
    const std::uint32_t optionalSize = plan.pe32Plus ? 240 : 224;
    const std::uint32_t optional = NtHeaders + 24;
    image.imageBase = plan.pe32Plus ? 0x180000000ull : 0x10000000u;
    image.layout.ntHeaders = NtHeaders;
    image.layout.optionalHeader = optional;
    layout.dataDirectories = optional + (plan.pe32Plus ? 112 : 96);
    image.layout.dataDirectories = layout.dataDirectories;

    // The section's content, in order: the directory, the address table, the name pointer
    // and name ordinal tables, the DLL's name, the names, the forwarders.
    std::uint32_t cursor = BuiltImage::SectionOffset;
    // For example, 3 slots and 2 names put the address table at +40, the name pointers at +52, the
    // name ordinals at +60 and the DLL name at +64.
    layout.directory = cursor;
    cursor += DirectorySize;
    layout.functions = cursor;
    cursor += std::uint32_t(plan.slots.size()) * 4;
    layout.namePointers = cursor;
    cursor += std::uint32_t(plan.names.size()) * 4;
    layout.nameOrdinals = cursor;
    cursor += std::uint32_t(plan.names.size()) * 2;
    layout.dllName = cursor;
    cursor += std::uint32_t(plan.dllName.size() + 1);
    for (const ExportNameEntry& name : plan.names) {
        layout.names.push_back(cursor);
        cursor += std::uint32_t(name.name.size() + 1);
    }
    for (const ExportSlot& slot : plan.slots) {
        // Zero for a slot that is not forwarded, so this list stays indexed like the slots.
        layout.forwarders.push_back(slot.forwarded ? cursor : 0);
        if (slot.forwarded) cursor += std::uint32_t(slot.forwarder.size() + 1);
    }
    const std::uint32_t contentSize = cursor - BuiltImage::SectionOffset;
    // Covers the strings too, so every forwarder's RVA falls inside the export directory, which is
    // what marks an entry as a forwarder.
    layout.directorySize = contentSize;
    image.bytes.assign(BuiltImage::SectionOffset + AlignUp(contentSize, FileAlignment), 0);

    // Headers.
    image.Put16(0, 0x5A4D);
    image.Put32(60, NtHeaders);
    image.Put32(NtHeaders, 0x00004550);
    image.Put16(NtHeaders + 4, plan.machine != 0 ? plan.machine : (plan.pe32Plus ? 0x8664 : 0x14C));
    image.Put16(NtHeaders + 6, 1);
    image.Put16(NtHeaders + 20, std::uint16_t(optionalSize));
    // 0x2000 marks a DLL; 0x22 and 0x102 are executable plus large-address-aware or 32-bit
    // machine.
    image.Put16(NtHeaders + 22, std::uint16_t((plan.dll ? 0x2000 : 0) | (plan.pe32Plus ? 0x22 : 0x102)));
    image.Put16(optional, plan.pe32Plus ? 0x20B : 0x10B);
    if (plan.pe32Plus) image.Put64(optional + 24, image.imageBase);
    else image.Put32(optional + 28, std::uint32_t(image.imageBase));
    image.Put32(optional + 32, 0x1000);
    image.Put32(optional + 36, FileAlignment);
    // SizeOfImage: the section's end, rounded up to the SectionAlignment of 0x1000.
    image.Put32(optional + 56, AlignUp(BuiltImage::SectionRva + contentSize, 0x1000));
    image.Put32(optional + 60, BuiltImage::SectionOffset);
    // Directory 0 is written below whatever this count is, so a count of 0 leaves the export entry
    // in the file but outside NumberOfRvaAndSizes.
    image.Put32(optional + (plan.pe32Plus ? 108 : 92), plan.directoryCount);
    image.Put32(layout.dataDirectories, image.RvaOf(layout.directory));
    image.Put32(layout.dataDirectories + 4, layout.directorySize);
    const std::uint32_t section = optional + optionalSize;
    PutText(image, section, ".edata");
    // The whole raw size, so that every byte of the file after the headers has an RVA.
    image.Put32(section + 8, std::uint32_t(image.bytes.size()) - BuiltImage::SectionOffset);
    image.Put32(section + 12, BuiltImage::SectionRva);
    // The raw size equals the virtual size written at offset 8.
    image.Put32(section + 16, std::uint32_t(image.bytes.size()) - BuiltImage::SectionOffset);
    image.Put32(section + 20, BuiltImage::SectionOffset);
    image.Put32(section + 36, 0x40000040u);

    // The directory and its tables.
    const std::uint32_t directory = layout.directory;
    image.Put32(directory + 4, 0x5F000000u);  // TimeDateStamp
    image.Put32(directory + 12, image.RvaOf(layout.dllName));
    image.Put32(directory + 16, plan.base);
    // NumberOfFunctions and NumberOfNames follow from the plan's lists.
    image.Put32(directory + 20, std::uint32_t(plan.slots.size()));
    image.Put32(directory + 24, std::uint32_t(plan.names.size()));
    image.Put32(directory + 28, image.RvaOf(layout.functions));
    image.Put32(directory + 32, image.RvaOf(layout.namePointers));
    image.Put32(directory + 36, image.RvaOf(layout.nameOrdinals));
    PutText(image, layout.dllName, plan.dllName);
    for (std::size_t s = 0; s < plan.slots.size(); ++s) {
        const ExportSlot& slot = plan.slots[s];
        const std::uint32_t at = layout.functions + std::uint32_t(s) * 4;
        if (!slot.forwarded) {
            // The plan's RVA goes in as given.
            image.Put32(at, slot.rva);
            continue;
        }
        PutText(image, layout.forwarders[s], slot.forwarder);
        image.Put32(at, image.RvaOf(layout.forwarders[s]));
    }
    for (std::size_t n = 0; n < plan.names.size(); ++n) {
        PutText(image, layout.names[n], plan.names[n].name);
        image.Put32(layout.namePointers + std::uint32_t(n) * 4, image.RvaOf(layout.names[n]));
        // Each ordinal is the slot's index into the address table; names go in the plan's order.
        image.Put16(layout.nameOrdinals + std::uint32_t(n) * 2, plan.names[n].slot);
    }
    return image;
}
