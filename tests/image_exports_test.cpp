// The export walk (both layouts, records, names, forwarders, bad input) and the export hash,
// on small images built here: each case states the exports that matter, and runs over both
// reading layers (bytes in memory, a file read in blocks).
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <functional>
#include <iterator>
#include <new>
#include <string>
#include <vector>

#include "export_builder.h"
#include "failing_allocator.h"
#include "export_walk.h"
#include "image_exports.h"
#include "import_walk.h"
#include "pe_builder.h"
#include "test_support.h"

namespace {

struct Read {
    bool ok = false;
    ImportListFailure failure = ImportListFailure::None;
    ImageExports exports;
};

// One line per record and per unbound name: the fields that the reader gives.
std::string Describe(const ImageExports& e)
{
    std::string out;
    for (const ExportRecord& r : e.exports) {
        out += std::to_string(r.ordinal) + " " + std::to_string(r.rva);
        for (const ExportName& name : r.names) out += " " + name.text + "@" + std::to_string(name.position);
        if (r.forwarded)
            out += " -> " + r.forwarder + " [" + r.forwarderModule + "|" +
                   (r.forwarderByOrdinal ? "#" + std::to_string(r.forwarderOrdinal) : r.forwarderName) + "]";
        out += "\n";
    }
    for (const ExportName& name : e.unboundNames)
        out += "unbound " + name.text + "@" + std::to_string(name.position) + " slot " +
               std::to_string(name.slot) + "\n";
    return out;
}

std::string DescribeDirectory(const ImageExports& e)
{
    return std::string(e.layout == ImageLayout::Pe32Plus ? "pe32+" : "pe32") + " machine " +
           std::to_string(e.machine) + (e.isDll ? " dll" : " exe") + (e.hasDirectory ? " '" + e.dllName + "'" : " none") +
           " base " + std::to_string(e.ordinalBase) + " functions " + std::to_string(e.functionCount) + " names " +
           std::to_string(e.nameCount);
}

// Both layers must give the same, whatever it is.
Read FromBoth(const std::vector<unsigned char>& bytes, const std::string& name)
{
    Read memory;
    memory.ok = ReadImageExportsFromMemory(bytes.data(), bytes.size(), memory.exports, memory.failure);
    const std::string path = ScratchPath(name);
    WriteBytes(path, bytes);
    Read file;
    file.exports.dllName = "left over from an earlier call";
    file.ok = ReadImageExports(path, file.exports, file.failure);
    EXPECT_EQ(memory.ok, file.ok) << name;
    EXPECT_EQ(memory.failure, file.failure) << name;
    EXPECT_EQ(DescribeDirectory(memory.exports), DescribeDirectory(file.exports)) << name;
    EXPECT_EQ(Describe(memory.exports), Describe(file.exports)) << name;
    return memory;
}

// A failed read leaves the result as new.
void ExpectEmpty(const ImageExports& e, const std::string& what)
{
    EXPECT_EQ(DescribeDirectory(e), DescribeDirectory(ImageExports{})) << what;
    EXPECT_TRUE(e.exports.empty()) << what;
    EXPECT_TRUE(e.unboundNames.empty()) << what;
}

// Functions and forwarders, an empty slot, two names for one function, one without a name,
// the name table out of order.
ExportPlan Sample(bool pe32Plus)
{
    ExportPlan plan;
    plan.pe32Plus = pe32Plus;
    plan.base = 5;
    plan.slots = {Function(0x5000), Function(0), Forwarder("NTDLL.RtlAllocateHeap"), Function(0x5010),
                  Forwarder("MOD.#12"), Forwarder("api-ms-win-core-heap-l1-1-0.HeapAlloc")};
    plan.names = {{"Zeta", 0}, {"Alpha", 0}, {"AllocateHeap", 2}, {"HeapAlloc", 5}, {"ByOrdinal", 4}};
    return plan;
}

TEST(ImageExports, ReadsRecordsOfBothLayouts)
{
    for (const bool pe32Plus : {false, true}) {
        const BuiltExportImage built = BuildExportImage(Sample(pe32Plus));
        const std::string what = pe32Plus ? "exports64.dll" : "exports32.dll";
        const Read read = FromBoth(built.bytes, what);
        ASSERT_TRUE(read.ok) << what << ": " << DescribeImportListFailure(read.failure);
        const std::string machine = std::to_string(pe32Plus ? MachineX64 : MachineX86);
        EXPECT_EQ(DescribeDirectory(read.exports),
                  std::string(pe32Plus ? "pe32+" : "pe32") + " machine " + machine +
                      " dll 'sample.dll' base 5 functions 6 names 5");
        const auto fwd = [&](std::size_t slot) { return std::to_string(built.RvaOf(built.exports.forwarders[slot])); };
        EXPECT_EQ(Describe(read.exports),
                  "5 20480 Zeta@0 Alpha@1\n"
                  "7 " + fwd(2) + " AllocateHeap@2 -> NTDLL.RtlAllocateHeap [NTDLL|RtlAllocateHeap]\n"
                  "8 20496\n"
                  "9 " + fwd(4) + " ByOrdinal@4 -> MOD.#12 [MOD|#12]\n"
                  "10 " + fwd(5) + " HeapAlloc@3 -> api-ms-win-core-heap-l1-1-0.HeapAlloc "
                  "[api-ms-win-core-heap-l1-1-0|HeapAlloc]\n")
            << what;
        EXPECT_EQ(read.exports.timeDateStamp, 0x5F000000u);
        EXPECT_EQ(read.exports.directoryRva, built.RvaOf(built.exports.directory));
        EXPECT_EQ(read.exports.directorySize, built.exports.directorySize);
    }
}

// Most programs export nothing: no directory, no records, no failure; the machine and the
// DLL flag are read all the same.
TEST(ImageExports, ImageWithoutExportDirectoryReadsFine)
{
    ExportPlan plan = Sample(true);
    plan.dll = false;
    plan.machine = MachineArm64;
    BuiltExportImage built = BuildExportImage(plan);
    built.Put32(built.exports.dataDirectories, 0);  // RVA 0; its Size still says something
    Read read = FromBoth(built.bytes, "no-exports.exe");
    ASSERT_TRUE(read.ok) << DescribeImportListFailure(read.failure);
    EXPECT_EQ(DescribeDirectory(read.exports), "pe32+ machine 43620 exe none base 0 functions 0 names 0");
    EXPECT_EQ(Describe(read.exports), "");

    // NumberOfRvaAndSizes 0: the directory's entry is not there, whatever it holds.
    plan.directoryCount = 0;
    built = BuildExportImage(plan);
    read = FromBoth(built.bytes, "no-directories.exe");
    ASSERT_TRUE(read.ok) << DescribeImportListFailure(read.failure);
    EXPECT_FALSE(read.exports.hasDirectory);
    EXPECT_TRUE(read.exports.exports.empty());

    // An image built by the toolchain: the test kit's import image, which has no exports.
    const std::vector<unsigned char> program = BuildPe32({{"KERNEL32.dll", {ByName("ExitProcess")}}}).bytes;
    read = FromBoth(program, "imports-only.exe");
    ASSERT_TRUE(read.ok) << DescribeImportListFailure(read.failure);
    EXPECT_FALSE(read.exports.hasDirectory);
#ifndef ZELVORA_NO_IMPORT_HASH  // the cross builds of the tests have no SHA-256
    EXPECT_EQ(ComputeExportHash(read.exports), "");
#endif
}

TEST(ImageExports, MachineNames)
{
    const struct {
        std::uint16_t machine;
        const char* name;
    } cases[] = {{0x014C, "x86"},     {0x8664, "x64"},   {0x01C0, "ARM"},      {0x01C4, "ARMNT"},
                 {0xAA64, "ARM64"},   {0xA641, "ARM64EC"}, {0xA64E, "ARM64X"}, {0x3A64, "CHPE x86"},
                 {0x0000, ""},        {0x0200, ""},      {0xFFFF, ""}};
    for (const auto& c : cases) {
        EXPECT_STREQ(ImageMachineName(c.machine), c.name) << c.machine;
        ExportPlan plan = Sample(false);
        plan.machine = c.machine;
        BuiltExportImage built = BuildExportImage(plan);
        if (c.machine == 0) built.Put16(built.layout.ntHeaders + 4, 0);
        const Read read = FromBoth(built.bytes, "machine.dll");
        ASSERT_TRUE(read.ok);
        EXPECT_EQ(read.exports.machine, c.machine);
    }
}

// A forwarder's text is cut at its last dot; "#" and up to five digits of a value up to
// 65535 is an ordinal, anything else a name.
TEST(ImageExports, ForwarderParts)
{
    const struct {
        const char* text;
        const char* parts;
    } cases[] = {
        {"NTDLL.RtlAllocateHeap", "NTDLL|name RtlAllocateHeap"},
        {"MOD.#12", "MOD|#12"},
        {"MOD.#0", "MOD|#0"},
        {"MOD.#65535", "MOD|#65535"},
        {"MOD.#00012", "MOD|#12"},
        {"MOD.#65536", "MOD|name #65536"},     // past 16 bits: a name
        {"MOD.#000012", "MOD|name #000012"},   // six digits: a name
        {"MOD.#", "MOD|name #"},
        {"MOD.#1x", "MOD|name #1x"},
        {"MOD.12", "MOD|name 12"},
        {"a.b.Function", "a.b|name Function"},  // the last dot
        {"MOD.", "MOD|name "},
        {".Function", "|name Function"},
        {"NoDot", "|name "},
        {"", "|name "},
    };
    ExportPlan plan;
    for (const auto& c : cases) plan.slots.push_back(Forwarder(c.text));
    const Read read = FromBoth(BuildExportImage(plan).bytes, "forwarders.dll");
    ASSERT_TRUE(read.ok) << DescribeImportListFailure(read.failure);
    ASSERT_EQ(read.exports.exports.size(), std::size(cases));
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        const ExportRecord& r = read.exports.exports[i];
        EXPECT_TRUE(r.forwarded) << cases[i].text;
        EXPECT_EQ(r.forwarder, cases[i].text);
        EXPECT_EQ(r.forwarderModule + "|" +
                      (r.forwarderByOrdinal ? "#" + std::to_string(r.forwarderOrdinal) : "name " + r.forwarderName),
                  cases[i].parts)
            << cases[i].text;
    }
}

