// The C interface of the shared library (<zelvora/zelvora.h>) against the C++ interface of
// the static one, on the same images: the same entries and reasons; then what the C
// interface adds: its checks of the arguments, its lists and their ownership, no exception
// across the boundary, calls from many threads.
#include <gtest/gtest.h>

#include <zelvora/zelvora.h>

#include <algorithm>
#include <atomic>
#include <climits>
#include <cstddef>
#include <cstring>
#include <fstream>
#include <iterator>
#include <ostream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#ifndef _WIN32
#include <sys/mman.h>
#include <unistd.h>
#endif

#include "export_builder.h"
#include "failing_allocator.h"
#include "image_builder.h"
#include "image_exports.h"
#include "image_imports.h"
#include "import_list.h"
#include "pe_builder.h"
#include "test_support.h"

// Records compared and shown field by field (found by argument lookup, so outside the
// anonymous namespace).
inline bool operator==(const ImportRecord& a, const ImportRecord& b)
{
    // Compares every one of the eight fields, so EXPECT_EQ on two vectors of records fails on a
    // difference in any of them, including the IAT and module handle RVAs that no printed list
    // shows.
    return a.module == b.module && a.name == b.name && a.ordinal == b.ordinal && a.hint == b.hint &&
           a.byOrdinal == b.byOrdinal && a.iatRva == b.iatRva && a.moduleHandleRva == b.moduleHandleRva &&
           a.rvaBased == b.rvaBased;
}

// Lets gtest print a record when a comparison fails: the module, "!", then "#" and the ordinal for
// an import by ordinal or else the name, followed by the hint, both RVAs, and " rva" or " va" from
// rvaBased.
inline std::ostream& operator<<(std::ostream& out, const ImportRecord& r)
{
    return out << r.module << "!" << (r.byOrdinal ? "#" + std::to_string(r.ordinal) : r.name) << " hint " << r.hint
               << " iat " << r.iatRva << " handle " << r.moduleHandleRva << (r.rvaBased ? " rva" : " va");
}

