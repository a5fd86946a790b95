// The image import walk (both layouts, both directories, records) and the import hash, on
// small images built here: each case states the bytes that matter, and most run over both
// reading layers (bytes in memory, a file read in blocks).
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "image_builder.h"
#include "image_imports.h"
#include "image_walk.h"
#include "import_walk.h"
#include "pe_builder.h"
#include "test_support.h"

// The cross builds of the tests have no libcrypto for their target: the walk is tested there,
// the hash is not.
#ifdef ZELVORA_NO_IMPORT_HASH
#define SKIP_WITHOUT_IMPORT_HASH() GTEST_SKIP() << "built without the import hash (ZELVORA_IMPORT_HASH=OFF)"
constexpr bool HashBuilt = false;
#else
#define SKIP_WITHOUT_IMPORT_HASH() static_cast<void>(0)
constexpr bool HashBuilt = true;
#endif

namespace {

struct Read {
    bool ok = false;
    ImportListFailure failure = ImportListFailure::None;
    ImageImports image;
};

Read FromMemory(const std::vector<unsigned char>& bytes)
{
    Read read;
    read.ok = ReadImageImportsFromMemory(bytes.data(), bytes.size(), read.image, read.failure);
    return read;
}

Read FromFile(const std::vector<unsigned char>& bytes, const std::string& name)
{
    const std::string path = ScratchPath(name);
    WriteBytes(path, bytes);
    Read read;
    read.ok = ReadImageImports(path, read.image, read.failure);
    return read;
}

// One line per record, the fields that the reader gives.
std::string Describe(const std::vector<ImportRecord>& records)
{
    std::string out;
    for (const ImportRecord& r : records) {
        out += r.module + " " + (r.byOrdinal ? "#" + std::to_string(r.ordinal) : r.name + "/" + std::to_string(r.hint)) +
               " iat=" + std::to_string(r.iatRva);
        if (r.thunkRva != r.iatRva) out += " thunk=" + std::to_string(r.thunkRva);
        if (r.moduleHandleRva != 0 || r.rvaBased) out += " handle=" + std::to_string(r.moduleHandleRva) + (r.rvaBased ? " rva" : " va");
        out += "\n";
    }
    return out;
}

// Both layers must give the same, whatever it is.
Read FromBoth(const std::vector<unsigned char>& bytes, const std::string& name)
{
    const Read memory = FromMemory(bytes);
    const Read file = FromFile(bytes, name);
    EXPECT_EQ(memory.ok, file.ok) << name;
    EXPECT_EQ(memory.failure, file.failure) << name;
    EXPECT_EQ(memory.image.layout, file.image.layout) << name;
    EXPECT_EQ(Describe(memory.image.imports), Describe(file.image.imports)) << name;
    EXPECT_EQ(Describe(memory.image.delayImports), Describe(file.image.delayImports)) << name;
    EXPECT_EQ(memory.image.delayImportsFailure, file.image.delayImportsFailure) << name;
    return memory;
}

ImagePlan TwoModules(bool pe32Plus)
{
    ImagePlan plan;
    plan.pe32Plus = pe32Plus;
    plan.imports = {{"KERNEL32.dll", {Named("ExitProcess", 0x120), Named("Sleep", 7)}},
                    {"WS2_32.dll", {Ordinal(3), Ordinal(0xFFFF), Named("WSAStartup", 0)}}};
    plan.delayImports = {{"alpha.dll", {Named("AlphaOne", 5), Ordinal(7)}}, {"beta.dll", {Ordinal(9)}}};
    return plan;
}

// Both layouts, with and without lookup tables: each record, its hint and its slot.
TEST(ImageImports, ReadsBothDirectoriesOfBothLayouts)
{
    for (const bool pe32Plus : {false, true}) {
        for (const bool lookupTables : {true, false}) {
            ImagePlan plan = TwoModules(pe32Plus);
            plan.lookupTables = lookupTables;
            const BuiltImage built = BuildImage(plan);
            const std::string what = std::string(pe32Plus ? "pe32+" : "pe32") + (lookupTables ? "" : "-iat-only");
            const Read read = FromBoth(built.bytes, what + ".dll");
            ASSERT_TRUE(read.ok) << what << ": " << DescribeImportListFailure(read.failure);
            EXPECT_EQ(read.failure, ImportListFailure::None);
            EXPECT_EQ(read.image.layout, pe32Plus ? ImageLayout::Pe32Plus : ImageLayout::Pe32) << what;
            const auto& l = built.layout;
            const std::uint32_t w = pe32Plus ? 8 : 4;
            // The slot of function f of import module m, and the thunk that named it (only
            // said where it differs: from the lookup table).
            const auto import = [&](std::size_t m, std::uint32_t f) {
                std::string at = " iat=" + std::to_string(l.importSlots[m] + f * w);
                if (lookupTables) at += " thunk=" + std::to_string(built.RvaOf(l.importNames[m]) + f * w);
                return at + "\n";
            };
            EXPECT_EQ(Describe(read.image.imports),
                      "KERNEL32.dll ExitProcess/288" + import(0, 0) + "KERNEL32.dll Sleep/7" + import(0, 1) +
                      "WS2_32.dll #3" + import(1, 0) + "WS2_32.dll #65535" + import(1, 1) +
                      "WS2_32.dll WSAStartup/0" + import(1, 2))
                << what;
            const auto delay = [&](std::size_t m, std::uint32_t f) {
                return " iat=" + std::to_string(l.delaySlots[m] + f * w) +
                       " thunk=" + std::to_string(built.RvaOf(l.delayNames[m]) + f * w) +
                       " handle=" + std::to_string(l.delayHandles[m]) + " rva\n";
            };
            EXPECT_EQ(Describe(read.image.delayImports),
                      "alpha.dll AlphaOne/5" + delay(0, 0) + "alpha.dll #7" + delay(0, 1) + "beta.dll #9" + delay(1, 0))
                << what;
        }
    }
}

// The old delay-load form holds virtual addresses: read as VA - ImageBase, said in rvaBased.
TEST(ImageImports, DelayLoadDescriptorsOfVirtualAddresses)
{
    for (const bool pe32Plus : {false, true}) {
        ImagePlan plan = TwoModules(pe32Plus);
        plan.delayVirtualAddresses = true;
        const BuiltImage built = BuildImage(plan);
        const Read read = FromBoth(built.bytes, pe32Plus ? "va64.dll" : "va32.dll");
        ASSERT_TRUE(read.ok) << DescribeImportListFailure(read.failure);
        ASSERT_EQ(read.image.delayImports.size(), 3u);
        EXPECT_EQ(read.image.delayImports[0].name, "AlphaOne");
        EXPECT_EQ(read.image.delayImports[0].hint, 5);
        EXPECT_EQ(read.image.delayImports[0].iatRva, built.layout.delaySlots[0]);
        EXPECT_EQ(read.image.delayImports[0].moduleHandleRva, built.layout.delayHandles[0]);
        EXPECT_FALSE(read.image.delayImports[0].rvaBased);
        EXPECT_EQ(read.image.delayImports[2].module, "beta.dll");
        EXPECT_EQ(read.image.delayImports[2].ordinal, 9);
    }
}

// The thunk's width and ordinal flag follow the Magic: bit 31 of a 64-bit thunk is part of
// its name RVA, and bits 16-62 of a 64-bit ordinal thunk are ignored.
TEST(ImageImports, OrdinalFlagOfEachLayout)
{
    ImagePlan plan;
    plan.pe32Plus = true;
    plan.imports = {{"a.dll", {RawEntry(0x8000000000000000ull | 0x7FFF00000000ull | 0x1234)}}};
    BuiltImage built = BuildImage(plan);
    Read read = FromBoth(built.bytes, "ordinal64.dll");
    ASSERT_TRUE(read.ok);
    ASSERT_EQ(read.image.imports.size(), 1u);
    EXPECT_TRUE(read.image.imports[0].byOrdinal);
    EXPECT_EQ(read.image.imports[0].ordinal, 0x1234);

    // A PE32 ordinal thunk (bit 31) in a PE32+ image: a name at RVA 0x3A, which lies in no
    // section, so at file offset 0x3A: its hint there (zeros), its name after it (e_lfanew's
    // bytes, 0x80 and a zero: the one-byte name "\x80").
    plan.imports = {{"a.dll", {RawEntry(0x8000003Au)}}};
    built = BuildImage(plan);
    read = FromBoth(built.bytes, "pe32-ordinal-in-pe32plus.dll");
    ASSERT_TRUE(read.ok) << DescribeImportListFailure(read.failure);
    ASSERT_EQ(read.image.imports.size(), 1u);
    EXPECT_FALSE(read.image.imports[0].byOrdinal);
    EXPECT_EQ(read.image.imports[0].hint, 0);
    EXPECT_EQ(read.image.imports[0].name, "\x80");
}

// A Magic that says PE32+ over a PE32 image: the data directories are read 16 bytes further
// on, where this image holds the zeros of directories 3 and 14: nothing to read, no failure.
// Any other Magic reads as PE32.
TEST(ImageImports, MagicDecidesTheLayout)
{
    ImagePlan plan = TwoModules(false);
    plan.magic = 0x20B;
    Read read = FromBoth(BuildImage(plan).bytes, "lying-magic.dll");
    ASSERT_TRUE(read.ok) << DescribeImportListFailure(read.failure);
    EXPECT_EQ(read.image.layout, ImageLayout::Pe32Plus);
    EXPECT_TRUE(read.image.imports.empty());
    EXPECT_TRUE(read.image.delayImports.empty());

    for (const std::uint16_t magic : {0x107, 0x0, 0xFFFF}) {
        plan.magic = magic;
        BuiltImage built = BuildImage(plan);
        if (magic == 0) built.Put16(built.layout.optionalHeader, 0);
        read = FromBoth(built.bytes, "magic.dll");
        ASSERT_TRUE(read.ok) << magic;
        EXPECT_EQ(read.image.layout, ImageLayout::Pe32) << magic;
        EXPECT_EQ(read.image.imports.size(), 5u) << magic;
    }
}

// An image that imports nothing reads fine; NumberOfRvaAndSizes decides which directories
// exist.
TEST(ImageImports, ImagesWithoutImports)
{
    for (const bool pe32Plus : {false, true}) {
        ImagePlan plan;
        plan.pe32Plus = pe32Plus;
        Read read = FromBoth(BuildImage(plan).bytes, "no-imports.dll");
        EXPECT_TRUE(read.ok);
        EXPECT_EQ(read.failure, ImportListFailure::None);
        EXPECT_TRUE(read.image.imports.empty() && read.image.delayImports.empty());
        if (HashBuilt) {
            EXPECT_EQ(ComputeImportHash(read.image), "");
        }

        plan = TwoModules(pe32Plus);
        const struct {
            std::uint32_t count;
            std::size_t imports, delayImports;
        } counts[] = {{16, 5, 3}, {14, 5, 3}, {13, 5, 0}, {2, 5, 0}, {1, 0, 0}, {0, 0, 0}};
        for (const auto& c : counts) {
            plan.directoryCount = c.count;
            read = FromBoth(BuildImage(plan).bytes, "directories.dll");
            ASSERT_TRUE(read.ok) << c.count;
            EXPECT_EQ(read.image.imports.size(), c.imports) << c.count;
            EXPECT_EQ(read.image.delayImports.size(), c.delayImports) << c.count;
        }
    }
}

// Broken images: each gives its reason and empty lists, on both layers. (A broken delay-load
// directory fails that directory alone: ABrokenDelayLoadDirectoryLeavesTheImports.)
TEST(ImageImports, BadInputGivesAReason)
{
    for (const bool pe32Plus : {false, true}) {
        // The section's raw data fills its whole mapped page, so that what runs to the end of
        // the file runs out of the image, not into zeros that the loader maps after the raw data.
        BuiltImage good = BuildImage(TwoModules(pe32Plus));
        good.bytes.resize(BuiltImage::SectionOffset + 0x1000, 0);
        good.Put32(good.layout.sectionHeader + 8, 0x1000);
        good.Put32(good.layout.sectionHeader + 16, 0x1000);
        const auto& l = good.layout;
        const std::uint32_t thunk = pe32Plus ? 8 : 4;
        const struct {
            const char* what;
            std::function<void(BuiltImage&)> breakIt;
            ImportListFailure failure;
        } cases[] = {
            {"no MZ", [](BuiltImage& b) { b.Put16(0, 0x5A4E); }, ImportListFailure::NoDosSignature},
            {"no PE", [&](BuiltImage& b) { b.Put32(l.ntHeaders, 0x4551); }, ImportListFailure::NoPeSignature},
            {"e_lfanew past the end", [](BuiltImage& b) { b.Put32(60, 0xFFFFFFF0u); }, ImportListFailure::NoPeSignature},
            {"module name without a terminator",
             [&](BuiltImage& b) {
                 std::memset(b.bytes.data() + l.moduleNames[0], 'A', b.bytes.size() - l.moduleNames[0]);
             },
             ImportListFailure::OutsideFile},
            {"function name without a terminator",
             [&](BuiltImage& b) {
                 const std::uint32_t name = l.hintNames.back().back() == 0 ? l.hintNames[0][0] : l.hintNames.back().back();
                 std::memset(b.bytes.data() + name + 2, 'A', b.bytes.size() - name - 2);
             },
             ImportListFailure::OutsideFile},
            {"lookup table past the end",
             [&](BuiltImage& b) { b.Put32(l.importDescriptors, 0x7FFFFFF0u); }, ImportListFailure::OutsideFile},
            {"lookup table running off the end",
             [&](BuiltImage& b) {
                 for (std::uint32_t at = l.importNames[0]; at + thunk <= b.bytes.size(); at += thunk) b.Put32(at, 0x80000001u);
                 // (PE32+: the high halves stay as they are, the low ones non-zero.)
             },
             ImportListFailure::OutsideFile},
            {"hint/name RVA past the end",
             [&](BuiltImage& b) { b.Put32(l.importNames[0], 0x7FFFFF00u); }, ImportListFailure::OutsideFile},
            {"import descriptors running off the end",
             [&](BuiltImage& b) { b.Put32(l.dataDirectories + 8, good.RvaOf(std::uint32_t(b.bytes.size()) - 8)); },
             ImportListFailure::OutsideFile},
            {"data directories cut off",
             [&](BuiltImage& b) { b.bytes.resize(l.dataDirectories + 4); }, ImportListFailure::OutsideFile},
        };
        for (const auto& c : cases) {
            BuiltImage broken = good;
            c.breakIt(broken);
            const Read read = FromBoth(broken.bytes, "broken.dll");
            EXPECT_FALSE(read.ok) << c.what;
            EXPECT_EQ(read.failure, c.failure) << c.what << (pe32Plus ? " (pe32+)" : " (pe32)") << ": "
                                               << DescribeImportListFailure(read.failure);
            EXPECT_TRUE(read.image.imports.empty() && read.image.delayImports.empty()) << c.what;
        }
    }
}

// A broken delay-load directory fails that directory alone: the import directory's records
// and hash stand, and the delay-load directory's reason goes beside them, with the records
// of the descriptors before the broken one and none of its own; on both layers.
TEST(ImageImports, ABrokenDelayLoadDirectoryLeavesTheImports)
{
    for (const bool pe32Plus : {false, true}) {
        const BuiltImage good = BuildImage(TwoModules(pe32Plus));
        const Read whole = FromMemory(good.bytes);
        ASSERT_TRUE(whole.ok);
        ASSERT_EQ(whole.image.delayImports.size(), 3u);
        const auto& l = good.layout;
        const struct {
            const char* what;
            std::function<void(BuiltImage&)> breakIt;
            std::size_t kept;  // delay-load records that stay, from the first
        } cases[] = {
            {"directory past the end of the file",
             [&](BuiltImage& b) { b.Put32(l.dataDirectories + 13 * 8, 0x7FFFF000u); }, 0},
            {"first name past the end", [&](BuiltImage& b) { b.Put32(l.delayDescriptors + 4, 0x7FFFF000u); }, 0},
            {"first name table past the end", [&](BuiltImage& b) { b.Put32(l.delayDescriptors + 16, 0x7FFFF000u); }, 0},
            {"the first's second entry past the end (its first record dropped too)",
             [&](BuiltImage& b) {
                 if (pe32Plus) b.Put64(l.delayNames[0] + 8, 0x7FFFF000u);  // no longer an ordinal
                 else b.Put32(l.delayNames[0] + 4, 0x7FFFF000u);
             },
             0},
            {"second name table past the end",
             [&](BuiltImage& b) { b.Put32(l.delayDescriptors + 32 + 16, 0x7FFFF000u); }, 2},
            // RVAs that the descriptors' Attributes 0 calls VAs: less the image base, they lie
            // past the image.
            {"RVAs with Attributes 0",
             [&](BuiltImage& b) {
                 b.Put32(l.delayDescriptors, 0);
                 b.Put32(l.delayDescriptors + 32, 0);
             },
             0},
        };
        for (const auto& c : cases) {
            const std::string what = std::string(c.what) + (pe32Plus ? " (pe32+)" : " (pe32)");
            BuiltImage broken = good;
            c.breakIt(broken);
            const Read read = FromBoth(broken.bytes, "broken-delay.dll");
            ASSERT_TRUE(read.ok) << what << ": " << DescribeImportListFailure(read.failure);
            EXPECT_EQ(Describe(read.image.imports), Describe(whole.image.imports)) << what;
            EXPECT_EQ(read.image.delayImportsFailure, ImportListFailure::OutsideFile) << what;
            const std::vector<ImportRecord> kept(whole.image.delayImports.begin(),
                                                 whole.image.delayImports.begin() + std::ptrdiff_t(c.kept));
            EXPECT_EQ(Describe(read.image.delayImports), Describe(kept)) << what;
            if (HashBuilt) {
                EXPECT_EQ(ComputeImportHash(read.image), ComputeImportHash(whole.image)) << what;
            }
        }
        EXPECT_EQ(whole.image.delayImportsFailure, ImportListFailure::None);
    }

    // Over the budget inside the delay-load directory: TooLarge for it alone.
    ImagePlan plan = TwoModules(true);
    plan.delayImports[1].functions = {Named(std::string(10000, 'N'))};
    const BuiltImage built = BuildImage(plan);
    ImageImports image;
    EXPECT_EQ(zelvora::detail::WalkImageImports(built.bytes.data(), built.bytes.size(), image, 8000),
              ImportListFailure::None);
    EXPECT_EQ(image.imports.size(), 5u);
    EXPECT_EQ(image.delayImportsFailure, ImportListFailure::TooLarge);
    EXPECT_EQ(image.delayImports.size(), 2u);  // alpha's
    EXPECT_EQ(zelvora::detail::WalkImageImports(built.bytes.data(), built.bytes.size(), image, 100000),
              ImportListFailure::None);
    EXPECT_EQ(image.delayImportsFailure, ImportListFailure::None);
    EXPECT_EQ(image.delayImports.size(), 3u);
}

// The functions the records name, one line each, without their RVAs: what stays when a test
// moves a table.
std::string Names(const std::vector<ImportRecord>& records)
{
    std::string out;
    for (const ImportRecord& r : records)
        out += r.module + " " + (r.byOrdinal ? "#" + std::to_string(r.ordinal) : r.name) + "\n";
    return out;
}

// Copies the `length` bytes at `from` to the end of the file, at an offset aligned to 8 (the
// file grows to hold them, so that they end it); returns that offset.
std::uint32_t MoveToEnd(BuiltImage& b, std::uint32_t from, std::uint32_t length)
{
    const std::uint32_t at = (std::uint32_t(b.bytes.size()) + 7) & ~7u;
    const std::vector<unsigned char> moved(b.bytes.begin() + from, b.bytes.begin() + from + length);
    b.bytes.resize(at, 0);
    b.bytes.insert(b.bytes.end(), moved.begin(), moved.end());
    return at;
}

// The section's VirtualSize and SizeOfRawData, each running from its start (0x200 in the
// file) to the file offset given.
void SectionEndsAt(BuiltImage& b, std::uint32_t virtualEnd, std::uint32_t rawEnd)
{
    b.Put32(b.layout.sectionHeader + 8, virtualEnd - BuiltImage::SectionOffset);
    b.Put32(b.layout.sectionHeader + 16, rawEnd - BuiltImage::SectionOffset);
}

// What a case of ReadsWhatTheLoaderMaps reads: the functions of the image before the change,
// OutsideFile, or other functions than those (from other bytes).
enum class Mapped { Same, Outside, Other };

// The image's bytes as the loader maps them: a table that ends past the section's raw data or
// past the end of the file, but inside the image, ends in zeros there (whatever the file holds
// after the raw data); raw data pointers are rounded down to 512; a VirtualSize of 0 stands
// for SizeOfRawData; an image without sections maps its headers, zeros after the file up to
// SizeOfImage. The import directory's Size is never read. Outside the image: OutsideFile.
TEST(ImageImports, ReadsWhatTheLoaderMaps)
{
    for (const bool pe32Plus : {false, true}) {
        const std::uint32_t thunk = pe32Plus ? 8 : 4;
        // The descriptors (two and the null one) moved to the end of the file; the null one
        // cut `cut` bytes after its start.
        const auto descriptorsAtEnd = [](BuiltImage& b) {
            const std::uint32_t at = MoveToEnd(b, b.layout.importDescriptors, 3 * 20);
            b.Put32(b.layout.dataDirectories + 8, b.RvaOf(at));
            return at;
        };
        const struct {
            const char* what;
            bool sectionless;
            std::function<void(BuiltImage&)> change;
            Mapped expect;
        } cases[] = {
            {"directory Size 0xFFFFFFFF", false, [](BuiltImage& b) { b.Put32(b.layout.dataDirectories + 12, ~0u); },
             Mapped::Same},
            {"directory Size 0", false, [](BuiltImage& b) { b.Put32(b.layout.dataDirectories + 12, 0); }, Mapped::Same},
            {"null descriptor past the raw data, the file's bytes after it not zeros", false,
             [&](BuiltImage& b) {
                 const std::uint32_t at = descriptorsAtEnd(b);
                 SectionEndsAt(b, at + 0x100, at + 40 + 8);
                 std::memset(b.bytes.data() + at + 48, 0xFF, 12);
             },
             Mapped::Same},
            {"null descriptor past the end of the file", false,
             [&](BuiltImage& b) {
                 const std::uint32_t at = descriptorsAtEnd(b);
                 b.bytes.resize(at + 40 + 6);
                 SectionEndsAt(b, at + 0x100, at + 0x100);
             },
             Mapped::Same},
            {"a lookup table's terminator past the raw data", false,
             [&](BuiltImage& b) {
                 const std::uint32_t length = 4 * thunk;  // WS2_32.dll's three functions and the zero
                 const std::uint32_t at = MoveToEnd(b, b.layout.importNames[1], length);
                 b.Put32(b.layout.importDescriptors + 20, b.RvaOf(at));
                 SectionEndsAt(b, at + 0x100, at + length - thunk + 2);
                 std::memset(b.bytes.data() + at + length - thunk + 2, 0xFF, thunk - 2);
             },
             Mapped::Same},
            {"a module name's last bytes past the end of the file", false,
             [](BuiltImage& b) {
                 const std::uint32_t at = MoveToEnd(b, b.layout.moduleNames[0], 12);  // "KERNEL32.dll"
                 b.Put32(b.layout.importDescriptors + 12, b.RvaOf(at));
                 SectionEndsAt(b, at + 0x100, at + 0x100);
             },
             Mapped::Same},
            {"a function name's last bytes past the end of the file", false,
             [&](BuiltImage& b) {
                 const std::uint32_t at = MoveToEnd(b, b.layout.hintNames[0][1], 2 + 5);  // Sleep's hint, name
                 b.Put32(b.layout.importNames[0] + thunk, b.RvaOf(at));
                 SectionEndsAt(b, at + 0x100, at + 0x100);
             },
             Mapped::Same},
            {"PointerToRawData 0x3FF, FileAlignment 0x400: read from 0x200", false,
             [](BuiltImage& b) {
                 b.Put32(b.layout.sectionHeader + 20, 0x3FF);
                 b.Put32(b.layout.optionalHeader + 36, 0x400);
             },
             Mapped::Same},
            {"VirtualSize 0: the section spans its raw data", false,
             [](BuiltImage& b) { b.Put32(b.layout.sectionHeader + 8, 0); }, Mapped::Same},
            {"no section, the file ending inside the null descriptor", true,
             [&](BuiltImage& b) { b.bytes.resize(descriptorsAtEnd(b) + 40 + 6); }, Mapped::Same},
            {"no section, the null descriptor past SizeOfImage in its last page", true,
             [&](BuiltImage& b) {
                 const std::uint32_t end = descriptorsAtEnd(b) + 40 + 6;
                 b.bytes.resize(end);
                 b.Put32(b.layout.optionalHeader + 56, end - 4);
             },
             Mapped::Same},
            // Outside the image.
            {"no section, the null descriptor past SizeOfImage's last page", true,
             [&](BuiltImage& b) {
                 b.bytes.resize(0x1000, 0);
                 b.bytes.resize(descriptorsAtEnd(b) + 40 + 6);  // the descriptors at 0x1000
                 b.Put32(b.layout.optionalHeader + 56, 0xFFF);
             },
             Mapped::Outside},
            {"null descriptor past the section's VirtualSize, in its last page", false,
             [&](BuiltImage& b) {
                 const std::uint32_t at = descriptorsAtEnd(b);
                 SectionEndsAt(b, at + 40 + 8, at + 40 + 8);
                 std::memset(b.bytes.data() + at + 48, 0xFF, 12);
             },
             Mapped::Same},
            {"null descriptor past the section's last page", false,
             [&](BuiltImage& b) {
                 b.bytes.resize(0x1200 - 48, 0);  // so that the null descriptor's 9th byte is RVA 0x2000
                 const std::uint32_t at = descriptorsAtEnd(b);
                 SectionEndsAt(b, at + 40 + 8, at + 40 + 8);
             },
             Mapped::Outside},
            {"PointerToRawData 0x3FF, FileAlignment 0x100: read from 0x3FF", false,
             [](BuiltImage& b) {
                 b.Put32(b.layout.sectionHeader + 20, 0x3FF);
                 b.Put32(b.layout.optionalHeader + 36, 0x100);
             },
             Mapped::Other},
        };
        for (const auto& c : cases) {
            const std::string what = std::string(c.what) + (pe32Plus ? " (pe32+)" : " (pe32)");
            ImagePlan plan = TwoModules(pe32Plus);
            plan.sectionless = c.sectionless;
            BuiltImage built = BuildImage(plan);
            const Read good = FromMemory(built.bytes);
            ASSERT_TRUE(good.ok) << what << ": " << DescribeImportListFailure(good.failure);
            c.change(built);
            const Read read = FromBoth(built.bytes, "mapped.dll");
            if (c.expect == Mapped::Outside) {
                EXPECT_FALSE(read.ok) << what;
                EXPECT_EQ(read.failure, ImportListFailure::OutsideFile) << what;
                continue;
            }
            if (c.expect == Mapped::Other) {
                EXPECT_NE(Names(read.image.imports), Names(good.image.imports)) << what;
                continue;
            }
            ASSERT_TRUE(read.ok) << what << ": " << DescribeImportListFailure(read.failure);
            EXPECT_EQ(Names(read.image.imports), Names(good.image.imports)) << what;
            if (HashBuilt) {
                EXPECT_EQ(ComputeImportHash(read.image), ComputeImportHash(good.image)) << what;
            }
        }
    }
}

// Sections that all map the same bytes of the file make a few kilobytes into megabytes of
// RVAs: a text, or a descriptor table, that runs through them stops at the budget (TooLarge)
// instead of running through all of them.
TEST(ImageImports, SectionsMappingTheSameBytesStopAtTheBudget)
{
    constexpr std::uint32_t SectionCount = 250;
    constexpr std::uint32_t SectionSize = 65520;  // 3,276 import descriptors
    constexpr std::uint32_t FirstRva = 0x100000;
    PeOptions options;
    options.sectionFileOffset = 0x3000;  // room for the section headers
    const std::vector<PeModule> modules = {{"KERNEL32.dll", {ByName("ExitProcess")}}};
    const std::uint32_t shared = (std::uint32_t(BuildPe32(modules, options).bytes.size()) + 0x1FF) & ~0x1FFu;
    for (std::uint32_t index = 0; index < SectionCount; ++index)
        options.trailingSections.push_back({FirstRva + index * SectionSize, SectionSize, SectionSize, shared});
    const PeImage base = BuildPe32(modules, options);
    const std::uint32_t emptyThunks = base.RvaOf(base.layout.descriptors.back());  // 20 zero bytes
    const std::uint32_t moduleName = base.RvaOf(base.layout.moduleNames[0]);

    // A module name of the shared bytes, without a zero in them.
    PeImage image = base;
    image.bytes.resize(shared, 0);
    image.bytes.resize(shared + SectionSize, 'A');
    image.Put32(image.layout.descriptors[0] + 12, FirstRva);
    Read read = FromBoth(image.bytes, "same-bytes-text.dll");
    EXPECT_FALSE(read.ok);
    EXPECT_EQ(read.failure, ImportListFailure::TooLarge) << DescribeImportListFailure(read.failure);

    // Import descriptors of the shared bytes, each naming KERNEL32.dll and no function.
    image = base;
    image.bytes.resize(shared, 0);
    for (std::uint32_t at = 0; at < SectionSize; at += 20) {
        const std::vector<unsigned char> descriptor = Values32({emptyThunks, 0, 0, moduleName, emptyThunks});
        image.bytes.insert(image.bytes.end(), descriptor.begin(), descriptor.end());
    }
    Put32(image.bytes, image.layout.ntHeaders + 128, FirstRva);
    read = FromBoth(image.bytes, "same-bytes-descriptors.dll");
    EXPECT_FALSE(read.ok);
    EXPECT_EQ(read.failure, ImportListFailure::TooLarge) << DescribeImportListFailure(read.failure);
}

// Descriptor tables end at a zero Name (import and delay-load) or a zero FirstThunk
// (import); a delay-load descriptor without a name table gives no record.
TEST(ImageImports, WhereTablesEnd)
{
    BuiltImage built = BuildImage(TwoModules(true));
    built.Put32(built.layout.importDescriptors + 20 + 16, 0);  // the second's FirstThunk
    built.Put32(built.layout.delayDescriptors + 16, 0);         // alpha's name table
    Read read = FromBoth(built.bytes, "ends.dll");
    ASSERT_TRUE(read.ok) << DescribeImportListFailure(read.failure);
    EXPECT_EQ(read.image.imports.size(), 2u);
    ASSERT_EQ(read.image.delayImports.size(), 1u);
    EXPECT_EQ(read.image.delayImports[0].module, "beta.dll");

    built = BuildImage(TwoModules(false));
    built.Put32(built.layout.importDescriptors + 12, 0);  // the first's Name
    built.Put32(built.layout.delayDescriptors + 32 + 4, 0);  // beta's Name
    read = FromBoth(built.bytes, "ends32.dll");
    ASSERT_TRUE(read.ok);
    EXPECT_TRUE(read.image.imports.empty());
    EXPECT_EQ(read.image.delayImports.size(), 2u);
}

// A few hundred kilobytes whose thunks all name one long text stop at the budget, well
// before the records would take tens of megabytes; with room for them the same walk passes.
// A budget smaller than a real image's records stops that walk too.
TEST(ImageImports, CostIsBoundedByTheBudget)
{
    ImagePlan plan;
    plan.pe32Plus = true;
    plan.imports = {{"a.dll", {Named(std::string(60000, 'N'))}}};
    BuiltImage big = BuildImage(plan);
    // A lookup table of 500 thunks at the end of the file, each naming the one long name.
    const std::size_t thunks = 500;
    const std::uint32_t nameRva = big.RvaOf(big.layout.hintNames[0][0]);
    const std::uint32_t table = std::uint32_t(big.bytes.size());
    big.bytes.resize(big.bytes.size() + (thunks + 1) * 8, 0);
    for (std::size_t t = 0; t < thunks; ++t) big.Put64(table + std::uint32_t(t) * 8, nameRva);
    const std::uint32_t section = big.layout.optionalHeader + 240;  // the one section's header
    big.Put32(section + 8, std::uint32_t(big.bytes.size()) - BuiltImage::SectionOffset);
    big.Put32(section + 16, std::uint32_t(big.bytes.size()) - BuiltImage::SectionOffset);
    big.Put32(big.layout.importDescriptors, big.RvaOf(table));
    const Read read = FromBoth(big.bytes, "budget.dll");
    EXPECT_FALSE(read.ok);
    EXPECT_EQ(read.failure, ImportListFailure::TooLarge);

    ImageImports image;
    EXPECT_EQ(zelvora::detail::WalkImageImports(big.bytes.data(), big.bytes.size(), image, 1ull << 32),
              ImportListFailure::None);
    EXPECT_EQ(image.imports.size(), thunks);
    const BuiltImage small = BuildImage(TwoModules(false));
    EXPECT_EQ(zelvora::detail::WalkImageImports(small.bytes.data(), small.bytes.size(), image, 100),
              ImportListFailure::TooLarge);
    EXPECT_TRUE(image.imports.empty());
}

// A read that fails in the middle of the walk (a file shrunk, a page that cannot be read)
// voids whatever the walk had found: Changed, and no records.
TEST(ImageImports, AFailedReadGivesChanged)
{
    const BuiltImage built = BuildImage(TwoModules(true));
    struct Source {
        const std::vector<unsigned char>* bytes;
        std::uint64_t failFrom;
    };
    const auto read = [](const void* source, std::uint64_t offset, unsigned char* into, std::size_t count) {
        const Source& s = *static_cast<const Source*>(source);
        if (offset + count > s.failFrom) return false;
        std::memcpy(into, s.bytes->data() + offset, count);
        return true;
    };
    for (const std::uint64_t failFrom : {std::uint64_t(0), std::uint64_t(BuiltImage::SectionOffset)}) {
        const Source source{&built.bytes, failFrom};
        const zelvora::detail::ImageReader reader{read, &source, built.bytes.size()};
        ImageImports image;
        image.imports.resize(3);
        EXPECT_EQ(zelvora::detail::WalkImageImports(reader, image, 1 << 20), ImportListFailure::Changed) << failFrom;
        EXPECT_TRUE(image.imports.empty() && image.delayImports.empty()) << failFrom;
    }
    // The whole file readable: the records.
    const Source whole{&built.bytes, built.bytes.size()};
    ImageImports image;
    EXPECT_EQ(zelvora::detail::WalkImageImports(zelvora::detail::ImageReader{read, &whole, built.bytes.size()}, image,
                                                1 << 20),
              ImportListFailure::None);
    EXPECT_EQ(image.imports.size(), 5u);
}

// The file layer's own reasons.
TEST(ImageImports, FilesThatCannotBeRead)
{
    ImageImports image;
    ImportListFailure failure = ImportListFailure::None;
    EXPECT_FALSE(ReadImageImports(ScratchPath("missing.dll"), image, failure));
    EXPECT_EQ(failure, ImportListFailure::NotOpened);
    const std::string empty = ScratchPath("empty-image.dll");
    WriteBytes(empty, {});
    EXPECT_FALSE(ReadImageImports(empty, image, failure));
    EXPECT_EQ(failure, ImportListFailure::NotMapped);
}

// The old interface reads PE32 images as it always did; the records of the same image name
// the same functions in the same order.
TEST(ImageImports, RecordsNameWhatGetImportListLists)
{
    const BuiltImage built = BuildImage(TwoModules(false));
    ImportList list;
    ASSERT_TRUE(GetImportListFromMemory(built.bytes.data(), built.bytes.size(), list, 1));
    const Read read = FromMemory(built.bytes);
    std::vector<std::string> entries;
    for (const ImportRecord& r : read.image.imports)
        entries.push_back(r.module + ": " + (r.byOrdinal ? "#" + std::to_string(r.ordinal) : r.name));
    EXPECT_EQ(entries, list);
    const BuiltImage wide = BuildImage(TwoModules(true));
    ImportListFailure failure = ImportListFailure::None;
    EXPECT_FALSE(GetImportListFromMemory(wide.bytes.data(), wide.bytes.size(), list, 1, failure));
    EXPECT_EQ(failure, ImportListFailure::Pe32PlusImage);
}

ImageImports WithImports(std::vector<ImageModule> modules, std::vector<ImageModule> delay = {})
{
    ImagePlan plan;
    plan.imports = std::move(modules);
    plan.delayImports = std::move(delay);
    const BuiltImage built = BuildImage(plan);
    Read read = FromMemory(built.bytes);
    EXPECT_TRUE(read.ok) << DescribeImportListFailure(read.failure);
    return read.image;
}

// The hash of the texts below, as pefile's get_imphash() and YARA's pe.imphash() give them
// (the MD5s are of the texts in the comments).
TEST(ImportHash, NamesAsThePeersDo)
{
    SKIP_WITHOUT_IMPORT_HASH();
    const std::string longName = [] {
        std::string name;
        for (int i = 0; i < 150; ++i) name += "Abc_";
        return name;
    }();
    const struct {
        const char* what;
        std::vector<ImageModule> modules;
        std::vector<ImageModule> delay;
        const char* hash;
    } cases[] = {
        // kernel32.exitprocess,kernel32.sleep,ws2_32.closesocket,ws2_32.ord999,ws2_32.wsastartup,
        // oleaut32.sysallocstring,drv.fn,app.exe.main,noext.x,a.b.y,wsock32.accept,other.ord5,
        // mangled.?fn@@yaxxz
        {"extensions, case, ordinal names",
         {{"KERNEL32.DLL", {Named("ExitProcess"), Named("Sleep")}},
          {"WS2_32.dll", {Ordinal(3), Ordinal(999), Ordinal(115)}},
          {"oleaut32.dll", {Ordinal(2)}},
          {"Drv.SYS", {Named("Fn")}},
          {"app.exe", {Named("Main")}},
          {"noext", {Named("X")}},
          {"a.b.dll", {Named("Y")}},
          {"WSOCK32.DLL", {Ordinal(1)}},
          {"other.dll", {Ordinal(5)}},
          {"mangled.ocx", {Named("?Fn@@YAXXZ")}}},
         {{"delayed.dll", {Named("NotHashed")}}},
         "63db1dfd7391ccf3be9f3dbe036cd1c9"},
        // k.good,*invalid*.good2: a name with a space, an empty name and ordinal 0 are left
        // out; a module name with a space is "*invalid*".
        {"names pefile leaves out",
         {{"k.dll", {Named("Bad Name"), Named(""), Ordinal(0), Named("Good")}}, {"bad name.dll", {Named("Good2")}}},
         {},
         "c1bea3182bdc4ddb7ef6d8dbcbabba63"},
        // k. and the first 512 characters of the name, lowercased.
        {"long name", {{"k.dll", {Named(longName)}}}, {}, "0de5d8d0008304367d5251ac1851ad90"},
        {"only delay-loaded imports", {}, {{"d.dll", {Named("F")}}}, ""},
        {"only names pefile leaves out", {{"k.dll", {Named("a b"), Ordinal(0)}}, {"", {Named("F")}}}, {}, ""},
    };
    for (const auto& c : cases) EXPECT_EQ(ComputeImportHash(WithImports(c.modules, c.delay)), c.hash) << c.what;
}

// pefile reads at most 8192 thunks of a file's import tables, a descriptor's lookup table and
// its address table each (terminators included): with lookup tables, the 3000 of a.dll count
// 6002, then b.dll's first 2191 reach the hash and c.dll's none (pefile's hash of this image).
// Without lookup tables each descriptor counts once and all 6010 reach it.
TEST(ImportHash, StopsWherePefileStopsReading)
{
    SKIP_WITHOUT_IMPORT_HASH();
    std::vector<ImageModule> modules = {{"a.dll", {}}, {"b.dll", {}}, {"c.dll", {}}};
    for (int i = 0; i < 3000; ++i) modules[0].functions.push_back(Named("A" + std::to_string(i)));
    for (int i = 0; i < 3000; ++i) modules[1].functions.push_back(Named("B" + std::to_string(i)));
    for (int i = 0; i < 10; ++i) modules[2].functions.push_back(Named("C" + std::to_string(i)));
    for (const bool pe32Plus : {false, true}) {
        for (const bool lookupTables : {true, false}) {
            ImagePlan plan;
            plan.pe32Plus = pe32Plus;
            plan.lookupTables = lookupTables;
            plan.imports = modules;
            const Read read = FromMemory(BuildImage(plan).bytes);
            ASSERT_TRUE(read.ok);
            ASSERT_EQ(read.image.imports.size(), 6010u);
            EXPECT_EQ(ComputeImportHash(read.image),
                      lookupTables ? "ea83a4084d9f8716c7bcad7b53d8ddd6" : "e10f7effeaeccdfdc3ae606af58ef1b5")
                << pe32Plus << lookupTables;
        }
    }
}

// The file header's Machine and DLL bit, whatever values they hold, through both layers; an
// image that imports nothing has them too, and a failed read into the same result leaves
// neither behind.
TEST(ImageImports, MachineAndDllBit)
{
    struct Case {
        bool pe32Plus;
        std::uint16_t machine;
        std::uint16_t characteristics;
        bool imports;
    };
    const Case cases[] = {{false, 0x14C, 0x2102, true},  {true, 0x8664, 0x0022, true}, {true, 0xAA64, 0x2022, false},
                          {false, 0x1C4, 0x0102, false}, {true, 0xA641, 0xFFFF, true}, {false, 0x1234, 0xDFFF, true}};
    for (const Case& c : cases) {
        ImagePlan plan = TwoModules(c.pe32Plus);
        if (!c.imports) plan = ImagePlan{};
        plan.pe32Plus = c.pe32Plus;
        BuiltImage built = BuildImage(plan);
        built.Put16(built.layout.ntHeaders + 4, c.machine);
        built.Put16(built.layout.ntHeaders + 22, c.characteristics);
        const std::string what = "machine " + std::to_string(c.machine);
        const Read read = FromBoth(built.bytes, "machine.dll");
        ASSERT_TRUE(read.ok) << what;
        EXPECT_EQ(read.image.machine, c.machine) << what;
        EXPECT_EQ(read.image.isDll, (c.characteristics & 0x2000) != 0) << what;
        EXPECT_EQ(FromFile(built.bytes, "machine.dll").image.machine, c.machine) << what;
    }
    BuiltImage dll = BuildImage(TwoModules(true));
    dll.Put16(dll.layout.ntHeaders + 22, 0x2022);
    ImageImports image;
    ImportListFailure failure = ImportListFailure::None;
    ASSERT_TRUE(ReadImageImportsFromMemory(dll.bytes.data(), dll.bytes.size(), image, failure));
    ASSERT_TRUE(image.isDll);
    const std::vector<unsigned char> noMz = {'Z', 'M', 0, 0};
    EXPECT_FALSE(ReadImageImportsFromMemory(noMz.data(), noMz.size(), image, failure));
    EXPECT_EQ(image.machine, 0);
    EXPECT_FALSE(image.isDll);
    ASSERT_TRUE(ReadImageImportsFromMemory(dll.bytes.data(), dll.bytes.size(), image, failure));
    const std::string path = ScratchPath("machine-missing.dll");
    EXPECT_FALSE(ReadImageImports(path, image, failure));
    EXPECT_EQ(failure, ImportListFailure::NotOpened);
    EXPECT_EQ(image.machine, 0);
    EXPECT_FALSE(image.isDll);
}

}  // namespace