// The directory's range [RVA, RVA + Size) decides which slots are forwarders, without
// wrapping at 2^32.
TEST(ImageExports, ForwarderRangeIsTheDirectorysOwn)
{
    ExportPlan plan;
    plan.slots = {Function(0), Forwarder("A.B")};
    BuiltExportImage built = BuildExportImage(plan);
    const std::uint32_t directoryRva = built.RvaOf(built.exports.directory);
    // Slot 0 at the DLL's name ("sample.dll"), which lies before the forwarder's text.
    const std::uint32_t nameRva = built.RvaOf(built.exports.dllName);
    const std::uint32_t forwarderRva = built.RvaOf(built.exports.forwarders[1]);
    built.Put32(built.exports.functions, nameRva);

    const struct {
        std::uint32_t size;
        const char* records;
    } cases[] = {
        {built.exports.directorySize, "forwarded forwarded"},
        {0, "function function"},  // a Size of 0: no forwarders
        {nameRva - directoryRva, "function function"},  // ends just before the name
        {nameRva - directoryRva + 1, "forwarded function"},
        {forwarderRva - directoryRva + 1, "forwarded forwarded"},
        // 2^32 - 1: RVA + Size wraps in 32 bits to below RVA, which would give no forwarders.
        {0xFFFFFFFFu, "forwarded forwarded"},
    };
    for (const auto& c : cases) {
        built.Put32(built.exports.dataDirectories + 4, c.size);
        const Read read = FromBoth(built.bytes, "forwarder-range.dll");
        ASSERT_TRUE(read.ok) << c.size << ": " << DescribeImportListFailure(read.failure);
        std::string records;
        for (const ExportRecord& r : read.exports.exports)
            records += (records.empty() ? "" : " ") + std::string(r.forwarded ? "forwarded" : "function");
        EXPECT_EQ(records, c.records) << "Size " << c.size;
        if (read.exports.exports.size() == 2 && read.exports.exports[0].forwarded) {
            EXPECT_EQ(read.exports.exports[0].forwarder, "sample.dll");
            EXPECT_EQ(read.exports.exports[0].forwarderModule, "sample");
            EXPECT_EQ(read.exports.exports[0].forwarderName, "dll");
        }
    }
}