namespace {

// A list's entries as strings (lengths included, so a NUL or a cut text would show).
std::vector<std::string> Entries(const zelvora_ImportList* list)
{
    // Reads the list only through the C accessors. A NULL list has a count of 0 and gives an empty
    // vector, so a failed call's entries compare equal to an empty expected list.
    std::vector<std::string> entries;
    for (size_t index = 0; index < zelvora_ImportListCount(list); ++index) {
        // Starts at SIZE_MAX so that an accessor that never writes the length cannot pass with a
        // plausible value.
        size_t length = SIZE_MAX;
        const char* text = zelvora_ImportListEntry(list, index, &length);
        EXPECT_NE(text, nullptr);
        // Stops at the first missing entry instead of building a string from a null pointer. The
        // EXPECT above has already failed the test.
        if (text == nullptr) break;
        // Each entry is checked both ways. The length gives the text, so an embedded NUL stays
        // visible in the string. The byte at the length must also be the terminator, so C callers
        // may use either form.
        EXPECT_EQ(text[length], '\0') << "entry " << index << " is not NUL-terminated at its length";
        entries.emplace_back(text, length);
    }
    return entries;
}

// Holds what one list call gave: its reason and its entries, copied out before the list is freed,
// so the tests compare plain values and never hold a handle.
struct Listed {
    zelvora_Failure failure;
    std::vector<std::string> entries;
};

Listed ListFile(const std::string& path, int32_t mode)
{
    // Null at the start, so the check below sees only what the call stored.
    zelvora_ImportList* list = nullptr;
    // Passes the path by data() and size(), not as a C string, so the library must go by the
    // length alone.
    const zelvora_Failure failure = zelvora_GetImportList(path.data(), path.size(), mode, &list);
    // A list goes with success and only with success: a failure must leave none behind, and a
    // success must always give one.
    EXPECT_EQ(failure == ZELVORA_FAILURE_NONE, list != nullptr) << path << ": a list on failure, or none on success";
    // The entries are copied before the free below, because their texts belong to the list.
    Listed listed{failure, Entries(list)};
    // Takes the variable's address so the free can set it to NULL.
    zelvora_FreeImportList(&list);
    return listed;
}

Listed ListMemory(const std::vector<unsigned char>& bytes, int32_t mode)
{
    zelvora_ImportList* list = nullptr;
    // Works like ListFile but takes the image from the caller's vector, which the call only reads.
    const zelvora_Failure failure = zelvora_GetImportListFromMemory(bytes.data(), bytes.size(), mode, &list);
    EXPECT_EQ(failure == ZELVORA_FAILURE_NONE, list != nullptr);
    Listed listed{failure, Entries(list)};
    zelvora_FreeImportList(&list);
    return listed;
}

// Builds a PE32+ image with a single import by setting the option on the PE builder, not through
// the image builder that the record tests use.
PeImage Pe32PlusImage()
{
    PeOptions options;
    options.pe32Plus = true;
    return BuildPe32({{"KERNEL32.dll", {ByName("ExitProcess")}}}, options);
}

// One input image under a label that SCOPED_TRACE adds to every failure it causes.
struct ImageCase {
    const char* what;
    std::vector<unsigned char> bytes;
};

// Images of every outcome: read, and each reason that bytes can give.
std::vector<ImageCase> ImageCases()
{
    // Later tests pick cases by index, so this order matters: 0 is the two-module image and 2 is
    // the module named twice.
    std::vector<ImageCase> cases;
    cases.push_back({"names, ordinals, two modules",
                     BuildPe32({{"KERNEL32.dll", {ByName("ExitProcess", 7), ByOrdinal(42)}},
                                {"user32.dll", {ByName("MessageBoxA")}}})
                         .bytes});
    // A name of bytes that are no ASCII and control bytes: passed on as they are.
    cases.push_back({"a name of any bytes but NUL",
                     BuildPe32({{"\x01\xff\x7f.dll", {ByName("\xe2\x82\xac\x1b[31m")}}}).bytes});
    // A module that appears twice is listed twice, in file order, not merged; the spelt-out check
    // at the end of the first test expects this.
    cases.push_back({"a module named twice",
                     BuildPe32({{"A.dll", {ByName("F")}}, {"B.dll", {ByOrdinal(1)}}, {"A.dll", {ByName("G")}}}).bytes});
    // Four bytes that begin "ZM" instead of "MZ", so the DOS signature is wrong.
    cases.push_back({"no MZ", {'Z', 'M', 0, 0}});
    // A single byte: only the first signature byte.
    cases.push_back({"one byte", {'M'}});
    std::vector<unsigned char> noPe = BuildPe32({{"A.dll", {ByName("F")}}}).bytes;
    // Byte 60 holds the low byte of the DOS header's offset to the NT headers, so this overwrites
    // the first byte of the "PE" signature. It works only while the builder places the NT headers
    // below offset 256.
    noPe[noPe[60]] = 'X';
    cases.push_back({"no PE signature", noPe});
    cases.push_back({"PE32+", Pe32PlusImage().bytes});
    PeImage cut = BuildPe32({{"A.dll", {ByName("F")}}});
    // Keeps the image up to two bytes into the first module's name, so that name runs off the end
    // with no terminator inside the bytes.
    cut.bytes.resize(cut.layout.moduleNames[0] + 2);
    cases.push_back({"cut in a module name", cut.bytes});
    return cases;
}

TEST(CInterface, ListsAsTheCppInterfaceDoesFromMemoryAndFromFiles)
{
    for (const ImageCase& image : ImageCases()) {
        // One scratch file is reused for every case and rewritten before that case's reads.
        const std::string path = ScratchPath("c-interface.dll");
        WriteBytes(path, image.bytes);
        for (int32_t mode : {ZELVORA_MODE_MODULES, ZELVORA_MODE_FUNCTIONS}) {
            SCOPED_TRACE(std::string(image.what) + ", mode " + std::to_string(mode));
            ImportList expected;
            ImportListFailure reason = ImportListFailure::None;
            // The same expected list and reason receive the file call's result below, so each
            // comparison uses the C++ answer to the same kind of call.
            GetImportListFromMemory(image.bytes.data(), image.bytes.size(), expected, mode, reason);
            const Listed memory = ListMemory(image.bytes, mode);
            EXPECT_EQ(memory.failure, static_cast<zelvora_Failure>(reason));
            EXPECT_EQ(memory.entries, expected);

            GetImportList(path, expected, mode, reason);
            const Listed file = ListFile(path, mode);
            EXPECT_EQ(file.failure, static_cast<zelvora_Failure>(reason));
            EXPECT_EQ(file.entries, expected);
        }
    }
    // The first case, spelt out: the C++ interface is no yardstick if both are wrong.
    EXPECT_EQ(ListMemory(ImageCases()[0].bytes, ZELVORA_MODE_FUNCTIONS).entries,
              (std::vector<std::string>{"KERNEL32.dll: ExitProcess", "KERNEL32.dll: #42", "user32.dll: MessageBoxA"}));
    // The module named twice also appears twice in module mode, once per descriptor, in file
    // order.
    EXPECT_EQ(ListMemory(ImageCases()[2].bytes, ZELVORA_MODE_MODULES).entries,
              (std::vector<std::string>{"A.dll", "B.dll", "A.dll"}));
}

TEST(CInterface, FileReasonsAreTheCppInterfaces)
{
    // An empty file exists and opens, yet its reason must be NOT_MAPPED, not NOT_OPENED.
    const std::string empty = ScratchPath("c-interface-empty.dll");
    WriteBytes(empty, {});
    EXPECT_EQ(ListFile(ScratchPath("c-interface-missing.dll"), 1).failure, ZELVORA_FAILURE_NOT_OPENED);
    EXPECT_EQ(ListFile(empty, 1).failure, ZELVORA_FAILURE_NOT_MAPPED);
#ifndef _WIN32
    // On POSIX a directory can be named as a path; reading it must still report NOT_OPENED.
    EXPECT_EQ(ListFile(ScratchDirectory(), 1).failure, ZELVORA_FAILURE_NOT_OPENED);
#endif
}

// The bad calls that the header defines, each with its answer; *list is NULL after each,
// whatever it held.
TEST(CInterface, RefusesBadArgumentsWithAClearReason)
{
    // Case 0 is a well-formed image, so each refusal below comes from the arguments alone.
    const std::vector<unsigned char> image = ImageCases()[0].bytes;
    const std::string path = ScratchPath("c-interface-arguments.dll");
    WriteBytes(path, image);
    // A non-null pointer that is not a list and is never dereferenced. It is stored in *list
    // before each call to show that a failing call overwrites *list with NULL.
    zelvora_ImportList* const garbage = reinterpret_cast<zelvora_ImportList*>(&ImageCases);
    // One bad call: its label, a function that makes it on the shared path and image, and the
    // reason it must return.
    struct Call {
        const char* what;
        zelvora_Failure (*call)(const std::string& path, const std::vector<unsigned char>& image,
                                zelvora_ImportList** list);
        zelvora_Failure expected;
    };
    const Call calls[] = {
        {"path NULL with a length", [](const std::string&, const std::vector<unsigned char>&, zelvora_ImportList** list) {
             // A NULL path with a nonzero length is refused as an argument. NULL with length 0,
             // just below, is read as an empty path that names no file.
             return zelvora_GetImportList(nullptr, 5, 1, list);
         }, ZELVORA_FAILURE_INVALID_ARGUMENT},
        {"path NULL, length 0: no file", [](const std::string&, const std::vector<unsigned char>&, zelvora_ImportList** list) {
             return zelvora_GetImportList(nullptr, 0, 1, list);
         }, ZELVORA_FAILURE_NOT_OPENED},
        {"path of length 0", [](const std::string& path, const std::vector<unsigned char>&, zelvora_ImportList** list) {
             // A valid pointer with length 0 names nothing, so no file is opened.
             return zelvora_GetImportList(path.c_str(), 0, 1, list);
         }, ZELVORA_FAILURE_NOT_OPENED},
        {"a NUL inside the path's length", [](const std::string& path, const std::vector<unsigned char>&, zelvora_ImportList** list) {
             // path.size() + 1 takes in the std::string's terminating NUL. The length then
             // contains a NUL, and the call must refuse it instead of cutting the path there.
             return zelvora_GetImportList(path.c_str(), path.size() + 1, 1, list);
         }, ZELVORA_FAILURE_INVALID_ARGUMENT},
        {"mode 2", [](const std::string& path, const std::vector<unsigned char>&, zelvora_ImportList** list) {
             // Only the two modes are accepted. The values 2, -1 and INT32_MIN probe both sides of
             // that range, down to the most negative value.
             return zelvora_GetImportList(path.data(), path.size(), 2, list);
         }, ZELVORA_FAILURE_INVALID_ARGUMENT},
        {"mode -1", [](const std::string&, const std::vector<unsigned char>& image, zelvora_ImportList** list) {
             return zelvora_GetImportListFromMemory(image.data(), image.size(), -1, list);
         }, ZELVORA_FAILURE_INVALID_ARGUMENT},
        {"mode INT32_MIN", [](const std::string&, const std::vector<unsigned char>& image, zelvora_ImportList** list) {
             return zelvora_GetImportListFromMemory(image.data(), image.size(), INT32_MIN, list);
         }, ZELVORA_FAILURE_INVALID_ARGUMENT},
        {"bytes NULL with a size", [](const std::string&, const std::vector<unsigned char>&, zelvora_ImportList** list) {
             // A NULL buffer with a size is refused. NULL with size 0 is an empty image and fails
             // on its content, as any image too short for a DOS header does.
             return zelvora_GetImportListFromMemory(nullptr, 4096, 1, list);
         }, ZELVORA_FAILURE_INVALID_ARGUMENT},
        {"bytes NULL, size 0", [](const std::string&, const std::vector<unsigned char>&, zelvora_ImportList** list) {
             return zelvora_GetImportListFromMemory(nullptr, 0, 1, list);
         }, ZELVORA_FAILURE_NO_DOS_SIGNATURE},
        {"size 0", [](const std::string&, const std::vector<unsigned char>& image, zelvora_ImportList** list) {
             // A valid buffer with size 0 also reads as empty: the size decides, not the pointer.
             return zelvora_GetImportListFromMemory(image.data(), 0, 1, list);
         }, ZELVORA_FAILURE_NO_DOS_SIGNATURE},
    };
    for (const Call& call : calls) {
        // Every call starts from the non-null garbage value, so a call that left *list alone would
        // show.
        zelvora_ImportList* list = garbage;
        EXPECT_EQ(call.call(path, image, &list), call.expected) << call.what;
        EXPECT_EQ(list, nullptr) << call.what << ": *list not NULL after a failure";
    }
    // No place for the list: refused, and nothing read.
    EXPECT_EQ(zelvora_GetImportList(path.data(), path.size(), 1, nullptr), ZELVORA_FAILURE_INVALID_ARGUMENT);
    EXPECT_EQ(zelvora_GetImportListFromMemory(image.data(), image.size(), 1, nullptr),
              ZELVORA_FAILURE_INVALID_ARGUMENT);
    // The same path, well formed, reads.
    EXPECT_EQ(ListFile(path, 1).failure, ZELVORA_FAILURE_NONE);
}

TEST(CInterface, AccessorsAndFreeTakeNullAndIndexesPastTheEnd)
{
    // The accessors all accept NULL: the count is 0, there is no entry, and freeing NULL or a
    // pointer to NULL does nothing.
    EXPECT_EQ(zelvora_ImportListCount(nullptr), 0u);
    // 99 is not an answer any call gives, so the check below proves the call wrote 0.
    size_t length = 99;
    EXPECT_EQ(zelvora_ImportListEntry(nullptr, 0, &length), nullptr);
    EXPECT_EQ(length, 0u);
    zelvora_FreeImportList(nullptr);
    zelvora_ImportList* list = nullptr;
    zelvora_FreeImportList(&list);

    const std::vector<unsigned char> image = ImageCases()[0].bytes;
    // Mode 1 gives one entry per function, so ExitProcess, #42 and MessageBoxA make three.
    ASSERT_EQ(zelvora_GetImportListFromMemory(image.data(), image.size(), 1, &list), ZELVORA_FAILURE_NONE);
    ASSERT_EQ(zelvora_ImportListCount(list), 3u);
    // A NULL length pointer is allowed; the entry is then read as a C string.
    EXPECT_STREQ(zelvora_ImportListEntry(list, 2, nullptr), "user32.dll: MessageBoxA");
    // The count itself, one past it, and SIZE_MAX (where index + 1 wraps to 0) must all fail and
    // set the length to 0.
    for (size_t index : {size_t(3), size_t(4), SIZE_MAX}) {
        length = 99;
        EXPECT_EQ(zelvora_ImportListEntry(list, index, &length), nullptr) << index;
        EXPECT_EQ(length, 0u) << index;
    }
    // Freed through the same variable twice: the first free leaves NULL, the second frees
    // nothing (the sanitizer build would see a double free).
    zelvora_FreeImportList(&list);
    EXPECT_EQ(list, nullptr);
    zelvora_FreeImportList(&list);
    EXPECT_EQ(zelvora_ImportListCount(list), 0u);
}

#ifndef _WIN32
// A path given by its length alone, whose last byte is the last of a readable page: the
// library reads none of the page after it, and needs no NUL.
TEST(CInterface, ReadsAPathByItsLengthAlone)
{
    // The path's bytes are copied to the end of a readable page that is followed by an
    // inaccessible one, so reading even one byte past the given length, such as looking for a NUL,
    // would fault.
    const std::string path = ScratchPath("c-interface-unterminated.dll");
    WriteBytes(path, ImageCases()[0].bytes);
    const size_t page = size_t(sysconf(_SC_PAGESIZE));
    void* pages = mmap(nullptr, 2 * page, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    ASSERT_NE(pages, MAP_FAILED);
    ASSERT_EQ(mprotect(static_cast<char*>(pages) + page, page, PROT_NONE), 0);
    // For example, with 4096-byte pages and a 40-byte path, the text starts at offset 4056 and its
    // last byte sits at 4095, just before the PROT_NONE page.
    char* const text = static_cast<char*>(pages) + page - path.size();
    std::memcpy(text, path.data(), path.size());
    zelvora_ImportList* list = nullptr;
    // With a well-formed image and mode 1, this gives the three entries of case 0.
    EXPECT_EQ(zelvora_GetImportList(text, path.size(), 1, &list), ZELVORA_FAILURE_NONE);
    EXPECT_EQ(zelvora_ImportListCount(list), 3u);
    zelvora_FreeImportList(&list);
    // Its first bytes alone name another file, which does not exist.
    EXPECT_EQ(zelvora_GetImportList(text, path.size() - 1, 1, &list), ZELVORA_FAILURE_NOT_OPENED);
    munmap(pages, 2 * page);
}
#endif

TEST(CInterface, RunningOutOfMemoryIsAReasonNotAnException)
{
#ifdef _WIN32
    GTEST_SKIP() << "zelvora.dll links its own C++ run-time, whose operator new a test program's cannot replace";
#endif
    // One module with 100 named imports, so a read needs many allocations and refusals can be
    // placed at its start (after 0) and further in (after 20 or 90).
    std::vector<PeThunk> thunks;
    for (int i = 0; i < 100; ++i) thunks.push_back(ByName("Function" + std::to_string(i)));
    const std::vector<unsigned char> image = BuildPe32({{"MODULE.dll", thunks}}).bytes;
    const std::string path = ScratchPath("c-interface-memory.dll");
    WriteBytes(path, image);
    for (long failAt : {0L, 20L, 90L}) {
        zelvora_ImportList* list = nullptr;
        // Armed again before each of the two calls, so both start from the same allowance.
        FailAllocationsAfter(failAt);
        const zelvora_Failure fromMemory = zelvora_GetImportListFromMemory(image.data(), image.size(), 1, &list);
        // Read right after the memory call and before re-arming, so it tells whether that call met
        // a refused allocation at all.
        const bool refused = AllocationWasRefused();
        FailAllocationsAfter(failAt);
        const zelvora_Failure fromFile = zelvora_GetImportList(path.data(), path.size(), 1, &list);
        // Stopped before the checks below, so that only the two library calls meet refusals.
        StopFailingAllocations();
        EXPECT_TRUE(refused) << "no allocation failed after " << failAt;
        // Running out of memory comes back as TOO_LARGE and does not escape as an exception
        // through the C boundary.
        EXPECT_EQ(fromMemory, ZELVORA_FAILURE_TOO_LARGE) << failAt;
        EXPECT_EQ(fromFile, ZELVORA_FAILURE_TOO_LARGE) << failAt;
        // Both calls could write list, so checking it once after both shows that neither failing
        // call left a list.
        EXPECT_EQ(list, nullptr);
    }
    // With allocations back to normal, the same file gives all 100 entries again.
    EXPECT_EQ(ListFile(path, 1).entries.size(), 100u);
}

TEST(CInterface, DescribesEveryReasonAsTheCppInterfaceDoes)
{
    // zelvora_Failure is an integer type here, since it is incremented and given plain int values
    // below. The loop therefore visits every code from NONE to TOO_LARGE, each cast to the C++
    // reason with the same value.
    for (zelvora_Failure failure = ZELVORA_FAILURE_NONE; failure <= ZELVORA_FAILURE_TOO_LARGE; ++failure)
        EXPECT_STREQ(zelvora_DescribeFailure(failure),
                     DescribeImportListFailure(static_cast<ImportListFailure>(failure)))
            << failure;
    // INVALID_ARGUMENT and UNSUPPORTED exist only in the C interface, so their texts are spelt out
    // instead of compared with the C++ ones.
    EXPECT_STREQ(zelvora_DescribeFailure(ZELVORA_FAILURE_INVALID_ARGUMENT), "an argument of the call is invalid");
    EXPECT_STREQ(zelvora_DescribeFailure(ZELVORA_FAILURE_UNSUPPORTED), "this build of the library cannot do it");
    // Negative, positive and both int32 extremes: every code the header does not define gets the
    // same fallback text.
    for (zelvora_Failure other : {-3, 10, 1000, INT32_MIN, INT32_MAX})
        EXPECT_STREQ(zelvora_DescribeFailure(other), "unknown failure") << other;
    // The library must report the same version the test program was built against.
    EXPECT_STREQ(zelvora_Version(), ZELVORA_PROJECT_VERSION);
}

// A C record as the C++ one it came from: every field, texts by their lengths.
ImportRecord FromC(const zelvora_ImportRecord& record)
{
    // Both texts must end in a NUL at their lengths, just as the list entries must.
    EXPECT_EQ(record.module[record.moduleLength], '\0');
    EXPECT_EQ(record.name[record.nameLength], '\0');
    // The flags must be 0 or 1. The conversion below turns any nonzero value into true, so only
    // these checks would catch another value.
    EXPECT_LE(record.byOrdinal, 1);
    EXPECT_LE(record.rvaBased, 1);
    ImportRecord converted;
    converted.module.assign(record.module, record.moduleLength);
    converted.name.assign(record.name, record.nameLength);
    converted.ordinal = record.ordinal;
    converted.hint = record.hint;
    converted.byOrdinal = record.byOrdinal != 0;
    converted.iatRva = record.iatRva;
    converted.moduleHandleRva = record.moduleHandleRva;
    converted.rvaBased = record.rvaBased != 0;
    return converted;
}

// What one image read gave. The defaults (layout -1, isDll -1) are values no successful read
// gives, so an accessor that was never reached would show.
struct ReadRecords {
    zelvora_Failure failure = ZELVORA_FAILURE_NONE;
    int32_t layout = -1;
    uint32_t machine = 0;
    int32_t isDll = -1;
    std::vector<ImportRecord> imports;
    std::vector<ImportRecord> delayImports;
    zelvora_Failure delayFailure = ZELVORA_FAILURE_NONE;
    std::string hash;
};

// Everything the C interface gives for an image handle, then freed.
ReadRecords Collect(zelvora_Failure failure, zelvora_ImageImports* image)
{
    // Collect serves successes and failures alike. The accessors also run on a NULL handle, where
    // they must answer with their NULL values (layout -1, machine 0, isDll -1) instead of failing.
    EXPECT_EQ(failure == ZELVORA_FAILURE_NONE, image != nullptr);
    ReadRecords read;
    read.failure = failure;
    read.layout = zelvora_ImageLayout(image);
    read.machine = zelvora_ImageMachine(image);
    read.isDll = zelvora_ImageIsDll(image);
    read.delayFailure = zelvora_ImageDelayImportsFailure(image);
    // Both directories are read the same way; `into` picks the vector that each one fills.
    for (int32_t directory : {ZELVORA_DIRECTORY_IMPORTS, ZELVORA_DIRECTORY_DELAY_IMPORTS}) {
        std::vector<ImportRecord>& into = directory == ZELVORA_DIRECTORY_IMPORTS ? read.imports : read.delayImports;
        for (size_t index = 0; index < zelvora_ImportRecordCount(image, directory); ++index) {
            zelvora_ImportRecord record;
            // Passes sizeof record so the call fills the whole record this header defines.
            EXPECT_EQ(zelvora_GetImportRecord(image, directory, index, &record, sizeof record), ZELVORA_FAILURE_NONE);
            into.push_back(FromC(record));
        }
    }
    if (image != nullptr) {
        // Starts empty, so a refused hash call leaves "" in read.hash.
        char hash[ZELVORA_IMPORT_HASH_SIZE] = "";
#ifdef ZELVORA_NO_IMPORT_HASH
        // Built without MD5: refused, unless nothing is hashed ("" needs none).
        const zelvora_Failure hashed = zelvora_ComputeImportHash(image, hash, sizeof hash);
        EXPECT_TRUE(hashed == ZELVORA_FAILURE_UNSUPPORTED || (hashed == ZELVORA_FAILURE_NONE && hash[0] == '\0'))
            << hashed;
#else
        EXPECT_EQ(zelvora_ComputeImportHash(image, hash, sizeof hash), ZELVORA_FAILURE_NONE);
#endif
        read.hash = hash;
    }
    // Frees through the handle's address, which must leave the handle NULL.
    zelvora_FreeImageImports(&image);
    EXPECT_EQ(image, nullptr);
    return read;
}

ReadRecords RecordsFromMemory(const std::vector<unsigned char>& bytes)
{
    zelvora_ImageImports* image = nullptr;
    const zelvora_Failure failure = zelvora_ReadImageImportsFromMemory(bytes.data(), bytes.size(), &image);
    return Collect(failure, image);
}

ReadRecords RecordsFromFile(const std::string& path)
{
    zelvora_ImageImports* image = nullptr;
    const zelvora_Failure failure = zelvora_ReadImageImports(path.data(), path.size(), &image);
    return Collect(failure, image);
}

// Images of both layouts with both directories, of both delay-load forms, and broken ones.
std::vector<ImageCase> RecordCases()
{
    // Two modules, each mixing a named and an ordinal import in opposite orders. Flattened, they
    // make four records: record 1 is ordinal 17 and record 3 is "send" with hint 9.
    const std::vector<ImageModule> imports = {{"KERNEL32.dll", {Named("ExitProcess", 3), Ordinal(17)}},
                                              {"WS2_32.dll", {Ordinal(23), Named("send", 9)}}};
    const std::vector<ImageModule> delay = {{"user32.dll", {Named("MessageBoxA", 5), Ordinal(2)}}};
    std::vector<ImageCase> cases;
    // Builds each layout twice, once with RVA-based delay-load and once with
    // delayVirtualAddresses. These are cases 0 to 3, and case 2 is PE32+ with both directories,
    // which the spelt-out checks use.
    for (bool wide : {false, true}) {
        ImagePlan plan;
        plan.pe32Plus = wide;
        plan.imports = imports;
        plan.delayImports = delay;
        cases.push_back({wide ? "PE32+, both directories" : "PE32, both directories", BuildImage(plan).bytes});
        plan.delayVirtualAddresses = true;
        cases.push_back({wide ? "PE32+, delay-load of VAs" : "PE32, delay-load of VAs", BuildImage(plan).bytes});
    }
    // An image with no imports reads successfully; its hash is "", as checked below.
    cases.push_back({"no imports", BuildImage(ImagePlan{}).bytes});
    // An ARM64 DLL: the file header's Machine and the DLL bit as the file holds them.
    ImagePlan arm64Plan;
    arm64Plan.pe32Plus = true;
    arm64Plan.imports = imports;
    BuiltImage arm64 = BuildImage(arm64Plan);
    // After the 4-byte "PE" signature, the file header starts with Machine, and its
    // Characteristics word lies 18 bytes further in, at +22. Both are overwritten in place after
    // building.
    arm64.Put16(arm64.layout.ntHeaders + 4, MachineArm64);
    arm64.Put16(arm64.layout.ntHeaders + 22, 0x2022);
    cases.push_back({"an ARM64 DLL", arm64.bytes});
    ImagePlan cut;
    cut.imports = imports;
    BuiltImage built = BuildImage(cut);
    // Ends the image three bytes into the second module's name, so reading that name runs past the
    // bytes.
    built.bytes.resize(built.layout.moduleNames[1] + 3);
    cases.push_back({"cut in a module name", built.bytes});
    cases.push_back({"no MZ", {'Z', 'M', 0, 0}});
    // The delay-load directory's name table past the end: the image reads, with its reason.
    ImagePlan brokenDelay;
    brokenDelay.imports = imports;
    brokenDelay.delayImports = delay;
    built = BuildImage(brokenDelay);
    // Offset 16 of the first delay-load descriptor holds its name table RVA. The value written
    // lies beyond the image's bytes, as the OUTSIDE_FILE reason expected below shows.
    built.Put32(built.layout.delayDescriptors + 16, 0x7FFFF000u);
    cases.push_back({"a broken delay-load directory", built.bytes});
    return cases;
}

TEST(CInterface, RecordsAndHashAreTheCppInterfaces)
{
    // Each case is read once by the C++ call and twice by the C calls (memory and file). The
    // reason and both record lists are always compared; the image fields and the hash are compared
    // only when the C++ read succeeded.
    for (const ImageCase& image : RecordCases()) {
        SCOPED_TRACE(image.what);
        ImageImports expected;
        ImportListFailure reason = ImportListFailure::None;
        const bool read = ReadImageImportsFromMemory(image.bytes.data(), image.bytes.size(), expected, reason);
        const std::string path = ScratchPath("c-interface-records.dll");
        WriteBytes(path, image.bytes);
        // The braces build two ReadRecords, each read and freed before the loop runs.
        for (const ReadRecords& got : {RecordsFromMemory(image.bytes), RecordsFromFile(path)}) {
            EXPECT_EQ(got.failure, static_cast<zelvora_Failure>(reason));
            EXPECT_EQ(got.imports, expected.imports);
            EXPECT_EQ(got.delayImports, expected.delayImports);
            // A failed read leaves only the NULL handle's answers, so nothing beyond the reason
            // and the empty lists is compared.
            if (!read) continue;
            EXPECT_EQ(got.layout, expected.layout == ImageLayout::Pe32Plus ? ZELVORA_LAYOUT_PE32_PLUS : ZELVORA_LAYOUT_PE32);
            EXPECT_EQ(got.machine, expected.machine);
            EXPECT_EQ(got.isDll, expected.isDll ? 1 : 0);
            EXPECT_EQ(got.delayFailure, static_cast<zelvora_Failure>(expected.delayImportsFailure));
#ifndef ZELVORA_NO_IMPORT_HASH
            EXPECT_EQ(got.hash, ComputeImportHash(expected));
#endif
        }
    }
    // Spelt out for one image, so that both interfaces cannot be wrong together.
    const ReadRecords wide = RecordsFromMemory(RecordCases()[2].bytes);
    ASSERT_EQ(wide.failure, ZELVORA_FAILURE_NONE);
    EXPECT_EQ(wide.layout, ZELVORA_LAYOUT_PE32_PLUS);
    // Four records in file order: KERNEL32's ExitProcess and #17, then WS2_32's #23 and send.
    ASSERT_EQ(wide.imports.size(), 4u);
    EXPECT_EQ(wide.imports[1].module, "KERNEL32.dll");
    EXPECT_TRUE(wide.imports[1].byOrdinal);
    EXPECT_EQ(wide.imports[1].ordinal, 17);
    EXPECT_EQ(wide.imports[3].name, "send");
    EXPECT_EQ(wide.imports[3].hint, 9);
    ASSERT_EQ(wide.delayImports.size(), 2u);
    EXPECT_EQ(wide.delayImports[0].name, "MessageBoxA");
    // Case 2 does not set delayVirtualAddresses, so its delay-load records are RVA-based.
    EXPECT_TRUE(wide.delayImports[0].rvaBased);
    EXPECT_NE(wide.delayImports[0].moduleHandleRva, 0u);
#ifndef ZELVORA_NO_IMPORT_HASH
    // 32 characters: an MD5 digest written in hex.
    EXPECT_EQ(wide.hash.size(), 32u);
#endif
    // An image without imports hashes to the empty string, not to the 32-character digest of empty
    // input.
    EXPECT_EQ(RecordsFromMemory(BuildImage(ImagePlan{}).bytes).hash, "");
    EXPECT_EQ(wide.delayFailure, ZELVORA_FAILURE_NONE);
    // The machine and the DLL bit of each: an x64 program, an x86 one, an ARM64 DLL; none
    // for an image that did not read.
    EXPECT_EQ(wide.machine, 0x8664u);
    EXPECT_EQ(wide.isDll, 0);
    EXPECT_EQ(RecordsFromMemory(RecordCases()[0].bytes).machine, 0x14Cu);
    const ReadRecords arm64 = RecordsFromMemory(RecordCases()[5].bytes);
    EXPECT_EQ(arm64.machine, 0xAA64u);
    EXPECT_EQ(arm64.isDll, 1);
    // "ZM" does not read, so machine 0 and isDll -1 are the NULL handle's answers.
    const ReadRecords unread = RecordsFromMemory({'Z', 'M', 0, 0});
    EXPECT_EQ(unread.machine, 0u);
    EXPECT_EQ(unread.isDll, -1);

    // A broken delay-load directory: the imports and their hash as the whole image's, the
    // delay-load directory's reason beside them.
    const ReadRecords whole = RecordsFromMemory(RecordCases()[0].bytes);
    // back() is the last case, the broken delay-load directory. It has case 0's PE32 layout and
    // regular imports, so their records must match.
    const ReadRecords broken = RecordsFromMemory(RecordCases().back().bytes);
    ASSERT_EQ(broken.failure, ZELVORA_FAILURE_NONE);
    // The image still reads; only the delay-load part fails, with its own reason, and it gives no
    // records.
    EXPECT_EQ(broken.delayFailure, ZELVORA_FAILURE_OUTSIDE_FILE);
    EXPECT_EQ(broken.imports, whole.imports);
    EXPECT_TRUE(broken.delayImports.empty());
    // Case 0 has delay-load records and the broken image has none, yet the hashes must be equal,
    // so the import hash takes in only the regular imports.
    EXPECT_EQ(broken.hash, whole.hash);
}

TEST(CInterface, RecordCallsRefuseBadArguments)
{
    const std::vector<unsigned char> bytes = RecordCases()[0].bytes;
    // A non-null pointer that is not a handle and is never dereferenced, so the first failing call
    // can be seen to clear it.
    zelvora_ImageImports* image = reinterpret_cast<zelvora_ImageImports*>(&RecordCases);
    EXPECT_EQ(zelvora_ReadImageImports(nullptr, 3, &image), ZELVORA_FAILURE_INVALID_ARGUMENT);
    EXPECT_EQ(image, nullptr);
    // "a\0b" with length 3 holds a NUL inside the length and is refused, as it is for lists.
    EXPECT_EQ(zelvora_ReadImageImports("a\0b", 3, &image), ZELVORA_FAILURE_INVALID_ARGUMENT);
    EXPECT_EQ(zelvora_ReadImageImports(nullptr, 0, &image), ZELVORA_FAILURE_NOT_OPENED);
    EXPECT_EQ(zelvora_ReadImageImportsFromMemory(nullptr, 10, &image), ZELVORA_FAILURE_INVALID_ARGUMENT);
    // NULL with size 0 reads as an empty image and fails on its content.
    EXPECT_EQ(zelvora_ReadImageImportsFromMemory(nullptr, 0, &image), ZELVORA_FAILURE_NO_DOS_SIGNATURE);
    EXPECT_EQ(zelvora_ReadImageImportsFromMemory(bytes.data(), bytes.size(), nullptr), ZELVORA_FAILURE_INVALID_ARGUMENT);
    EXPECT_EQ(image, nullptr);
    // The accessors on NULL.
    EXPECT_EQ(zelvora_ImageLayout(nullptr), -1);
    EXPECT_EQ(zelvora_ImageMachine(nullptr), 0u);
    EXPECT_EQ(zelvora_ImageIsDll(nullptr), -1);
    EXPECT_EQ(zelvora_ImageDelayImportsFailure(nullptr), ZELVORA_FAILURE_INVALID_ARGUMENT);
    EXPECT_EQ(zelvora_ImportRecordCount(nullptr, ZELVORA_DIRECTORY_IMPORTS), 0u);
    zelvora_ImportRecord record;
    // Filling the record with 0xAB makes any write by a refused call show up in its fields.
    std::memset(&record, 0xAB, sizeof record);
    EXPECT_EQ(zelvora_GetImportRecord(nullptr, 0, 0, &record, sizeof record), ZELVORA_FAILURE_INVALID_ARGUMENT);
    // "unchanged" marks a buffer that no refused call may touch; it is checked again after the
    // short-buffer call below.
    char hash[ZELVORA_IMPORT_HASH_SIZE] = "unchanged";
    EXPECT_EQ(zelvora_ComputeImportHash(nullptr, hash, sizeof hash), ZELVORA_FAILURE_INVALID_ARGUMENT);
    zelvora_FreeImageImports(nullptr);
    // image is NULL here, so freeing through its address does nothing.
    zelvora_FreeImageImports(&image);

    ASSERT_EQ(zelvora_ReadImageImportsFromMemory(bytes.data(), bytes.size(), &image), ZELVORA_FAILURE_NONE);
    const size_t count = zelvora_ImportRecordCount(image, ZELVORA_DIRECTORY_IMPORTS);
    ASSERT_EQ(count, 4u);
    struct Bad {
        const char* what;
        int32_t directory;
        size_t index;
        zelvora_ImportRecord* record;
        size_t size;
    };
    // Each row breaks one argument: a directory other than the two named ones, an index at or past
    // the count, a NULL record, or a size too small for the known fields.
    const Bad bad[] = {
        {"directory 2", 2, 0, &record, sizeof record},
        {"directory -1", -1, 0, &record, sizeof record},
        {"index at the count", ZELVORA_DIRECTORY_IMPORTS, count, &record, sizeof record},
        {"index SIZE_MAX", ZELVORA_DIRECTORY_DELAY_IMPORTS, SIZE_MAX, &record, sizeof record},
        {"record NULL", ZELVORA_DIRECTORY_IMPORTS, 0, nullptr, sizeof record},
        {"size 0", ZELVORA_DIRECTORY_IMPORTS, 0, &record, 0},
        {"size one short of 1.3's", ZELVORA_DIRECTORY_IMPORTS, 0, &record, offsetof(zelvora_ImportRecord, rvaBased)},
    };
    for (const Bad& call : bad) {
        EXPECT_EQ(zelvora_GetImportRecord(image, call.directory, call.index, call.record, call.size),
                  ZELVORA_FAILURE_INVALID_ARGUMENT)
            << call.what;
        // The record is never rewritten between these calls, so an iatRva that still holds the
        // 0xAB bytes shows that no refused call wrote that field.
        EXPECT_EQ(record.iatRva, 0xABABABABu) << call.what << ": the record was written";
    }
    // An unknown directory counts no records.
    EXPECT_EQ(zelvora_ImportRecordCount(image, 2), 0u);
    // A buffer one byte short of ZELVORA_IMPORT_HASH_SIZE is refused outright instead of receiving
    // a cut digest.
    EXPECT_EQ(zelvora_ComputeImportHash(image, hash, ZELVORA_IMPORT_HASH_SIZE - 1), ZELVORA_FAILURE_INVALID_ARGUMENT);
    EXPECT_STREQ(hash, "unchanged");
    EXPECT_EQ(zelvora_ComputeImportHash(image, nullptr, ZELVORA_IMPORT_HASH_SIZE), ZELVORA_FAILURE_INVALID_ARGUMENT);

    // A caller built with a longer struct (a later header): its fields past 1.3's read 0.
    struct Later {
        zelvora_ImportRecord record;
        uint64_t addedLater;
    } later;
    // Filling with 0xCD means addedLater reads 0 only if the library cleared the bytes past its
    // own fields, up to the size it was given.
    std::memset(&later, 0xCD, sizeof later);
    // Record 3 is WS2_32's "send".
    EXPECT_EQ(zelvora_GetImportRecord(image, ZELVORA_DIRECTORY_IMPORTS, 3, &later.record, sizeof later),
              ZELVORA_FAILURE_NONE);
    EXPECT_EQ(later.addedLater, 0u);
    EXPECT_EQ(std::string(later.record.name, later.record.nameLength), "send");
    // Exactly 1.3's size: the fields up to rvaBased.
    EXPECT_EQ(zelvora_GetImportRecord(image, ZELVORA_DIRECTORY_IMPORTS, 3, &record,
                                      offsetof(zelvora_ImportRecord, rvaBased) + 1),
              ZELVORA_FAILURE_NONE);
    EXPECT_EQ(record.hint, 9);
    zelvora_FreeImageImports(&image);
    EXPECT_EQ(image, nullptr);
    // Freeing the already NULL variable again does nothing.
    zelvora_FreeImageImports(&image);
}

TEST(CInterface, RecordsOutOfMemoryIsAReason)
{
#ifdef _WIN32
    GTEST_SKIP() << "zelvora.dll links its own C++ run-time, whose operator new a test program's cannot replace";
#endif
    const std::vector<unsigned char> bytes = RecordCases()[0].bytes;
    // Allows 0, 1 or 5 allocations before refusing. Every such read must return TOO_LARGE and give
    // no handle.
    for (long failAt : {0L, 1L, 5L}) {
        zelvora_ImageImports* image = nullptr;
        FailAllocationsAfter(failAt);
        const zelvora_Failure failure = zelvora_ReadImageImportsFromMemory(bytes.data(), bytes.size(), &image);
        StopFailingAllocations();
        EXPECT_EQ(failure, ZELVORA_FAILURE_TOO_LARGE) << failAt;
        EXPECT_EQ(image, nullptr);
    }
    zelvora_ImageImports* image = nullptr;
    // This read runs without refusals; afterwards only the hash computation runs with allocations
    // refused.
    ASSERT_EQ(zelvora_ReadImageImportsFromMemory(bytes.data(), bytes.size(), &image), ZELVORA_FAILURE_NONE);
#ifndef ZELVORA_NO_IMPORT_HASH
    char hash[ZELVORA_IMPORT_HASH_SIZE];
    FailAllocationsAfter(0);
    const zelvora_Failure failure = zelvora_ComputeImportHash(image, hash, sizeof hash);
    StopFailingAllocations();
    EXPECT_EQ(failure, ZELVORA_FAILURE_TOO_LARGE);
#endif
    zelvora_FreeImageImports(&image);
}

// Many threads at once, each on files of its own and on bytes in memory that they share, lists
// and records: every call gives what a lone call gives.
TEST(CInterface, CallsFromManyThreadsAtOnce)
{
    // 8 threads of 50 rounds each; every round makes one list call and one record read.
    constexpr int Threads = 8;
    const std::vector<ImageCase> cases = ImageCases();
    std::vector<Listed> expected;
    // Expected results come from lone calls made before any thread starts, using mode 1 as the
    // threads do.
    for (const ImageCase& image : cases) expected.push_back(ListMemory(image.bytes, 1));
    // Files of each thread's own: on Windows a file is opened without sharing, and a second
    // call on it at the same time fails (NotOpened), as the C++ interface says.
    std::vector<std::vector<std::string>> paths(Threads);
    for (int thread = 0; thread < Threads; ++thread) {
        for (size_t index = 0; index < cases.size(); ++index) {
            paths[thread].push_back(
                ScratchPath("c-interface-thread-" + std::to_string(thread) + "-" + std::to_string(index) + ".dll"));
            WriteBytes(paths[thread].back(), cases[index].bytes);
        }
    }
    const std::vector<ImageCase> records = RecordCases();
    std::vector<ReadRecords> expectedRecords;
    for (const ImageCase& image : records) expectedRecords.push_back(RecordsFromMemory(image.bytes));
    // Mismatches are counted in an atomic and checked once after the joins, not asserted inside
    // the threads.
    std::atomic<int> wrong{0};
    // The threads spin on go, so their calls begin together instead of one after another as each
    // thread is created.
    std::atomic<bool> go{false};
    std::vector<std::thread> threads;
    for (int thread = 0; thread < Threads; ++thread) {
        // The lambda captures the shared vectors by reference, and the threads only read them,
        // while each thread's number is captured by value.
        threads.emplace_back([&, thread] {
            while (!go.load()) std::this_thread::yield();
            for (int round = 0; round < 50; ++round) {
                // Each thread walks the cases from its own offset. For example, thread 3 in round
                // 10 takes list case 13 % 8 = 5 (no PE signature) and record case 13 % 9 = 4 (no
                // imports).
                const size_t index = size_t(thread + round) % cases.size();
                zelvora_ImportList* list = nullptr;
                // Even rounds read the thread's own file and odd rounds read the shared bytes, 25
                // rounds of each.
                const zelvora_Failure failure =
                    round % 2 == 0 ? zelvora_GetImportList(paths[thread][index].data(), paths[thread][index].size(), 1, &list)
                                   : zelvora_GetImportListFromMemory(cases[index].bytes.data(),
                                                                     cases[index].bytes.size(), 1, &list);
                // Entries also accepts a failed call's NULL list and gives the empty vector that
                // the expected failure holds.
                if (failure != expected[index].failure || Entries(list) != expected[index].entries) ++wrong;
                zelvora_FreeImportList(&list);
                const ImageCase& image = records[size_t(thread + round) % records.size()];
                const ReadRecords got = RecordsFromMemory(image.bytes);
                const ReadRecords& want = expectedRecords[size_t(thread + round) % records.size()];
                // Only the reason, the regular imports and the hash are compared here.
                if (got.failure != want.failure || !(got.imports == want.imports) || got.hash != want.hash) ++wrong;
            }
        });
    }
    go = true;
    for (std::thread& thread : threads) thread.join();
    EXPECT_EQ(wrong.load(), 0);
}

// An export record of the C interface as the C++ one it came from: every field, the names
// through zelvora_ExportName, texts by their lengths.
ExportRecord FromC(const zelvora_ImageExports* exports, size_t index, const zelvora_ExportRecord& record)
{
    EXPECT_LE(record.forwarded, 1);
    EXPECT_LE(record.forwarderByOrdinal, 1);
    ExportRecord converted;
    converted.ordinal = record.ordinal;
    converted.rva = record.rva;
    // Names come through zelvora_ExportName, by record index and name index, up to nameCount.
    for (size_t nameIndex = 0; nameIndex < record.nameCount; ++nameIndex) {
        size_t length = SIZE_MAX;
        const char* text = zelvora_ExportName(exports, index, nameIndex, &length);
        EXPECT_NE(text, nullptr) << "name " << nameIndex << " of record " << index;
        if (text == nullptr) break;
        EXPECT_EQ(text[length], '\0');
        // Only the text is known, so the other two ExportName fields are left 0. Comparisons go
        // through DescribeExports, which prints only the text.
        converted.names.push_back({std::string(text, length), 0, 0});
    }
    // The first name is the record's own, the same text.
    EXPECT_EQ(record.name == nullptr, record.nameCount == 0) << "record " << index;
    if (record.name != nullptr && !converted.names.empty()) {
        EXPECT_EQ(std::string(record.name, record.nameLength), converted.names[0].text);
        EXPECT_EQ(record.name[record.nameLength], '\0');
    }
    // The name index nameCount is one past the last name and must give NULL.
    EXPECT_EQ(zelvora_ExportName(exports, index, record.nameCount, nullptr), nullptr);
    converted.forwarded = record.forwarded != 0;
    // All three forwarder texts are present exactly when the record is forwarded.
    EXPECT_EQ(record.forwarder != nullptr, converted.forwarded) << "record " << index;
    EXPECT_EQ(record.forwarderModule != nullptr, converted.forwarded);
    EXPECT_EQ(record.forwarderName != nullptr, converted.forwarded);
    if (converted.forwarded) {
        converted.forwarder.assign(record.forwarder, record.forwarderLength);
        converted.forwarderModule.assign(record.forwarderModule, record.forwarderModuleLength);
        converted.forwarderName.assign(record.forwarderName, record.forwarderNameLength);
        EXPECT_EQ(record.forwarder[record.forwarderLength], '\0');
    }
    // Copied for functions too, so that DescribeExports can report a forwarder ordinal left on a
    // record that is not forwarded.
    converted.forwarderByOrdinal = record.forwarderByOrdinal != 0;
    converted.forwarderOrdinal = record.forwarderOrdinal;
    return converted;
}

// Each record on one line, every field the C interface gives.
std::string DescribeExports(const std::vector<ExportRecord>& records)
{
    // Gives one line per record. For example, the record with ordinal 9 prints as "9 <rva>
    // '<name>' -> 'MOD.#12' ['MOD' '' #12]", while a function without names ends after its RVA.
    std::string out;
    for (const ExportRecord& r : records) {
        out += std::to_string(r.ordinal) + " " + std::to_string(r.rva);
        for (const ExportName& name : r.names) out += " '" + name.text + "'";
        if (r.forwarded)
            out += " -> '" + r.forwarder + "' ['" + r.forwarderModule + "' '" + r.forwarderName + "' " +
                   (r.forwarderByOrdinal ? "#" + std::to_string(r.forwarderOrdinal) : "by name") + "]";
        else if (r.forwarderByOrdinal || r.forwarderOrdinal != 0)
            out += " a forwarder's ordinal without a forwarder";
        out += "\n";
    }
    return out;
}

// What one export read gave, with the same impossible defaults as ReadRecords.
struct ReadExports {
    zelvora_Failure failure = ZELVORA_FAILURE_NONE;
    std::string dllName;
    uint32_t ordinalBase = 0;
    int32_t layout = -1;
    uint32_t machine = 0;
    int32_t isDll = -1;
    std::vector<ExportRecord> records;
    std::string hash;
};

// Everything the C interface gives for an exports handle, then freed.
ReadExports CollectExports(zelvora_Failure failure, zelvora_ImageExports* exports)
{
    EXPECT_EQ(failure == ZELVORA_FAILURE_NONE, exports != nullptr);
    ReadExports read;
    read.failure = failure;
    size_t length = SIZE_MAX;
    // The DLL name is NULL exactly when the handle is.
    const char* name = zelvora_ExportsDllName(exports, &length);
    EXPECT_EQ(name == nullptr, exports == nullptr);
    if (name != nullptr) read.dllName.assign(name, length);
    read.ordinalBase = zelvora_ExportsOrdinalBase(exports);
    read.layout = zelvora_ExportsLayout(exports);
    read.machine = zelvora_ExportsMachine(exports);
    read.isDll = zelvora_ExportsIsDll(exports);
    // The records come from the same handle as the names; each record is converted while the
    // handle is still alive.
    for (size_t index = 0; index < zelvora_ExportRecordCount(exports); ++index) {
        zelvora_ExportRecord record;
        EXPECT_EQ(zelvora_GetExportRecord(exports, index, &record, sizeof record), ZELVORA_FAILURE_NONE);
        read.records.push_back(FromC(exports, index, record));
    }
    if (exports != nullptr) {
        // Starts empty, so a refused hash call leaves "" in read.hash.
        char hash[ZELVORA_EXPORT_HASH_SIZE] = "";
#ifdef ZELVORA_NO_IMPORT_HASH
        const zelvora_Failure hashed = zelvora_ComputeExportHash(exports, hash, sizeof hash);
        EXPECT_TRUE(hashed == ZELVORA_FAILURE_UNSUPPORTED || (hashed == ZELVORA_FAILURE_NONE && hash[0] == '\0'))
            << hashed;
#else
        EXPECT_EQ(zelvora_ComputeExportHash(exports, hash, sizeof hash), ZELVORA_FAILURE_NONE);
#endif
        read.hash = hash;
    }
    zelvora_FreeImageExports(&exports);
    EXPECT_EQ(exports, nullptr);
    return read;
}

ReadExports ExportsFromMemory(const std::vector<unsigned char>& bytes)
{
    zelvora_ImageExports* exports = nullptr;
    const zelvora_Failure failure = zelvora_ReadImageExportsFromMemory(bytes.data(), bytes.size(), &exports);
    return CollectExports(failure, exports);
}

ReadExports ExportsFromFile(const std::string& path)
{
    zelvora_ImageExports* exports = nullptr;
    const zelvora_Failure failure = zelvora_ReadImageExports(path.data(), path.size(), &exports);
    return CollectExports(failure, exports);
}

// What the C interface must give for `expected`, the C++ call's result.
void ExpectExportsOf(const ReadExports& got, bool read, ImportListFailure reason, const ImageExports& expected)
{
    // The reason is always compared, and the rest only when the C++ read succeeded. Records are
    // compared as text, so a mismatch prints the whole differing line.
    EXPECT_EQ(got.failure, static_cast<zelvora_Failure>(reason));
    if (!read) return;
    EXPECT_EQ(got.dllName, expected.dllName);
    EXPECT_EQ(got.ordinalBase, expected.ordinalBase);
    EXPECT_EQ(got.layout, expected.layout == ImageLayout::Pe32Plus ? ZELVORA_LAYOUT_PE32_PLUS : ZELVORA_LAYOUT_PE32);
    EXPECT_EQ(got.machine, expected.machine);
    EXPECT_EQ(got.isDll, expected.isDll ? 1 : 0);
    EXPECT_EQ(DescribeExports(got.records), DescribeExports(expected.exports));
#ifndef ZELVORA_NO_IMPORT_HASH
    EXPECT_EQ(got.hash, ComputeExportHash(expected));
#endif
}

// Functions and forwarders of each form, names several, one and none, both layouts, another
// machine, and images that do not read.
std::vector<ImageCase> ExportCases()
{
    // Base 5 gives the slots ordinals 5 to 11. Slot 1, Function(0), has RVA 0 and produces no
    // record, which leaves six records at ordinals 5 and 7 to 11.
    ExportPlan plan;
    plan.base = 5;
    plan.slots = {Function(0x5000), Function(0), Forwarder("NTDLL.RtlAllocateHeap"), Function(0x5010),
                  Forwarder("MOD.#12"), Forwarder("nodot"), Forwarder("a.b.#70000")};
    // Each name carries a slot index. Zeta and Alpha both belong to slot 0 (one record with two
    // names, kept in this order), AllocateHeap to slot 2 and the last name to slot 4; slots 3, 5
    // and 6 get no names.
    plan.names = {{"Zeta", 0}, {"Alpha", 0}, {"AllocateHeap", 2}, {"\x01\xff name", 4}};
    std::vector<ImageCase> cases;
    cases.push_back({"PE32, every kind of record", BuildExportImage(plan).bytes});
    // The plan is changed to PE32+, ARM64, not a DLL and with an empty DLL name; the cut case
    // below reuses it.
    plan.pe32Plus = true;
    plan.machine = MachineArm64;
    plan.dll = false;
    plan.dllName = "";
    cases.push_back({"PE32+, an ARM64 program", BuildExportImage(plan).bytes});
    ExportPlan none;
    // With directoryCount 0 there is no export directory; the image reads successfully with no
    // records and hash "".
    none.directoryCount = 0;
    cases.push_back({"no export directory", BuildExportImage(none).bytes});
    BuiltExportImage cut = BuildExportImage(plan);
    // Ends the image two bytes into the name at exports.names[1], which gives OUTSIDE_FILE below.
    cut.bytes.resize(cut.exports.names[1] + 2);
    cases.push_back({"cut in a name", cut.bytes});
    cases.push_back({"no MZ", {'Z', 'M', 0, 0}});
    return cases;
}

TEST(CInterface, ExportsAreTheCppInterfaces)
{
    for (const ImageCase& image : ExportCases()) {
        SCOPED_TRACE(image.what);
        ImageExports expected;
        ImportListFailure reason = ImportListFailure::None;
        const bool read = ReadImageExportsFromMemory(image.bytes.data(), image.bytes.size(), expected, reason);
        const std::string path = ScratchPath("c-interface-exports.dll");
        WriteBytes(path, image.bytes);
        ExpectExportsOf(ExportsFromMemory(image.bytes), read, reason, expected);
        ExpectExportsOf(ExportsFromFile(path), read, reason, expected);
    }
    // Spelt out, so that both interfaces cannot be wrong together.
    const ReadExports sample = ExportsFromMemory(ExportCases()[0].bytes);
    ASSERT_EQ(sample.failure, ZELVORA_FAILURE_NONE);
    EXPECT_EQ(sample.dllName, "sample.dll");
    EXPECT_EQ(sample.ordinalBase, 5u);
    EXPECT_EQ(sample.layout, ZELVORA_LAYOUT_PE32);
    EXPECT_EQ(sample.machine, 0x14Cu);
    EXPECT_EQ(sample.isDll, 1);
    // Forwarder RVAs point at their texts, placed where the builder chooses, so they are taken
    // from the result; the function RVAs 0x5000 and 0x5010 appear as 20480 and 20496. Forwarders
    // split at the last dot: "nodot" gives two empty parts, and "#70000" stays a name, not an
    // ordinal.
    EXPECT_EQ(DescribeExports(sample.records),
              "5 20480 'Zeta' 'Alpha'\n"
              "7 " + std::to_string(sample.records[1].rva) + " 'AllocateHeap' -> 'NTDLL.RtlAllocateHeap' ['NTDLL' 'RtlAllocateHeap' by name]\n"
              "8 20496\n"
              "9 " + std::to_string(sample.records[3].rva) + " '\x01\xff name' -> 'MOD.#12' ['MOD' '' #12]\n"
              "10 " + std::to_string(sample.records[4].rva) + " -> 'nodot' ['' '' by name]\n"
              "11 " + std::to_string(sample.records[5].rva) + " -> 'a.b.#70000' ['a.b' '#70000' by name]\n");
#ifndef ZELVORA_NO_IMPORT_HASH
    // The export hash is 64 characters, twice the import hash's length.
    EXPECT_EQ(sample.hash.size(), 64u);
#endif
    const ReadExports arm64 = ExportsFromMemory(ExportCases()[1].bytes);
    EXPECT_EQ(arm64.layout, ZELVORA_LAYOUT_PE32_PLUS);
    EXPECT_EQ(arm64.machine, 0xAA64u);
    EXPECT_EQ(arm64.isDll, 0);
    EXPECT_EQ(arm64.dllName, "");
    const ReadExports none = ExportsFromMemory(ExportCases()[2].bytes);
    EXPECT_EQ(none.failure, ZELVORA_FAILURE_NONE);
    EXPECT_TRUE(none.records.empty());
    EXPECT_EQ(none.hash, "");
    EXPECT_EQ(ExportsFromMemory(ExportCases()[3].bytes).failure, ZELVORA_FAILURE_OUTSIDE_FILE);
    // The file was never written, so it cannot be opened.
    EXPECT_EQ(ExportsFromFile(ScratchPath("c-interface-no-exports-here.dll")).failure, ZELVORA_FAILURE_NOT_OPENED);
}

// Wine's kernel32.dll of both widths, where installed (under Wine, through its drive Z:):
// thousands of records, a hundred or more of them forwarders, the same through both interfaces.
TEST(CInterface, ExportsOfWinesKernel32AreTheCppInterfaces)
{
    struct Kernel32 {
        const char* path;
        size_t exports;
        size_t forwarders;
        uint32_t machine;
    };
    // The expected record and forwarder counts for these two files. Each path goes through
    // NativePath, and a file that does not open is passed over.
    const Kernel32 images[] = {{"/usr/lib/x86_64-linux-gnu/wine/x86_64-windows/kernel32.dll", 1314, 99, MachineX64},
                               {"/usr/lib/i386-linux-gnu/wine/i386-windows/kernel32.dll", 1483, 243, MachineX86}};
    int compared = 0;
    for (const Kernel32& image : images) {
        const std::string path = NativePath(image.path);
        std::vector<unsigned char> bytes;
        {
            // Closed before the reads: Windows opens the file without sharing.
            std::ifstream file(path, std::ios::binary);
            // Passes over a missing file; the test skips only when neither file is found.
            if (!file) continue;
            bytes.assign(std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>());
        }
        SCOPED_TRACE(path);
        ImageExports expected;
        ImportListFailure reason = ImportListFailure::None;
        // Stops at an image the C++ interface cannot read, since then nothing could be compared.
        ASSERT_TRUE(ReadImageExportsFromMemory(bytes.data(), bytes.size(), expected, reason));
        const ReadExports got = ExportsFromFile(path);
        // The reason the C++ read left is passed for both C reads.
        ExpectExportsOf(got, true, reason, expected);
        ExpectExportsOf(ExportsFromMemory(bytes), true, reason, expected);
        EXPECT_EQ(got.records.size(), image.exports);
        EXPECT_EQ(size_t(std::count_if(got.records.begin(), got.records.end(),
                                       [](const ExportRecord& r) { return r.forwarded; })),
                  image.forwarders);
        EXPECT_EQ(got.dllName, "KERNEL32.dll");
        EXPECT_EQ(got.machine, image.machine);
        EXPECT_EQ(got.isDll, 1);
        ++compared;
    }
    if (compared == 0) GTEST_SKIP() << "Wine's kernel32.dll is not installed";
}

TEST(CInterface, ExportCallsRefuseBadArguments)
{
    const std::vector<unsigned char> bytes = ExportCases()[0].bytes;
    // The garbage value is set again before each check whose failure must clear it.
    zelvora_ImageExports* exports = reinterpret_cast<zelvora_ImageExports*>(&ExportCases);
    EXPECT_EQ(zelvora_ReadImageExports(nullptr, 3, &exports), ZELVORA_FAILURE_INVALID_ARGUMENT);
    EXPECT_EQ(exports, nullptr);
    exports = reinterpret_cast<zelvora_ImageExports*>(&ExportCases);
    EXPECT_EQ(zelvora_ReadImageExports("a\0b", 3, &exports), ZELVORA_FAILURE_INVALID_ARGUMENT);
    EXPECT_EQ(exports, nullptr);
    // NULL with length 0 names no file.
    EXPECT_EQ(zelvora_ReadImageExports(nullptr, 0, &exports), ZELVORA_FAILURE_NOT_OPENED);
    EXPECT_EQ(zelvora_ReadImageExports("x.dll", 5, nullptr), ZELVORA_FAILURE_INVALID_ARGUMENT);
    exports = reinterpret_cast<zelvora_ImageExports*>(&ExportCases);
    EXPECT_EQ(zelvora_ReadImageExportsFromMemory(nullptr, 10, &exports), ZELVORA_FAILURE_INVALID_ARGUMENT);
    EXPECT_EQ(exports, nullptr);
    EXPECT_EQ(zelvora_ReadImageExportsFromMemory(nullptr, 0, &exports), ZELVORA_FAILURE_NO_DOS_SIGNATURE);
    EXPECT_EQ(zelvora_ReadImageExportsFromMemory(bytes.data(), bytes.size(), nullptr),
              ZELVORA_FAILURE_INVALID_ARGUMENT);
    // The accessors on NULL.
    size_t length = 99;
    EXPECT_EQ(zelvora_ExportsDllName(nullptr, &length), nullptr);
    EXPECT_EQ(length, 0u);
    EXPECT_EQ(zelvora_ExportsOrdinalBase(nullptr), 0u);
    EXPECT_EQ(zelvora_ExportsLayout(nullptr), -1);
    EXPECT_EQ(zelvora_ExportsMachine(nullptr), 0u);
    EXPECT_EQ(zelvora_ExportsIsDll(nullptr), -1);
    EXPECT_EQ(zelvora_ExportRecordCount(nullptr), 0u);
    length = 99;
    EXPECT_EQ(zelvora_ExportName(nullptr, 0, 0, &length), nullptr);
    EXPECT_EQ(length, 0u);
    zelvora_ExportRecord record;
    std::memset(&record, 0xAB, sizeof record);
    EXPECT_EQ(zelvora_GetExportRecord(nullptr, 0, &record, sizeof record), ZELVORA_FAILURE_INVALID_ARGUMENT);
    char hash[ZELVORA_EXPORT_HASH_SIZE] = "unchanged";
    EXPECT_EQ(zelvora_ComputeExportHash(nullptr, hash, sizeof hash), ZELVORA_FAILURE_INVALID_ARGUMENT);
    zelvora_FreeImageExports(nullptr);
    zelvora_FreeImageExports(&exports);

    ASSERT_EQ(zelvora_ReadImageExportsFromMemory(bytes.data(), bytes.size(), &exports), ZELVORA_FAILURE_NONE);
    const size_t count = zelvora_ExportRecordCount(exports);
    // Six records, because the slot with RVA 0 gives none.
    ASSERT_EQ(count, 6u);
    struct Bad {
        const char* what;
        size_t index;
        zelvora_ExportRecord* record;
        size_t size;
    };
    const Bad bad[] = {
        {"index at the count", count, &record, sizeof record},
        {"index SIZE_MAX", SIZE_MAX, &record, sizeof record},
        {"record NULL", 0, nullptr, sizeof record},
        {"size 0", 0, &record, 0},
        {"size one short of 1.4's", 0, &record, offsetof(zelvora_ExportRecord, forwarderByOrdinal)},
    };
    for (const Bad& call : bad) {
        EXPECT_EQ(zelvora_GetExportRecord(exports, call.index, call.record, call.size), ZELVORA_FAILURE_INVALID_ARGUMENT)
            << call.what;
        EXPECT_EQ(record.rva, 0xABABABABu) << call.what << ": the record was written";
    }
    // Names past either count.
    for (const auto& [index, nameIndex] : {std::pair<size_t, size_t>{0, 2}, {2, 0}, {count, 0}, {SIZE_MAX, 0}, {0, SIZE_MAX}}) {
        length = 99;
        EXPECT_EQ(zelvora_ExportName(exports, index, nameIndex, &length), nullptr) << index << " " << nameIndex;
        EXPECT_EQ(length, 0u);
    }
    // Record 0's second name, in the plan's order.
    EXPECT_STREQ(zelvora_ExportName(exports, 0, 1, nullptr), "Alpha");
    EXPECT_EQ(zelvora_ComputeExportHash(exports, hash, ZELVORA_EXPORT_HASH_SIZE - 1), ZELVORA_FAILURE_INVALID_ARGUMENT);
    EXPECT_STREQ(hash, "unchanged");
    EXPECT_EQ(zelvora_ComputeExportHash(exports, nullptr, ZELVORA_EXPORT_HASH_SIZE), ZELVORA_FAILURE_INVALID_ARGUMENT);

    // A caller built with a longer struct (a later header): its fields past 1.4's read 0.
    struct Later {
        zelvora_ExportRecord record;
        uint64_t addedLater;
    } later;
    std::memset(&later, 0xCD, sizeof later);
    // Record 3 is ordinal 9, forwarded to "MOD.#12", so it is forwarded by ordinal 12.
    EXPECT_EQ(zelvora_GetExportRecord(exports, 3, &later.record, sizeof later), ZELVORA_FAILURE_NONE);
    EXPECT_EQ(later.addedLater, 0u);
    EXPECT_EQ(later.record.forwarderOrdinal, 12);
    EXPECT_EQ(later.record.forwarderByOrdinal, 1);
    // Exactly 1.4's size: the fields up to forwarderByOrdinal.
    std::memset(&record, 0xAB, sizeof record);
    // With a size that ends exactly at forwarderByOrdinal, the call succeeds and fills the fields
    // before it.
    EXPECT_EQ(zelvora_GetExportRecord(exports, 3, &record, offsetof(zelvora_ExportRecord, forwarderByOrdinal) + 1),
              ZELVORA_FAILURE_NONE);
    EXPECT_EQ(record.forwarderByOrdinal, 1);
    EXPECT_EQ(std::string(record.forwarderModule, record.forwarderModuleLength), "MOD");
    zelvora_FreeImageExports(&exports);
    EXPECT_EQ(exports, nullptr);
    zelvora_FreeImageExports(&exports);
}

TEST(CInterface, MachineNamesAreTheCppInterfaces)
{
    // Every listed value fits in 16 bits, so the cast to std::uint16_t loses nothing and both
    // calls see the same machine.
    for (uint32_t machine : {0x14Cu, 0x8664u, 0x1C0u, 0x1C4u, 0xAA64u, 0xA641u, 0xA64Eu, 0x3A64u, 0u, 0x200u, 0xFFFFu})
        EXPECT_STREQ(zelvora_MachineName(machine), ImageMachineName(std::uint16_t(machine))) << machine;
    EXPECT_STREQ(zelvora_MachineName(0x8664), "x64");
    EXPECT_STREQ(zelvora_MachineName(0x3A64), "CHPE x86");
    // Values past 16 bits name no machine, also where their low half would.
    for (uint32_t machine : {0x1014Cu, 0x18664u, UINT32_MAX}) EXPECT_STREQ(zelvora_MachineName(machine), "") << machine;
}

TEST(CInterface, ExportsOutOfMemoryIsAReason)
{
#ifdef _WIN32
    GTEST_SKIP() << "zelvora.dll links its own C++ run-time, whose operator new a test program's cannot replace";
#endif
    // Case 0, the PE32 image with every kind of record, also written to a file for the file reads.
    const std::vector<unsigned char> bytes = ExportCases()[0].bytes;
    const std::string path = ScratchPath("c-interface-exports-memory.dll");
    WriteBytes(path, bytes);
    // Allows 0, 1 or 5 allocations before refusing. Both the memory read and the file read must
    // return TOO_LARGE and leave no handle.
    for (long failAt : {0L, 1L, 5L}) {
        zelvora_ImageExports* exports = nullptr;
        FailAllocationsAfter(failAt);
        const zelvora_Failure fromMemory = zelvora_ReadImageExportsFromMemory(bytes.data(), bytes.size(), &exports);
        FailAllocationsAfter(failAt);
        const zelvora_Failure fromFile = zelvora_ReadImageExports(path.data(), path.size(), &exports);
        StopFailingAllocations();
        EXPECT_EQ(fromMemory, ZELVORA_FAILURE_TOO_LARGE) << failAt;
        EXPECT_EQ(fromFile, ZELVORA_FAILURE_TOO_LARGE) << failAt;
        EXPECT_EQ(exports, nullptr);
    }
    zelvora_ImageExports* exports = nullptr;
    ASSERT_EQ(zelvora_ReadImageExportsFromMemory(bytes.data(), bytes.size(), &exports), ZELVORA_FAILURE_NONE);
#ifndef ZELVORA_NO_IMPORT_HASH
    char hash[ZELVORA_EXPORT_HASH_SIZE];
    // Here only the hash computation meets refused allocations, on a handle that was read
    // normally.
    FailAllocationsAfter(0);
    const zelvora_Failure failure = zelvora_ComputeExportHash(exports, hash, sizeof hash);
    StopFailingAllocations();
    EXPECT_EQ(failure, ZELVORA_FAILURE_TOO_LARGE);
#endif
    zelvora_FreeImageExports(&exports);
}

}  // namespace
