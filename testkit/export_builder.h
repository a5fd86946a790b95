// Builds small PE images of either layout with an export directory, for the tests of the
// export walk: one section holds the directory, its three tables, the DLL's name, the names
// and the forwarders, and the directory's Size covers them all, as linkers write it. Each
// test states its exports in a few lines and breaks one field through the layout.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "image_builder.h"

// One slot of the address table: a function's RVA, or a forwarder's text, which the builder
// places inside the directory and points the slot at.
struct ExportSlot {
    std::uint32_t rva = 0;
    bool forwarded = false;
    std::string forwarder;
};
ExportSlot Function(std::uint32_t rva);  // 0: an empty slot
ExportSlot Forwarder(const std::string& text);

// One entry of the name table: the name and the slot index its ordinal table entry holds.
struct ExportNameEntry {
    std::string name;
    std::uint16_t slot = 0;
};

struct ExportPlan {
    bool pe32Plus = false;
    std::uint16_t machine = 0;           // 0: that of the layout (x86, x64)
    bool dll = true;                     // IMAGE_FILE_DLL in Characteristics
    std::string dllName = "sample.dll";
    std::uint32_t base = 1;
    std::vector<ExportSlot> slots;
    std::vector<ExportNameEntry> names;  // in name table order, as given (sorted or not)
    std::uint32_t directoryCount = 16;   // NumberOfRvaAndSizes
};

// File offsets of what BuildExportImage wrote, for tests that break one of them.
struct ExportLayout {
    std::uint32_t dataDirectories = 0;  // the export directory's entry is the first
    std::uint32_t directory = 0;
    std::uint32_t directorySize = 0;    // what data directory 0 says
    std::uint32_t functions = 0;        // the address table
    std::uint32_t namePointers = 0;
    std::uint32_t nameOrdinals = 0;
    std::uint32_t dllName = 0;
    std::vector<std::uint32_t> names;       // per name table entry
    std::vector<std::uint32_t> forwarders;  // per slot; 0 for a function
};

struct BuiltExportImage : BuiltImage {
    ExportLayout exports;
};

BuiltExportImage BuildExportImage(const ExportPlan& plan);