// Untrusted fields that still give records the rules explain.
TEST(ImageExports, OddFieldsGiveRecordsTheRulesExplain)
{
    // A Base near 2^32: ordinals counted on in 64 bits.
    ExportPlan plan;
    plan.base = 0xFFFFFFFFu;
    plan.slots = {Function(0x5000), Function(0x5004)};
    plan.names = {{"Last", 1}};
    Read read = FromBoth(BuildExportImage(plan).bytes, "high-base.dll");
    ASSERT_TRUE(read.ok);
    EXPECT_EQ(Describe(read.exports), "4294967295 20480\n4294967296 20484 Last@0\n");

    // Names of no export: a slot index outside the address table, and an empty slot.
    plan = ExportPlan{};
    plan.slots = {Function(0x5000), Function(0)};
    plan.names = {{"Past", 2}, {"Empty", 1}, {"Good", 0}, {"Far", 0xFFFF}};
    read = FromBoth(BuildExportImage(plan).bytes, "unbound.dll");
    ASSERT_TRUE(read.ok);
    EXPECT_EQ(Describe(read.exports), "1 20480 Good@2\nunbound Past@0 slot 2\nunbound Empty@1 slot 1\n"
                                      "unbound Far@3 slot 65535\n");

    // A name RVA that points into another name: the rest of that name. A Name of 0: no name.
    plan = ExportPlan{};
    plan.slots = {Function(0x5000)};
    plan.names = {{"RtlAllocateHeap", 0}, {"Other", 0}};
    BuiltExportImage built = BuildExportImage(plan);
    built.Put32(built.exports.namePointers + 4, built.RvaOf(built.exports.names[0] + 3));
    built.Put32(built.exports.directory + 12, 0);
    read = FromBoth(built.bytes, "overlapping-names.dll");
    ASSERT_TRUE(read.ok);
    EXPECT_EQ(Describe(read.exports), "1 20480 RtlAllocateHeap@0 AllocateHeap@1\n");
    EXPECT_EQ(read.exports.dllName, "");

    // Every slot empty: a directory with no export.
    plan = ExportPlan{};
    plan.slots = {Function(0), Function(0), Function(0)};
    read = FromBoth(BuildExportImage(plan).bytes, "empty-slots.dll");
    ASSERT_TRUE(read.ok);
    EXPECT_TRUE(read.exports.hasDirectory);
    EXPECT_EQ(read.exports.functionCount, 3u);
    EXPECT_EQ(Describe(read.exports), "");
}

