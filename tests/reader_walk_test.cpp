// The walk of the import directory over bytes in memory: entries, order, modes, and the
// failures of malformed, truncated and out-of-range structures.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>

#include "import_walk.h"
#include "pe_builder.h"

// The reader's inner parts, which this tests below its interface.
using namespace zelvora::detail;

namespace {

// Walks a heap copy of exactly `bytes`, so that a read past the end is a real over-read.
// The reason it stopped, None when it walked to the end.
ImportListFailure WalkFor(const std::vector<unsigned char>& bytes, ImportList& list, ImportListMode mode,
                          std::uint64_t textBudget)
{
    std::unique_ptr<unsigned char[]> copy(new unsigned char[bytes.size() ? bytes.size() : 1]);
    std::copy(bytes.begin(), bytes.end(), copy.get());
    return WalkImportDirectory(copy.get(), bytes.size(), list, mode, textBudget);
}

ImportListFailure WalkFor(const std::vector<unsigned char>& bytes, ImportList& list, ImportListMode mode = 1)
{
    return WalkFor(bytes, list, mode, ImportTextBudget(bytes.size()));
}

bool Walk(const std::vector<unsigned char>& bytes, ImportList& list, ImportListMode mode = 1)
{
    return WalkFor(bytes, list, mode) == ImportListFailure::None;
}

bool Walk(const std::vector<unsigned char>& bytes, ImportList& list, ImportListMode mode, std::uint64_t textBudget)
{
    return WalkFor(bytes, list, mode, textBudget) == ImportListFailure::None;
}

const std::vector<PeModule> TypicalModules = {
    {"KERNEL32.dll", {ByName("ExitProcess", 0x11A), ByName("Sleep")}},
    {"USER32.dll", {ByOrdinal(16), ByName("MessageBoxA")}},
};

struct EntryCase;
void PrintTo(const EntryCase& c, std::ostream* out);

struct EntryCase {
    const char* description;
    std::vector<PeModule> modules;
    ImportListMode mode;
    ImportList expected;
};

void PrintTo(const EntryCase& c, std::ostream* out)
{
    *out << c.description;
}

class EntryCases : public testing::TestWithParam<EntryCase> {};

TEST_P(EntryCases, ListsTheEntriesInFileOrder)
{
    const EntryCase& c = GetParam();
    ImportList list = {"left over from an earlier call"};
    EXPECT_TRUE(Walk(BuildPe32(c.modules).bytes, list, c.mode));
    EXPECT_EQ(list, c.expected);
}

INSTANTIATE_TEST_SUITE_P(
    Reader, EntryCases,
    testing::Values(
        EntryCase{"by name, hint not shown", {{"KERNEL32.dll", {ByName("ExitProcess", 0x11A)}}}, 1,
                  {"KERNEL32.dll: ExitProcess"}},
        EntryCase{"typical image", TypicalModules, 1,
                  {"KERNEL32.dll: ExitProcess", "KERNEL32.dll: Sleep", "USER32.dll: #16",
                   "USER32.dll: MessageBoxA"}},
        EntryCase{"ordinals: bits 16-30 ignored, 16 bits unsigned",
                  {{"WS2_32.dll", {ByOrdinal(16, 0x7FFF), ByOrdinal(65535), ByOrdinal(1), ByOrdinal(0, 3)}}},
                  1, {"WS2_32.dll: #16", "WS2_32.dll: #65535", "WS2_32.dll: #1", "WS2_32.dll: #0"}},
        EntryCase{"no descriptors", {}, 1, {}},
        EntryCase{"empty thunk array contributes nothing",
                  {{"A.dll", {}}, {"B.dll", {ByName("f")}}}, 1, {"B.dll: f"}},
        EntryCase{"repeats kept, nothing sorted or merged",
                  {{"b.dll", {ByName("z"), ByName("z")}}, {"A.dll", {ByName("a")}}, {"b.dll", {ByName("y")}}},
                  1, {"b.dll: z", "b.dll: z", "A.dll: a", "b.dll: y"}},
        EntryCase{"names copied unchanged: separator, high bytes, empty name",
                  {{"x: y.dll", {ByName("a: b"), ByName("\xE9\xFF"), ByName("")}}}, 1,
                  {"x: y.dll: a: b", "x: y.dll: \xE9\xFF", "x: y.dll: "}},
        EntryCase{"mode 0: one module name per descriptor", TypicalModules, 0,
                  {"KERNEL32.dll", "USER32.dll"}},
        EntryCase{"mode 0: same module twice, empty array too",
                  {{"A.dll", {ByName("f")}}, {"A.dll", {}}}, 0, {"A.dll", "A.dll"}},
        EntryCase{"mode 2 lists nothing", TypicalModules, 2, {}},
        EntryCase{"mode -1 lists nothing", TypicalModules, -1, {}}),
    [](const testing::TestParamInfo<EntryCase>& info) { return "Case" + std::to_string(info.index); });

// Each case breaks one structure of an otherwise good image.
using F = ImportListFailure;

struct BreakCase {
    const char* description;
    std::function<void(PeImage&)> breakImage;
    ImportListFailure reason;    // where the walk stops
    bool thunkWalkOnly = false;  // only mode 1 walks thunk arrays and reads hint/name entries
};

void PrintTo(const BreakCase& c, std::ostream* out)
{
    *out << c.description;
}

class BrokenImages : public testing::TestWithParam<BreakCase> {};

TEST_P(BrokenImages, FailWithAnEmptyListAndTheirReason)
{
    const BreakCase& c = GetParam();
    PeImage image = BuildPe32(TypicalModules);
    c.breakImage(image);
    for (ImportListMode mode : {1, 0, 2}) {
        if (mode != 1 && c.thunkWalkOnly) continue;
        ImportList list = {"stale"};
        EXPECT_EQ(WalkFor(image.bytes, list, mode), c.reason) << c.description << ", mode " << mode;
        EXPECT_TRUE(list.empty()) << c.description;
        // The interface's call gives the same.
        ImportListFailure failure = F::None;
        list = {"stale"};
        EXPECT_FALSE(GetImportListFromMemory(image.bytes.data(), image.bytes.size(), list, mode, failure));
        EXPECT_EQ(failure, c.reason) << c.description << ", mode " << mode;
        EXPECT_TRUE(list.empty()) << c.description;
    }
}

constexpr std::uint32_t NearTop = 0xFFFFFFFEu;  // file offset that only wrapping brings back

INSTANTIATE_TEST_SUITE_P(
    Reader, BrokenImages,
    testing::Values(
        BreakCase{"no MZ", [](PeImage& i) { i.Put16(0, 0x4D5A); }, F::NoDosSignature},
        BreakCase{"one byte", [](PeImage& i) { i.bytes.resize(1); }, F::NoDosSignature},
        BreakCase{"MZ and nothing more: no e_lfanew", [](PeImage& i) { i.bytes.resize(2); }, F::NoPeSignature},
        BreakCase{"cut inside the NT headers, before the import directory's field",
                  [](PeImage& i) { i.bytes.resize(i.layout.ntHeaders + 130); }, F::OutsideFile},
        BreakCase{"no PE signature (a plain DOS program)", [](PeImage& i) { i.Put32(i.layout.ntHeaders, 0x0000454E); }, F::NoPeSignature},
        BreakCase{"e_lfanew past the end", [](PeImage& i) { i.Put32(60, std::uint32_t(i.bytes.size())); }, F::NoPeSignature},
        BreakCase{"e_lfanew near 2^32", [](PeImage& i) { i.Put32(60, 0xFFFFFFFCu); }, F::NoPeSignature},
        BreakCase{"import directory RVA 0", [](PeImage& i) { i.Put32(i.layout.ntHeaders + 128, 0); }, F::NoImportDirectory},
        BreakCase{"import directory RVA in the headers", [](PeImage& i) { i.Put32(i.layout.ntHeaders + 128, 0x100); }, F::NoImportDirectory},
        BreakCase{"import directory RVA beyond every section",
                  [](PeImage& i) { i.Put32(i.layout.ntHeaders + 128, 0x90000); }, F::NoImportDirectory},
        BreakCase{"RVA at the section's exclusive end",
                  [](PeImage& i) {
                      i.Put32(i.layout.ntHeaders + 128, 0x1000 + i.Get32(i.layout.importSectionHeader + 8));
                  }, F::NoImportDirectory},
        BreakCase{"no sections", [](PeImage& i) { i.Put16(i.layout.ntHeaders + 6, 0); }, F::NoImportDirectory},
        BreakCase{"section table past the end", [](PeImage& i) { i.Put16(i.layout.ntHeaders + 20, 0xFFFF); }, F::OutsideFile},
        BreakCase{"section count runs past the end",
                  [](PeImage& i) {
                      // The import section is not found among the headers inside the file.
                      i.Put32(i.layout.importSectionHeader + 12, 0x50000);
                      i.Put16(i.layout.ntHeaders + 6, 0xFFFF);
                  }, F::OutsideFile},
        BreakCase{"VirtualAddress + VirtualSize wraps to an empty range",
                  [](PeImage& i) { i.Put32(i.layout.importSectionHeader + 8, 0xFFFFF100u); }, F::NoImportDirectory},
        BreakCase{"descriptor table translated past the end",
                  [](PeImage& i) { i.Put32(i.layout.importSectionHeader + 20, 0x7FFFFFF0u); }, F::OutsideFile},
        BreakCase{"descriptor table translated near 2^32",
                  [](PeImage& i) { i.Put32(i.layout.importSectionHeader + 20, NearTop - 12); }, F::OutsideFile},
        BreakCase{"module name RVA past the end",
                  [](PeImage& i) { i.Put32(i.layout.descriptors[1] + 12, 0x7FFFFFF0u); }, F::OutsideFile},
        BreakCase{"module name without terminating zero",
                  [](PeImage& i) {
                      // Points the name at the last byte of the file, which is not zero.
                      i.bytes.back() = 'x';
                      i.Put32(i.layout.descriptors[1] + 12, i.RvaOf(std::uint32_t(i.bytes.size() - 1)));
                  }, F::OutsideFile},
        BreakCase{"thunk array past the end",
                  [](PeImage& i) { i.Put32(i.layout.descriptors[0] + 16, 0x7FFFFFF0u); }, F::OutsideFile, true},
        BreakCase{"thunk array near 2^32",
                  [](PeImage& i) { i.Put32(i.layout.descriptors[0] + 16, i.RvaOf(0) + NearTop); }, F::OutsideFile, true},
        BreakCase{"thunk array without terminating zero",
                  [](PeImage& i) {
                      const std::uint32_t last = std::uint32_t(i.bytes.size() - 4);
                      i.Put32(last, 0x80000001u);
                      i.Put32(i.layout.descriptors[1] + 16, i.RvaOf(last));
                  }, F::OutsideFile, true},
        BreakCase{"hint/name entry past the end",
                  [](PeImage& i) { i.Put32(i.layout.thunkArrays[1] + 4, 0x7FFFFFF0u); }, F::OutsideFile, true},
        BreakCase{"hint/name name would wrap to offset 0",
                  [](PeImage& i) { i.Put32(i.layout.thunkArrays[1] + 4, i.RvaOf(0) + NearTop); }, F::OutsideFile, true},
        BreakCase{"function name without terminating zero",
                  [](PeImage& i) {
                      i.bytes.back() = 'x';
                      i.Put32(i.layout.thunkArrays[0], i.RvaOf(std::uint32_t(i.bytes.size() - 3)));
                  }, F::OutsideFile, true},
        BreakCase{"bound import: thunk holds an address",
                  [](PeImage& i) { i.Put32(i.layout.thunkArrays[0], 0x7C801234u); }, F::OutsideFile, true},
        BreakCase{"terminating descriptor past the end",
                  [](PeImage& i) {
                      // Move the two descriptors to the very end: the third (Name 0) is cut off.
                      const std::uint32_t end = std::uint32_t(i.bytes.size());
                      for (int d = 0; d < 2; ++d)
                          for (int b = 0; b < 20; ++b)
                              i.bytes[end - 40 + d * 20 + b] = i.bytes[i.layout.descriptors[d] + b];
                      i.Put32(i.layout.ntHeaders + 128, i.RvaOf(end - 40));
                      i.Put32(i.layout.importSectionHeader + 8, end);  // the RVA stays in the section
                  }, F::OutsideFile}),
    [](const testing::TestParamInfo<BreakCase>& info) { return "Case" + std::to_string(info.index); });

TEST(Reader, EveryTruncationBeforeTheLastByteReadFails)
{
    const PeImage image = BuildPe32(TypicalModules);
    const std::uint32_t lastName = image.layout.hintNames[1][1];  // "MessageBoxA", read last
    const std::size_t needed = lastName + 2 + std::string("MessageBoxA").size() + 1;
    for (std::size_t length = 0; length <= image.bytes.size(); ++length) {
        std::vector<unsigned char> cut(image.bytes.begin(), image.bytes.begin() + length);
        ImportList list;
        EXPECT_EQ(Walk(cut, list), length >= needed) << "length " << length;
        EXPECT_EQ(list.size(), length >= needed ? 4u : 0u) << "length " << length;
    }
}

TEST(Reader, ModeZeroReadsNeitherThunksNorHintNames)
{
    PeImage image = BuildPe32(TypicalModules);
    for (std::uint32_t thunks : image.layout.thunkArrays) image.Put32(thunks, 0x7FFFFFF0u);
    ImportList list;
    EXPECT_TRUE(Walk(image.bytes, list, 0));
    EXPECT_EQ(list, (ImportList{"KERNEL32.dll", "USER32.dll"}));
}

// Its LoaderFlags, where the PE32 layout has the import directory, is 0 in what linkers make:
// in no section, and the reason names the 64-bit image. Set (a crafted one), it is read with
// the PE32 layout.
TEST(Reader, Pe32PlusIsReadWithThePe32LayoutAndFails)
{
    ImportList list;
    PeOptions options;
    options.pe32Plus = true;
    PeImage image = BuildPe32(TypicalModules, options);
    EXPECT_EQ(WalkFor(image.bytes, list), F::Pe32PlusImage);
    EXPECT_TRUE(list.empty());

    const std::uint32_t directoryRva = image.Get32(image.layout.ntHeaders + 144);
    image.Put32(image.layout.ntHeaders + 128, directoryRva);
    EXPECT_EQ(WalkFor(image.bytes, list), F::None);
    EXPECT_EQ(list, (ImportList{"KERNEL32.dll: ExitProcess", "KERNEL32.dll: Sleep", "USER32.dll: #16",
                                 "USER32.dll: MessageBoxA"}));
}

TEST(Reader, FirstMatchingSectionTranslatesEveryRva)
{
    // A leading section that also covers the directory RVA wins, and its PointerToRawData
    // (0) translates every RVA: the walk reads the DOS header as the descriptor table, whose
    // first Name field (bytes 12-15, zero) ends it at once.
    PeOptions options;
    options.leadingSections = {{0x1000, 0x100}};
    ImportList list = {"stale"};
    EXPECT_TRUE(Walk(BuildPe32(TypicalModules, options).bytes, list));
    EXPECT_TRUE(list.empty());

    // A leading section that does not cover it is passed over.
    options.leadingSections = {{0x5000, 0x100}, {0, 0}};
    EXPECT_TRUE(Walk(BuildPe32(TypicalModules, options).bytes, list));
    EXPECT_EQ(list.size(), 4u);
}

TEST(Reader, RvaOutsideTheImportSectionIsTranslatedThroughItAllTheSame)
{
    PeImage image = BuildPe32({{"A.dll", {ByName("f")}}});
    // The name of A.dll, addressed by an RVA below the section: translation still lands on it
    // when VirtualAddress and PointerToRawData are equal.
    image.Put32(image.layout.importSectionHeader + 12, 0x200);
    image.Put32(image.layout.ntHeaders + 128, 0x200);
    image.Put32(image.layout.descriptors[0] + 12, image.layout.moduleNames[0]);
    image.Put32(image.layout.descriptors[0] + 16, image.layout.thunkArrays[0]);
    image.Put32(image.layout.thunkArrays[0], image.layout.hintNames[0][0]);
    ImportList list;
    EXPECT_TRUE(Walk(image.bytes, list));
    EXPECT_EQ(list, (ImportList{"A.dll: f"}));
}

// Linkers place the import address tables, names and hint/name entries where they like: each
// RVA is translated through the section that holds it. A binding tool leaves the names only
// in the lookup table at OriginalFirstThunk.
struct SectionCase {
    const char* description;
    std::function<void(PeImage&)> arrange;
    bool read;
    ImportList expected;  // when read
    PeOptions options = {};
};

void PrintTo(const SectionCase& c, std::ostream* out)
{
    *out << c.description;
}

class SpreadImages : public testing::TestWithParam<SectionCase> {};

TEST_P(SpreadImages, TranslateEachRvaThroughTheSectionThatHoldsIt)
{
    const SectionCase& c = GetParam();
    PeImage image = BuildPe32(TypicalModules, c.options);
    c.arrange(image);
    ImportList list = {"stale"};
    EXPECT_EQ(Walk(image.bytes, list), c.read);
    EXPECT_EQ(list, c.read ? c.expected : ImportList{});
}

const ImportList TypicalEntries = {"KERNEL32.dll: ExitProcess", "KERNEL32.dll: Sleep", "USER32.dll: #16",
                                   "USER32.dll: MessageBoxA"};
constexpr std::uint32_t Unreadable = 0x7FFFFFF0u;  // an RVA that no translation brings into the file
constexpr std::uint32_t BoundAddress = 0x7C801234u;
constexpr std::uint32_t OriginalFirstThunk = 0;
constexpr std::uint32_t TimeDateStamp = 4;
constexpr std::uint32_t Name = 12;
constexpr std::uint32_t FirstThunk = 16;

// Module 0's import address table moved to a section at `virtualAddress`; the old one made
// unreadable, so that only the moved one can give its entries.
void MoveFirstThunkArray(PeImage& i, std::uint32_t virtualAddress)
{
    const std::uint32_t old = i.layout.thunkArrays[0];
    AppendSection(i, virtualAddress, 0x100, Values32({i.Get32(old), i.Get32(old + 4), 0}));
    i.Put32(i.layout.descriptors[0] + FirstThunk, virtualAddress);
    i.Put32(old, Unreadable);
}

// Module 0's array holding bound addresses in a section of its own, its lookup table the
// builder's array.
void BindModule0(PeImage& i, std::uint32_t timeDateStamp, bool keepLookupTable)
{
    const std::uint32_t descriptor = i.layout.descriptors[0];
    if (keepLookupTable) i.Put32(descriptor + OriginalFirstThunk, i.RvaOf(i.layout.thunkArrays[0]));
    i.Put32(descriptor + TimeDateStamp, timeDateStamp);
    AppendSection(i, 0x5000, 0x100, Values32({BoundAddress, BoundAddress + 0x40, 0}));
    i.Put32(descriptor + FirstThunk, 0x5000);
}

PeOptions ManySections()
{
    // 65,533 sections before the import section and one after it: the most a file header
    // can count (65,535).
    PeOptions options;
    for (std::uint32_t s = 0; s < 65533; ++s) options.leadingSections.push_back({0x100000 + s * 0x1000, 0x1000});
    options.sectionFileOffset = 0x280200;
    return options;
}

// Module 0's import address table and its hint/name entries, `count` of each, in a section
// of their own at 0x5000: every RVA of its functions lies outside the import section.
constexpr std::uint32_t FarFunctions = 2000;

void MoveFunctionsToLastSection(PeImage& i, std::uint32_t count)
{
    const std::uint32_t tableSize = (count + 1) * 4;
    std::vector<std::uint32_t> thunks;
    std::vector<unsigned char> names;
    for (std::uint32_t f = 0; f < count; ++f) {
        thunks.push_back(0x5000 + tableSize + std::uint32_t(names.size()));
        const std::vector<unsigned char> entry = HintName("Far" + std::to_string(f));
        names.insert(names.end(), entry.begin(), entry.end());
    }
    thunks.push_back(0);
    std::vector<unsigned char> data = Values32(thunks);
    data.insert(data.end(), names.begin(), names.end());
    AppendSection(i, 0x5000, std::uint32_t(data.size()), data);
    i.Put32(i.layout.descriptors[0] + FirstThunk, 0x5000);
}

ImportList FarEntries(std::uint32_t count)
{
    ImportList entries;
    for (std::uint32_t f = 0; f < count; ++f) entries.push_back("KERNEL32.dll: Far" + std::to_string(f));
    entries.push_back("USER32.dll: #16");
    entries.push_back("USER32.dll: MessageBoxA");
    return entries;
}

INSTANTIATE_TEST_SUITE_P(
    Reader, SpreadImages,
    testing::Values(
        SectionCase{"import address table in a second section",
                    [](PeImage& i) { MoveFirstThunkArray(i, 0x5000); }, true, TypicalEntries},
        SectionCase{"hint/name entries in a third section",
                    [](PeImage& i) {
                        std::vector<unsigned char> names = HintName("Moved");  // 8 bytes
                        const std::vector<unsigned char> second = HintName("Sleep");
                        names.insert(names.end(), second.begin(), second.end());
                        AppendSection(i, 0x6000, 0x100, names);
                        AppendSection(i, 0x5000, 0x100, Values32({0x6000, 0x6008, 0}));
                        i.Put32(i.layout.descriptors[0] + FirstThunk, 0x5000);
                        i.Put32(i.layout.thunkArrays[0], Unreadable);
                    },
                    true,
                    {"KERNEL32.dll: Moved", "KERNEL32.dll: Sleep", "USER32.dll: #16", "USER32.dll: MessageBoxA"}},
        SectionCase{"a module name in another section",
                    [](PeImage& i) {
                        AppendSection(i, 0x7000, 0x10, Text("MOVED.dll"));
                        i.Put32(i.layout.descriptors[1] + Name, 0x7000);
                    },
                    true, {"KERNEL32.dll: ExitProcess", "KERNEL32.dll: Sleep", "MOVED.dll: #16", "MOVED.dll: MessageBoxA"}},
        SectionCase{"an RVA in no section goes through the import section",
                    [](PeImage& i) {
                        // Bytes between the section table and the section's data, reached by
                        // an RVA just below the section.
                        const std::vector<unsigned char> low = Text("LOW.dll");
                        std::copy(low.begin(), low.end(), i.bytes.begin() + 0x180);
                        i.Put32(i.layout.descriptors[1] + Name, i.RvaOf(0x180));
                    },
                    true, {"KERNEL32.dll: ExitProcess", "KERNEL32.dll: Sleep", "LOW.dll: #16", "LOW.dll: MessageBoxA"}},
        SectionCase{"overlapping sections: the first in table order wins, the second beyond it",
                    [](PeImage& i) {
                        AppendSection(i, 0x5000, 0x100, Text("FIRST.dll"));
                        std::vector<unsigned char> second(0x900, 0);
                        const std::vector<unsigned char> texts[] = {Text("SECOND.dll"), Text("LATE.dll")};
                        std::copy(texts[0].begin(), texts[0].end(), second.begin());
                        std::copy(texts[1].begin(), texts[1].end(), second.begin() + 0x800);
                        AppendSection(i, 0x5000, 0x1000, second);
                        i.Put32(i.layout.descriptors[0] + Name, 0x5000);
                        i.Put32(i.layout.descriptors[1] + Name, 0x5800);
                    },
                    true, {"FIRST.dll: ExitProcess", "FIRST.dll: Sleep", "LATE.dll: #16", "LATE.dll: MessageBoxA"}},
        SectionCase{"overlapping sections: an RVA between two of them, in none, goes through the import section",
                    [](PeImage& i) {
                        const std::vector<unsigned char> low = Text("LOW.dll");
                        std::copy(low.begin(), low.end(), i.bytes.begin() + 0x1C0);
                        i.Put32(i.layout.descriptors[1] + Name, i.RvaOf(0x1C0));  // 0xFC0
                    },
                    true, {"KERNEL32.dll: ExitProcess", "KERNEL32.dll: Sleep", "LOW.dll: #16", "LOW.dll: MessageBoxA"},
                    // Two overlapping sections below the RVA, reading from file offset 0: the
                    // first of them would take it to offset 0x7C0, past the end of the file.
                    PeOptions{0x1000, 0x200, false, {{0x800, 0x100}, {0x880, 0x100}}}},
        SectionCase{"the import section wins over an earlier section that also holds an RVA",
                    [](PeImage&) {}, true, TypicalEntries,
                    // Before it in the table, reading from file offset 0: every RVA of the
                    // import section but the directory's.
                    PeOptions{0x1000, 0x200, false, {{0x1010, 0x1000}}}},
        SectionCase{"bound (current form): the names of the lookup table",
                    [](PeImage& i) { BindModule0(i, 0xFFFFFFFFu, true); }, true, TypicalEntries},
        SectionCase{"bound (old form, a real time stamp): the names of the lookup table",
                    [](PeImage& i) { BindModule0(i, 0x4A5BC60Fu, true); }, true, TypicalEntries},
        SectionCase{"bound without a lookup table: the addresses lead outside the file",
                    [](PeImage& i) { BindModule0(i, 0xFFFFFFFFu, false); }, false, {}},
        SectionCase{"unbound with a lookup table naming other functions: FirstThunk is read",
                    [](PeImage& i) {
                        AppendSection(i, 0x5000, 0x100, Values32({0x5010, 0, 0, 0}));
                        AppendSection(i, 0x6000, 0x100, HintName("Other"));
                        i.Put32(i.layout.descriptors[0] + OriginalFirstThunk, 0x6000);
                    },
                    true, TypicalEntries},
        // VirtualAddress + VirtualSize wraps to 0x1000: the section holds no RVA and must stay
        // out of the index, which would otherwise no longer be sorted and miss the next one.
        SectionCase{"a section whose end wraps past 2^32, then the section of the import address table",
                    [](PeImage& i) {
                        AppendSection(i, 0x9000, 0xFFFF8000u, {});
                        MoveFirstThunkArray(i, 0x5000);
                    },
                    true, TypicalEntries},
        SectionCase{"section table cut off by the end of the file, every RVA in the import section",
                    [](PeImage& i) { i.Put16(i.layout.ntHeaders + 6, 0xFFFF); }, true, TypicalEntries},
        SectionCase{"section table cut off, an RVA outside the import section needs the missing headers",
                    [](PeImage& i) {
                        const std::vector<unsigned char> low = Text("LOW.dll");
                        std::copy(low.begin(), low.end(), i.bytes.begin() + 0x180);
                        i.Put32(i.layout.descriptors[1] + Name, i.RvaOf(0x180));
                        i.Put16(i.layout.ntHeaders + 6, 0xFFFF);
                    },
                    false, {}},
        SectionCase{"65,535 sections, the import address table in the last",
                    [](PeImage& i) { MoveFirstThunkArray(i, 0x5000); }, true, TypicalEntries, ManySections()},
        // The other sections are indexed once per call: rebuilt for each of these 2,001 RVAs,
        // the walk would take days where it takes milliseconds.
        SectionCase{"65,535 sections, 2,000 functions whose every RVA lies in the last",
                    [](PeImage& i) { MoveFunctionsToLastSection(i, FarFunctions); }, true,
                    FarEntries(FarFunctions), ManySections()}),
    [](const testing::TestParamInfo<SectionCase>& info) { return "Case" + std::to_string(info.index); });

// What each text costs the budget: a module name its length, per descriptor and in every
// mode; an entry its module name, its function text and what a stored text costs beyond its
// characters; a function name is counted twice, as it is examined and then copied.
struct BudgetCase {
    const char* description;
    std::vector<PeModule> modules;
    ImportListMode mode;
    std::uint64_t cost;
    ImportList entries;
};

void PrintTo(const BudgetCase& c, std::ostream* out)
{
    *out << c.description;
}

class TextBudgets : public testing::TestWithParam<BudgetCase> {};

TEST_P(TextBudgets, ListWithinTheBudgetAndFailJustBeyondIt)
{
    const BudgetCase& c = GetParam();
    const std::vector<unsigned char> bytes = BuildPe32(c.modules).bytes;
    ImportList list;
    EXPECT_TRUE(Walk(bytes, list, c.mode, c.cost));
    EXPECT_EQ(list, c.entries);
    list = {"stale"};
    EXPECT_EQ(WalkFor(bytes, list, c.mode, c.cost - 1), F::TooLarge);
    EXPECT_TRUE(list.empty());
}

constexpr std::uint64_t Stored = sizeof(std::string);

INSTANTIATE_TEST_SUITE_P(
    Reader, TextBudgets,
    testing::Values(
        BudgetCase{"module names, mode 0", {{"A.dll", {ByName("f")}}, {"BB.dll", {}}}, 0,
                   (5 + Stored) + (6 + Stored), {"A.dll", "BB.dll"}},
        BudgetCase{"module names, mode 1, empty thunk arrays", {{"A.dll", {}}, {"BB.dll", {}}}, 1,
                   (5 + Stored) + (6 + Stored), {}},
        BudgetCase{"ordinal entries", {{"A.dll", {ByOrdinal(16), ByOrdinal(65535)}}}, 1,
                   (5 + Stored) + (5 + 3 + Stored) + (5 + 6 + Stored), {"A.dll: #16", "A.dll: #65535"}},
        BudgetCase{"name entries", {{"A.dll", {ByName("Sleep"), ByName("")}}}, 1,
                   (5 + Stored) + (5 + 2 * 5 + Stored) + (5 + Stored), {"A.dll: Sleep", "A.dll: "}}),
    [](const testing::TestParamInfo<BudgetCase>& info) { return "Case" + std::to_string(info.index); });

TEST(Reader, AmplifyingImageGivesUpInsteadOfExhaustingMemory)
{
    // 8,192 thunks all naming one 64 KiB function: a gigabyte of entries from 100 KiB.
    const std::string longName(64 * 1024, 'n');
    PeModule module{"A.dll", {ByName(longName)}};
    PeImage image = BuildPe32({module, {"B.dll", std::vector<PeThunk>(8192, RawThunk(0))}});
    const std::uint32_t nameEntry = image.RvaOf(image.layout.hintNames[0][0]);
    for (std::uint32_t t = 0; t < 8192; ++t) image.Put32(image.layout.thunkArrays[1] + t * 4, nameEntry);
    ImportList list;
    EXPECT_EQ(WalkFor(image.bytes, list), F::TooLarge);
    EXPECT_TRUE(list.empty());

    // The same shape is listed in full as long as its texts stay within 8 bytes per byte of
    // the image plus 1 MiB (the name counted twice, as it is examined and copied), and not one
    // entry more.
    const std::uint64_t limit = 8 * std::uint64_t(image.bytes.size()) + 1024 * 1024;
    const std::uint64_t entryCost = 5 + 2 * longName.size() + sizeof(std::string);
    const std::uint64_t fixedCost = 2 * (5 + sizeof(std::string)) + entryCost;  // descriptors, A's entry
    const std::uint32_t fitting = std::uint32_t((limit - fixedCost) / entryCost);
    ASSERT_GT(fitting, 2u);
    ASSERT_LT(fitting, 8192u);
    for (std::uint32_t t = fitting + 1; t < 8192; ++t) image.Put32(image.layout.thunkArrays[1] + t * 4, 0);
    EXPECT_EQ(WalkFor(image.bytes, list), F::TooLarge) << fitting + 1 << " entries from B.dll";
    image.Put32(image.layout.thunkArrays[1] + fitting * 4, 0);
    EXPECT_EQ(WalkFor(image.bytes, list), F::None) << fitting << " entries from B.dll";
    EXPECT_EQ(list.size(), fitting + 1);
}

// The budget follows the input's size up to a ceiling that no size passes: 32 MiB from
// 31 MiB / 8 of input on, up to the largest size there is.
TEST(Reader, TextBudgetFollowsTheSizeUpToItsCeiling)
{
    constexpr std::uint64_t MiB = 1024 * 1024;
    const std::uint64_t turn = 31 * MiB / 8;  // 8 * turn + 1 MiB == 32 MiB
    const std::vector<std::pair<std::uint64_t, std::uint64_t>> cases = {
        {0, 1 * MiB},
        {1, 1 * MiB + 8},
        {100000, 800000 + 1 * MiB},
        {turn - 1, 32 * MiB - 8},
        {turn, 32 * MiB},
        {turn + 1, 32 * MiB},
        {std::uint64_t(1) << 32, 32 * MiB},  // a small image padded out to 4 GiB
        {SIZE_MAX / 8 + 1, 32 * MiB},        // where 8 * size wraps
        {SIZE_MAX, 32 * MiB},
    };
    EXPECT_EQ(TextBudgetCeiling, 32 * MiB);
    for (const auto& [size, budget] : cases) {
        if (size > SIZE_MAX) continue;  // a 32-bit build has no such sizes
        EXPECT_EQ(ImportTextBudget(std::size_t(size)), budget) << "size " << size;
    }
}

// An input of 6 MiB, whose size alone would allow 49 MiB: its texts stop at the ceiling, the
// same shape listing in full one entry below it.
TEST(Reader, MidSizeImageStopsAtTheCeiling)
{
    const std::string longName(64 * 1024, 'n');
    constexpr std::uint32_t Thunks = 360;  // 360 entries of 64 KiB, counted twice: 45 MiB
    PeImage image = BuildPe32({{"A.dll", {ByName(longName)}}, {"B.dll", std::vector<PeThunk>(Thunks, RawThunk(0))}});
    const std::uint32_t nameEntry = image.RvaOf(image.layout.hintNames[0][0]);
    for (std::uint32_t t = 0; t < Thunks; ++t) image.Put32(image.layout.thunkArrays[1] + t * 4, nameEntry);
    image.bytes.resize(6 * 1024 * 1024);
    ASSERT_GT(8 * image.bytes.size() + TextBudgetFloor, 2 * Thunks * longName.size()) << "the size alone allows it";
    ImportList list;
    EXPECT_EQ(WalkFor(image.bytes, list), F::TooLarge);
    EXPECT_TRUE(list.empty());

    const std::uint64_t entryCost = 5 + 2 * longName.size() + sizeof(std::string);
    const std::uint64_t fixedCost = 2 * (5 + sizeof(std::string)) + entryCost;  // descriptors, A's entry
    const std::uint32_t fitting = std::uint32_t((TextBudgetCeiling - fixedCost) / entryCost);
    ASSERT_LT(fitting, Thunks);
    image.Put32(image.layout.thunkArrays[1] + (fitting + 1) * 4, 0);
    EXPECT_EQ(WalkFor(image.bytes, list), F::TooLarge) << fitting + 1 << " entries from B.dll";
    image.Put32(image.layout.thunkArrays[1] + fitting * 4, 0);
    EXPECT_EQ(WalkFor(image.bytes, list), F::None) << fitting << " entries from B.dll";
    EXPECT_EQ(list.size(), fitting + 1);
}

// The walk over a file read in blocks (as GetImportList reads files on POSIX) gives what the
// walk in memory gives, wherever the blocks' edges fall: the import section moved across an
// edge a byte at a time (a field, a descriptor or a name cut by it), names that span several
// blocks, a name longer than the budget across blocks (TooLarge) or without its zero before
// the end (OutsideFile), and more blocks in turn than the reader keeps.
struct BlockReads {
    const std::vector<unsigned char>* bytes;
    int reads = 0;
    std::uint64_t failAt = ~std::uint64_t(0);  // a read that covers this offset fails
};

bool ReadBlock(const void* source, std::uint64_t offset, unsigned char* into, std::size_t count)
{
    auto& reads = *static_cast<BlockReads*>(const_cast<void*>(source));
    ++reads.reads;
    if (reads.failAt >= offset && reads.failAt < offset + count) return false;
    std::memcpy(into, reads.bytes->data() + offset, count);
    return true;
}

ImportListFailure WalkInBlocks(BlockReads& reads, ImportList& list, ImportListMode mode, std::uint64_t budget)
{
    const ImageReader reader{ReadBlock, &reads, reads.bytes->size()};
    return WalkImportDirectory(reader, list, mode, budget);
}

void ExpectBlocksAgree(const std::vector<unsigned char>& bytes, const std::string& description,
                       std::uint64_t budget = 0)
{
    if (budget == 0) budget = ImportTextBudget(bytes.size());
    for (ImportListMode mode : {0, 1}) {
        ImportList inMemory;
        ImportList inBlocks = {"stale"};
        BlockReads reads{&bytes};
        const F expected = WalkImportDirectory(bytes.data(), bytes.size(), inMemory, mode, budget);
        EXPECT_EQ(WalkInBlocks(reads, inBlocks, mode, budget), expected) << description << ", mode " << mode;
        EXPECT_EQ(inBlocks, inMemory) << description << ", mode " << mode;
    }
}

TEST(ReaderWalkInBlocks, ListsAsInMemoryWhereverTheBlocksEnd)
{
    const std::vector<PeModule> modules = {{"KERNEL32.dll", {ByName("ExitProcess"), ByOrdinal(7), ByName("Sleep")}},
                                           {"USER32.dll", {ByName("MessageBoxA")}}};
    for (std::uint32_t shift = 0; shift <= 160; ++shift) {
        PeOptions options;
        options.sectionFileOffset = 2 * 4096 - shift;
        options.lookupTables = shift % 2 == 0;
        ExpectBlocksAgree(BuildPe32(modules, options).bytes, "section " + std::to_string(shift) + " before an edge");
    }
    // Names of 10,000 bytes, each across three blocks; one that runs to the end without its
    // zero; and, with a small budget, one that does not fit.
    const std::string longName(10000, 'n');
    const PeImage spanning = BuildPe32({{"KERNEL32.dll", {ByName(longName), ByName("Short"), ByName(longName + "2")}}});
    ExpectBlocksAgree(spanning.bytes, "names across blocks");
    ExpectBlocksAgree(spanning.bytes, "names across blocks, over a small budget", 5000);
    std::vector<unsigned char> unterminated = spanning.bytes;
    unterminated.resize(spanning.layout.hintNames[0][2] + 2 + 9000);
    ExpectBlocksAgree(unterminated, "a name without its zero before the end");
}

TEST(ReaderWalkInBlocks, ReadsFewBlocksAndFailsAShortRead)
{
    // A typical image: its headers and its import section, each read once.
    std::vector<PeThunk> thunks;
    for (int i = 0; i < 300; ++i) thunks.push_back(ByName("Function" + std::to_string(i)));
    PeOptions options;
    options.sectionFileOffset = 0x10000;
    const PeImage image = BuildPe32({{"KERNEL32.dll", thunks}}, options);
    BlockReads reads{&image.bytes};
    ImportList list;
    ASSERT_EQ(WalkInBlocks(reads, list, 1, ImportTextBudget(image.bytes.size())), F::None);
    EXPECT_EQ(list.size(), 300u);
    const std::size_t sectionBlocks = (image.bytes.size() - 0x10000 + 4095) / 4096;
    EXPECT_EQ(reads.reads, int(1 + sectionBlocks)) << "each block read once";

    // A read that fails, wherever it falls, fails the walk with Changed and an empty list:
    // the headers' block, the import section's first and last, the second block of a name
    // that spans three, and the second block of a thunk cut by a block's edge.
    const std::string longName(10000, 'n');
    const PeImage spanning = BuildPe32({{"KERNEL32.dll", {ByName(longName)}}});
    PeOptions cut;
    cut.sectionFileOffset = 0x2000 - 14;  // the first descriptor's Name straddles the edge
    const PeImage straddling = BuildPe32({{"KERNEL32.dll", {ByName("ExitProcess")}}}, cut);
    ASSERT_EQ(straddling.layout.descriptors[0] + 12, 0x2000u - 2);
    const std::vector<std::pair<const PeImage*, std::uint64_t>> failures = {
        {&image, 0},
        {&image, 0x10000},
        {&image, image.bytes.size() - 1},
        {&spanning, (spanning.layout.hintNames[0][0] + 2) / 4096 * 4096 + 4096},
        {&straddling, 0x2000},
    };
    for (const auto& [failingImage, failAt] : failures) {
        BlockReads failing{&failingImage->bytes, 0, failAt};
        list = {"stale"};
        EXPECT_EQ(WalkInBlocks(failing, list, 1, ImportTextBudget(failingImage->bytes.size())), F::Changed)
            << failAt;
        EXPECT_TRUE(list.empty()) << failAt;
    }
}

// Thunks that name, in turn, more blocks than the reader keeps: each name costs a read of its
// own, and the list is still the memory walk's.
TEST(ReaderWalkInBlocks, ManyBlocksInTurnStillListAsInMemory)
{
    std::vector<PeThunk> thunks;
    for (int i = 0; i < 64; ++i) thunks.push_back(ByName("F" + std::to_string(i) + std::string(4090, 'x')));
    const PeImage image = BuildPe32({{"KERNEL32.dll", thunks}, {"KERNEL32.dll", thunks}});
    ExpectBlocksAgree(image.bytes, "64 names of a block each, twice");
}

}  // namespace