// Untrusted fields that promise what the file does not hold: OutsideFile, nothing kept.
TEST(ImageExports, FieldsPastTheFileFail)
{
    const BuiltExportImage sample = BuildExportImage(Sample(false));
    const ExportLayout& l = sample.exports;
    const struct {
        const char* what;
        std::function<void(BuiltExportImage&)> breakIt;
    } cases[] = {
        {"NumberOfFunctions of 2^32 - 1", [&](BuiltExportImage& b) { b.Put32(l.directory + 20, 0xFFFFFFFFu); }},
        {"NumberOfNames of 2^32 - 1", [&](BuiltExportImage& b) { b.Put32(l.directory + 24, 0xFFFFFFFFu); }},
        {"the address table past the end",
         [&](BuiltExportImage& b) { b.Put32(l.directory + 28, b.RvaOf(std::uint32_t(b.bytes.size()) - 8)); }},
        {"the name pointer table past the end",
         [&](BuiltExportImage& b) { b.Put32(l.directory + 32, b.RvaOf(std::uint32_t(b.bytes.size()) - 4)); }},
        {"the ordinal table past the end",
         [&](BuiltExportImage& b) { b.Put32(l.directory + 36, b.RvaOf(std::uint32_t(b.bytes.size()) - 2)); }},
        {"the directory past the end", [&](BuiltExportImage& b) { b.Put32(l.dataDirectories, 0x7FFFFFF0u); }},
        {"the directory's last field past the end",
         [&](BuiltExportImage& b) { b.Put32(l.dataDirectories, b.RvaOf(std::uint32_t(b.bytes.size()) - 36)); }},
        {"a name past the end", [&](BuiltExportImage& b) { b.Put32(l.namePointers + 4, 0x00F00000u); }},
        {"the DLL's name past the end", [&](BuiltExportImage& b) { b.Put32(l.directory + 12, 0x00F00000u); }},
        {"a name without a terminator",
         [&](BuiltExportImage& b) {  // the forwarders, after the names, made functions first
             for (std::uint32_t slot = 0; slot < l.forwarders.size(); ++slot) b.Put32(l.functions + slot * 4, 0x5000);
             std::fill(b.bytes.begin() + l.names[4], b.bytes.end(), 'x');
         }},
        {"a forwarder without a terminator",
         [&](BuiltExportImage& b) {
             b.bytes.resize(l.forwarders[5] + 4);  // the last text of the section
         }},
    };
    for (const auto& c : cases) {
        BuiltExportImage built = sample;
        c.breakIt(built);
        const Read read = FromBoth(built.bytes, "broken.dll");
        EXPECT_FALSE(read.ok) << c.what;
        EXPECT_EQ(read.failure, ImportListFailure::OutsideFile)
            << c.what << ": " << DescribeImportListFailure(read.failure);
        ExpectEmpty(read.exports, c.what);
    }

    // The signatures first, as every walk checks them.
    BuiltExportImage built = sample;
    built.Put16(0, 0x5A4E);
    Read read = FromBoth(built.bytes, "no-mz.dll");
    EXPECT_EQ(read.failure, ImportListFailure::NoDosSignature);
    built = sample;
    built.Put32(built.layout.ntHeaders, 0x4551);
    read = FromBoth(built.bytes, "no-pe.dll");
    EXPECT_EQ(read.failure, ImportListFailure::NoPeSignature);
    ExpectEmpty(read.exports, "no PE signature");
}

// The file layer's own reasons, as ReadImageImports gives them; nothing is kept.
TEST(ImageExports, FilesThatCannotBeRead)
{
    const std::string empty = ScratchPath("empty.dll");
    WriteBytes(empty, {});
    const struct {
        const char* what;
        std::string path;
        ImportListFailure failure;
    } cases[] = {
        {"missing", ScratchPath("missing.dll"), ImportListFailure::NotOpened},
        {"a folder", ScratchDirectory(), ImportListFailure::NotOpened},
        {"empty", empty, ImportListFailure::NotMapped},
    };
    for (const auto& c : cases) {
        ImageExports exports;  // left over from an earlier call
        exports.hasDirectory = true;
        exports.exports.resize(1);
        ImportListFailure failure = ImportListFailure::None;
        EXPECT_FALSE(ReadImageExports(c.path, exports, failure)) << c.what;
        EXPECT_EQ(failure, c.failure) << c.what;
        ExpectEmpty(exports, c.what);
    }
}

// Running out of memory at any allocation of a call passes std::bad_alloc on, after the
// reason TooLarge and a result as new; the file is released (the next call opens it).
TEST(ImageExports, OutOfMemoryAtEveryAllocation)
{
    const std::vector<unsigned char> bytes = BuildExportImage(Sample(true)).bytes;
    const std::string path = ScratchPath("out-of-memory.dll");
    WriteBytes(path, bytes);
    for (const bool fromFile : {false, true}) {
        long refusals = 0;
        for (long number = 1;; ++number) {
            ImageExports exports;
            exports.hasDirectory = true;
            ImportListFailure failure = ImportListFailure::None;
            bool threw = false;
            FailOnlyAllocation(number);
            try {
                if (fromFile) ReadImageExports(path, exports, failure);
                else ReadImageExportsFromMemory(bytes.data(), bytes.size(), exports, failure);
            } catch (const std::bad_alloc&) {
                threw = true;
            }
            const bool refused = AllocationWasRefused();
            StopFailingAllocations();
            if (!refused) {
                EXPECT_FALSE(threw);
                EXPECT_EQ(failure, ImportListFailure::None);
                EXPECT_EQ(exports.exports.size(), 5u);
                break;
            }
            ++refusals;
            EXPECT_TRUE(threw) << "allocation " << number;
            EXPECT_EQ(failure, ImportListFailure::TooLarge) << "allocation " << number;
            ExpectEmpty(exports, "allocation " + std::to_string(number));
        }
        EXPECT_GT(refusals, 5) << (fromFile ? "file" : "memory");
    }
}

// Long texts read in blocks, across block boundaries, give what memory gives (FromBoth).
TEST(ImageExports, TextsAcrossBlocks)
{
    ExportPlan plan;
    plan.dllName = std::string(5000, 'd') + ".dll";
    plan.slots = {Function(0x5000), Forwarder(std::string(9000, 'm') + "." + std::string(7000, 'f'))};
    plan.names = {{std::string(6000, 'n'), 0}, {"short", 1}};
    const Read read = FromBoth(BuildExportImage(plan).bytes, "long-texts.dll");
    ASSERT_TRUE(read.ok) << DescribeImportListFailure(read.failure);
    EXPECT_EQ(read.exports.dllName.size(), 5004u);
    ASSERT_EQ(read.exports.exports.size(), 2u);
    EXPECT_EQ(read.exports.exports[0].names[0].text, std::string(6000, 'n'));
    EXPECT_EQ(read.exports.exports[1].forwarderModule, std::string(9000, 'm'));
    EXPECT_EQ(read.exports.exports[1].forwarderName, std::string(7000, 'f'));
}

// The budget bounds what a small file can make the walk examine and keep.
TEST(ImageExports, BudgetBoundsTheWalk)
{
    // 2,000 name table entries all naming one text of 4,000 bytes: 16 MB of names out of a
    // file of about 16 KB. The call's own budget (8 * N + 1 MiB) stops it.
    ExportPlan plan;
    plan.slots = {Function(0x5000)};
    plan.names.assign(2000, {"n", 0});
    plan.names[0].name = std::string(4000, 'x');
    BuiltExportImage built = BuildExportImage(plan);
    for (std::uint32_t n = 1; n < 2000; ++n)
        built.Put32(built.exports.namePointers + n * 4, built.RvaOf(built.exports.names[0]));
    Read read = FromBoth(built.bytes, "one-name-many-times.dll");
    EXPECT_FALSE(read.ok);
    EXPECT_EQ(read.failure, ImportListFailure::TooLarge);
    ExpectEmpty(read.exports, "budget");

    // With room for them, the same entries read.
    ImageExports exports;
    EXPECT_EQ(zelvora::detail::WalkImageExports(built.bytes.data(), built.bytes.size(), exports, 64u << 20),
              ImportListFailure::None);
    EXPECT_EQ(exports.exports.at(0).names.size(), 2000u);

    // Each slot examined costs its 4 bytes, empty or not: a table of 100,000 empty slots
    // needs 400,000 bytes of budget, beside the 2 * 10 of the DLL's name.
    plan = ExportPlan{};
    plan.slots.assign(100000, Function(0));
    built = BuildExportImage(plan);
    EXPECT_EQ(zelvora::detail::WalkImageExports(built.bytes.data(), built.bytes.size(), exports, 400019),
              ImportListFailure::TooLarge);
    ImageExports unused;
    EXPECT_EQ(zelvora::detail::WalkImageExports(built.bytes.data(), built.bytes.size(), unused, 400020),
              ImportListFailure::None);
    // Nor may room for the records that a count promises go past the budget: here 100,000
    // records would take 38 times the file.
    EXPECT_LE(unused.exports.capacity() * sizeof(ExportRecord), 400020u);
}

// The export hash, in pefile's order and with its limits.
TEST(ImageExports, ExportHashAsPefileComputesIt)
{
#ifdef ZELVORA_NO_IMPORT_HASH
    GTEST_SKIP() << "built without the import hash (ZELVORA_IMPORT_HASH=OFF)";
#endif
    const auto hashOf = [](const ExportPlan& plan) {
        const BuiltExportImage built = BuildExportImage(plan);
        ImageExports exports;
        ImportListFailure failure = ImportListFailure::None;
        EXPECT_TRUE(ReadImageExportsFromMemory(built.bytes.data(), built.bytes.size(), exports, failure));
        return ComputeExportHash(exports);
    };
    const auto names = [](std::vector<ExportNameEntry> entries, std::size_t slots = 4) {
        ExportPlan plan;
        plan.slots.assign(slots, Function(0x5000));
        plan.names = std::move(entries);
        return plan;
    };
    std::vector<ExportNameEntry> repeated(12, {"dup", 0});
    std::vector<ExportNameEntry> many;
    for (int n = 0; n < 8200; ++n) many.push_back({"n" + std::to_string(n), std::uint16_t(n)});
    ExportPlan withEmptySlot = names({{"a", 1}, {"b", 0}});
    withEmptySlot.slots[1] = Function(0);
    ExportPlan unnamedOnly;
    unnamedOnly.slots = {Function(0x5000)};
    std::vector<ExportNameEntry> alternating;
    std::vector<ExportNameEntry> twoCases;
    std::vector<ExportNameEntry> cutToOne;
    for (int n = 0; n < 12; ++n) {
        alternating.push_back({"dup", std::uint16_t(n % 2)});
        twoCases.push_back({n % 2 ? "Dup" : "dup", 0});
    }
    for (int n = 0; n < 11; ++n) cutToOne.push_back({std::string(512, 'A') + std::to_string(n), 0});
    ExportPlan twoRvas = names(alternating, 2);
    twoRvas.slots[1] = Function(0x5010);

    const struct {
        const char* what;
        ExportPlan plan;
        const char* hash;  // SHA-256 of the text in the comment
    } cases[] = {
        // "beta,alpha": name table order, not ordinal or sorted order
        {"order", names({{"Beta", 1}, {"Alpha", 0}}),
         "afd174f32aacd4d70d084115c9f0867c70a5d539389133d7046dfe265ebff3a7"},
        // "mixed_case@12,?fn@@yaxxz": lowercased, punctuation kept
        {"case", names({{"Mixed_Case@12", 0}, {"?Fn@@YAXXZ", 1}}),
         "36b96a4a09bc4b0fa7de25e0d2cd8f472d609377b6c20a23aae774ff46259fea"},
        // "good": a name with ';' ends the list
        {"bad byte", names({{"Good", 0}, {"Ba;d", 1}, {"Later", 2}}),
         "770e607624d689265ca6c44884d0807d9b054d23c473c106c72be9de08b7376c"},
        // 512 times "a": a name is read up to its 512th byte
        {"long", names({{std::string(600, 'A'), 0}}),
         "471be6558b665e4f6dd49f1184814d1491b0315d466beea768c153cc5500c836"},
        // ",x": an empty name takes part
        {"empty name", names({{"", 0}, {"x", 1}}), "ac3ed7c6f9fb02932fec9de493a5fb811d5b5c24929d9b254a9be07981a87684"},
        // "b": the name of an empty slot is passed over
        {"empty slot", withEmptySlot, "3e23e8160039594a33894f6564e1b1348bbd7a0088d42c4acb73eeaed59c009d"},
        // "dup" ten times: the 11th name of one text and one RVA ends the list
        {"repeats", names(repeated), "2aeaafdac22d34b67f36cc5b089053be1f53f464b1a2db3120ebeb05f1392abd"},
        // "dup" twelve times: the repeats are counted per RVA, six at each of two
        {"repeats at two RVAs", twoRvas, "5b0a4ff9aea702bf93ee196368661c03341cc3fa1bb68614b51edc87e2eadc10"},
        // "dup" twelve times: "Dup" and "dup" are two texts, six times each
        {"repeats in two cases", names(twoCases), "5b0a4ff9aea702bf93ee196368661c03341cc3fa1bb68614b51edc87e2eadc10"},
        // 512 times "a", ten times: names that differ only past their 512th byte are one text
        {"repeats cut to one text", names(cutToOne),
         "24c32052742bbe68ee5200730e8ee687cacfa045065cfbff1bf1ae98ada91d02"},
        // "n0,...,n8191": the 8193rd distinct name and RVA ends the list
        {"cap", names(many, 8200), "43d92711dba1811e2de34ea043767e34069aa4e2c881933906fb657789b13a20"},
        // a slot index outside the address table, before any break: pefile drops every export
        {"stray", names({{"a", 0}, {"b", 4}, {"c", 1}}), ""},
        // ... and after a break it is never reached: "good"
        {"stray after a break", names({{"Good", 0}, {"Ba;d", 1}, {"b", 4}}),
         "770e607624d689265ca6c44884d0807d9b054d23c473c106c72be9de08b7376c"},
        {"no names", unnamedOnly, ""},
    };
    for (const auto& c : cases) EXPECT_EQ(hashOf(c.plan), c.hash) << c.what;
}

// Names of an ImageExports put together by the caller, whose positions are not those of one
// walk (past the count, repeated), still go in position order; equal positions in the
// records' order.
TEST(ImageExports, ExportHashOfExportsMadeByHand)
{
#ifdef ZELVORA_NO_IMPORT_HASH
    GTEST_SKIP() << "built without the import hash (ZELVORA_IMPORT_HASH=OFF)";
#endif
    const auto record = [](std::uint32_t rva, std::vector<ExportName> names) {
        ExportRecord r;
        r.rva = rva;
        r.names = std::move(names);
        return r;
    };
    ImageExports exports;
    exports.functionCount = 3;
    // "second,first"
    exports.exports = {record(0x5000, {{"First", 9, 0}}), record(0x5010, {{"Second", 4, 1}})};
    EXPECT_EQ(ComputeExportHash(exports), "03964f1f83f9e12d4c736078d97d80566c6b3adde7b475317adeb56caf1277cb");
    // "b,a,c"
    exports.exports = {record(0x5000, {{"A", 1, 0}}), record(0x5010, {{"B", 0, 1}, {"c", 1, 1}})};
    EXPECT_EQ(ComputeExportHash(exports), "fd2ced2a5eaeb6e2538acaf3c4484bf67297e44a719e775cfb97ed1542a0234b");
}

// One ImageExports read into again and again holds only what the last call read (records and
// unbound names alike); a failed call leaves it as new.
TEST(ImageExports, ResultReadIntoAgain)
{
    const std::vector<unsigned char> sample = BuildExportImage(Sample(true)).bytes;
    ExportPlan small;
    small.slots = {Function(0x6000)};
    small.names = {{"Only", 0}, {"Stray", 7}};
    const std::vector<unsigned char> other = BuildExportImage(small).bytes;
    const std::vector<unsigned char> cut(sample.begin(), sample.begin() + 0x200);
    const std::string path = ScratchPath("read-again.dll");
    for (const bool fromFile : {false, true}) {
        ImageExports exports;
        const auto read = [&](const std::vector<unsigned char>& bytes) {
            ImportListFailure failure = ImportListFailure::None;
            if (!fromFile) return ReadImageExportsFromMemory(bytes.data(), bytes.size(), exports, failure);
            WriteBytes(path, bytes);
            return ReadImageExports(path, exports, failure);
        };
        const auto fresh = [&](const std::vector<unsigned char>& bytes) {
            ImageExports alone;
            ImportListFailure failure = ImportListFailure::None;
            ReadImageExportsFromMemory(bytes.data(), bytes.size(), alone, failure);
            return DescribeDirectory(alone) + "\n" + Describe(alone);
        };
        const std::string what = fromFile ? "file" : "memory";
        ASSERT_TRUE(read(sample)) << what;
        ASSERT_TRUE(read(sample)) << what;
        EXPECT_EQ(DescribeDirectory(exports) + "\n" + Describe(exports), fresh(sample)) << what;
        ASSERT_TRUE(read(other)) << what;
        ASSERT_TRUE(read(other)) << what;
        EXPECT_EQ(DescribeDirectory(exports) + "\n" + Describe(exports), fresh(other)) << what;
        EXPECT_FALSE(read(cut)) << what;
        ExpectEmpty(exports, what);
        ASSERT_TRUE(read(sample)) << what;
        EXPECT_EQ(DescribeDirectory(exports) + "\n" + Describe(exports), fresh(sample)) << what;
    }
}

}  // namespace
