// GetImportList on real files: the mapping layer's accept and reject cases.
#include <gtest/gtest.h>

#include <cstring>
#include <set>

#include "import_list.h"
#include "pe_builder.h"
#include "test_support.h"

#ifdef _WIN32
#include <windows.h>
#else
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#endif

namespace {

const std::vector<PeModule> Modules = {{"KERNEL32.dll", {ByName("ExitProcess"), ByOrdinal(7)}}};
const ImportList Expected = {"KERNEL32.dll: ExitProcess", "KERNEL32.dll: #7"};

TEST(ReaderFile, ListsAGoodImage)
{
    const std::string path = ScratchPath("good.exe");
    WriteBytes(path, BuildPe32(Modules).bytes);
    ImportList list;
    EXPECT_TRUE(GetImportList(path, list, 1));
    EXPECT_EQ(list, Expected);
    // The file is released: it can be replaced and read again.
    WriteBytes(path, BuildPe32({{"A.dll", {ByName("f")}}}).bytes);
    EXPECT_TRUE(GetImportList(path, list, 1));
    EXPECT_EQ(list, (ImportList{"A.dll: f"}));
}

TEST(ReaderFile, RejectsWhatIsNoReadableImage)
{
    const std::string empty = ScratchPath("empty.dll");
    WriteBytes(empty, {});
    const std::string text = ScratchPath("text.dll");
    WriteBytes(text, {'h', 'e', 'l', 'l', 'o'});
    const std::vector<std::string> paths = {
        "", ScratchPath("missing.dll"), ScratchDirectory(), empty, text,
#ifndef _WIN32
        "/dev/null", "/dev/zero",
#endif
    };
    for (const std::string& path : paths) {
        ImportList list = {"stale"};
        EXPECT_FALSE(GetImportList(path, list, 1)) << path;
        EXPECT_TRUE(list.empty()) << path;
    }
}

// The walk over bytes in memory gives what the file's walk gives for a file of those bytes,
// in every mode, for images that pass and images that fail (a wrong signature, a cut table).
TEST(ReaderFile, BytesInMemoryListAsTheFileOfThemDoes)
{
    const PeImage good = BuildPe32({{"KERNEL32.dll", {ByName("ExitProcess"), ByOrdinal(7)}},
                                    {"USER32.dll", {ByName("MessageBoxA")}},
                                    {"KERNEL32.dll", {ByName("Sleep")}}});
    PeImage noSignature = good;
    noSignature.bytes[0] = 'X';
    std::vector<unsigned char> cut(good.bytes.begin(), good.bytes.begin() + good.layout.descriptors[1]);
    const std::vector<std::pair<const char*, std::vector<unsigned char>>> images = {
        {"good", good.bytes}, {"no MZ", noSignature.bytes}, {"cut in its descriptors", cut}, {"no bytes", {}}};
    const std::string path = ScratchPath("in-memory.dll");
    for (const auto& [description, bytes] : images) {
        WriteBytes(path, bytes);
        for (ImportListMode mode : {0, 1, 2}) {
            ImportList fromFile = {"stale"};
            ImportList fromMemory = {"stale"};
            const bool fileRead = GetImportList(path, fromFile, mode);
            EXPECT_EQ(GetImportListFromMemory(bytes.data(), bytes.size(), fromMemory, mode), fileRead)
                << description << ", mode " << mode;
            EXPECT_EQ(fromMemory, fromFile) << description << ", mode " << mode;
        }
    }
    ImportList modules;
    ASSERT_TRUE(GetImportListFromMemory(good.bytes.data(), good.bytes.size(), modules, 0));
    EXPECT_EQ(modules, (ImportList{"KERNEL32.dll", "USER32.dll", "KERNEL32.dll"}));
}

// The reason of each failure, from the file-system's side to the image's; the walk's own
// reasons each have a fixture in the walk's tests, and give the same here.
TEST(ReaderFile, EachFailureGivesItsReason)
{
    using F = ImportListFailure;
    const std::string empty = ScratchPath("reason-empty.dll");
    WriteBytes(empty, {});
    const std::string text = ScratchPath("reason-text.dll");
    WriteBytes(text, {'h', 'e', 'l', 'l', 'o'});
    PeImage noImports = BuildPe32(Modules);
    noImports.Put32(noImports.layout.ntHeaders + 128, 0);  // a valid image that imports nothing
    const std::string withoutImports = ScratchPath("reason-no-imports.dll");
    WriteBytes(withoutImports, noImports.bytes);
    PeOptions wide;
    wide.pe32Plus = true;
    const std::string pe32Plus = ScratchPath("reason-pe32plus.dll");
    WriteBytes(pe32Plus, BuildPe32(Modules, wide).bytes);
    const PeImage good = BuildPe32(Modules);
    const std::string cut = ScratchPath("reason-cut.dll");
    WriteBytes(cut, std::vector<unsigned char>(good.bytes.begin(), good.bytes.begin() + good.layout.descriptors[1]));
    const std::string goodPath = ScratchPath("reason-good.dll");
    WriteBytes(goodPath, good.bytes);
#ifndef _WIN32
    const std::string fifo = ScratchPath("reason-fifo.dll");
    unlink(fifo.c_str());
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
#endif
    std::vector<std::pair<std::string, F>> cases = {
        {"", F::NotOpened},
        {ScratchPath("reason-missing.dll"), F::NotOpened},
        {ScratchDirectory(), F::NotOpened},
        {empty, F::NotMapped},
        {text, F::NoDosSignature},
        {withoutImports, F::NoImportDirectory},
        {pe32Plus, F::Pe32PlusImage},
        {cut, F::OutsideFile},
        {goodPath, F::None},
#ifndef _WIN32
        {"/dev/null", F::NotMapped},
        {"/dev/zero", F::NotMapped},
        {fifo, F::NotMapped},
#endif
    };
#ifdef __linux__
    // A regular file that holds fewer bytes than its size says: a sysfs attribute (where /sys
    // is mounted) claims 4096 and reads a few. The read inside that size comes back short.
    const std::string attributeFile = "/sys/kernel/uevent_seqnum";
    struct stat attribute {};
    if (stat(attributeFile.c_str(), &attribute) == 0 && S_ISREG(attribute.st_mode) && attribute.st_size > 0)
        cases.push_back({attributeFile, F::Changed});
#endif
    for (const auto& [path, reason] : cases) {
        ImportList list = {"stale"};
        ImportListFailure failure = ImportListFailure(-1);  // no reason: must be written
        EXPECT_EQ(GetImportList(path, list, 1, failure), reason == F::None) << path;
        EXPECT_EQ(failure, reason) << path << ": " << DescribeImportListFailure(failure);
        EXPECT_EQ(list.empty(), reason != F::None) << path;
        // The three-argument call agrees.
        ImportList three = {"stale"};
        EXPECT_EQ(GetImportList(path, three, 1), reason == F::None) << path;
        EXPECT_EQ(three, list) << path;
    }
#ifndef _WIN32
    unlink(fifo.c_str());
#endif
}

// The five-argument form gives the open's own error code for NotOpened, the system's code
// for that path, and 0 for every other outcome, written on every return.
TEST(ReaderFile, NotOpenedGivesTheOpensErrorCode)
{
    const std::string good = ScratchPath("code-good.dll");
    WriteBytes(good, BuildPe32(Modules).bytes);
    const std::string empty = ScratchPath("code-empty.dll");
    WriteBytes(empty, {});
    const std::string text = ScratchPath("code-text.dll");
    WriteBytes(text, {'h', 'e', 'l', 'l', 'o'});
    using F = ImportListFailure;
    struct Case {
        std::string path;
        F reason;
        int code;
    };
    std::vector<Case> cases = {
        {good, F::None, 0},
        {empty, F::NotMapped, 0},
        {text, F::NoDosSignature, 0},
#ifdef _WIN32
        {ScratchPath("code-missing.dll"), F::NotOpened, ERROR_FILE_NOT_FOUND},
        {ScratchPath("code-missing\\inside.dll"), F::NotOpened, ERROR_PATH_NOT_FOUND},
        {ScratchDirectory(), F::NotOpened, ERROR_ACCESS_DENIED},
#else
        {"", F::NotOpened, ENOENT},
        {ScratchPath("code-missing.dll"), F::NotOpened, ENOENT},
        {ScratchDirectory(), F::NotOpened, EISDIR},
        {good + "/inside.dll", F::NotOpened, ENOTDIR},
        {ScratchPath(std::string(300, 'n')), F::NotOpened, ENAMETOOLONG},
        {"/dev/null", F::NotMapped, 0},
#endif
    };
#ifndef _WIN32
    const std::string loop = ScratchPath("code-loop.dll");
    ASSERT_EQ(symlink(loop.c_str(), loop.c_str()), 0);
    cases.push_back({loop, F::NotOpened, ELOOP});
#endif
    for (const Case& each : cases) {
        ImportList list = {"stale"};
        ImportListFailure failure = ImportListFailure(-1);
        int code = -1;  // must be written, also as 0
        EXPECT_EQ(GetImportList(each.path, list, 1, failure, code), each.reason == F::None) << each.path;
        EXPECT_EQ(failure, each.reason) << each.path;
        EXPECT_EQ(code, each.code) << each.path;
        EXPECT_EQ(list.empty(), each.reason != F::None) << each.path;
    }
}

#ifndef _WIN32
// No permission: EACCES. Root may read anything, so a root test process asks in a child that
// has given up root for good.
TEST(ReaderFile, FileWithoutPermissionGivesEacces)
{
    const std::string path = ScratchPath("code-unreadable.dll");
    WriteBytes(path, BuildPe32(Modules).bytes);
    ASSERT_EQ(chmod(path.c_str(), 0), 0);
    // The scratch folder must let the other user reach the file.
    ASSERT_EQ(chmod(ScratchDirectory().c_str(), 0711), 0);
    const auto check = [&path]() {
        ImportList list;
        ImportListFailure failure = ImportListFailure::None;
        int code = 0;
        return !GetImportList(path, list, 1, failure, code) && failure == ImportListFailure::NotOpened &&
               code == EACCES;
    };
    if (geteuid() != 0) {
        EXPECT_TRUE(check());
        return;
    }
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        const bool dropped = setgid(65534) == 0 && setuid(65534) == 0;
        _exit(!dropped ? 2 : check() ? 0 : 1);
    }
    EXPECT_EQ(WaitForExitStatus(child), 0) << "2: the child could not give up root; 1: not NotOpened with EACCES";
}
#endif

// A short text per reason, each its own, and one for a value that is no reason at all.
TEST(ReaderFile, EveryReasonHasItsOwnText)
{
    std::set<std::string> texts;
    for (int value = int(ImportListFailure::None); value <= int(ImportListFailure::TooLarge); ++value) {
        const char* text = DescribeImportListFailure(ImportListFailure(value));
        ASSERT_NE(text, nullptr) << value;
        EXPECT_GT(std::strlen(text), 3u) << value;
        EXPECT_TRUE(texts.insert(text).second) << "shared text: " << text;
    }
    for (int outside : {-1, int(ImportListFailure::TooLarge) + 1, 1000}) {
        const char* text = DescribeImportListFailure(ImportListFailure(outside));
        ASSERT_NE(text, nullptr) << outside;
        EXPECT_EQ(texts.count(text), 0u) << outside << ": " << text;
    }
}

#ifndef _WIN32
TEST(ReaderFile, FifoIsRejectedWithoutWaitingForAWriter)
{
    const std::string fifo = ScratchPath("fifo.dll");
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    ImportList list;
    EXPECT_FALSE(GetImportList(fifo, list, 1));
    unlink(fifo.c_str());
}
#endif

#ifndef _WIN32
// A small image padded out to 64 GiB with a hole costs a disk nothing, and its size alone
// would allow 512 GiB of texts: the call stops at the budget's ceiling all the same.
TEST(ReaderFile, ImagePaddedOutWithAHoleStopsAtTheCeiling)
{
    const std::string longName(64 * 1024, 'n');
    constexpr std::uint32_t Thunks = 300;  // 300 entries of 64 KiB, counted twice: 39 MiB
    PeImage image = BuildPe32({{"A.dll", {ByName(longName)}}, {"B.dll", std::vector<PeThunk>(Thunks, RawThunk(0))}});
    const std::uint32_t nameEntry = image.RvaOf(image.layout.hintNames[0][0]);
    for (std::uint32_t t = 0; t < Thunks; ++t) image.Put32(image.layout.thunkArrays[1] + t * 4, nameEntry);
    const std::string path = ScratchPath("padded.dll");
    WriteBytes(path, image.bytes);
    ASSERT_EQ(truncate(path.c_str(), off_t(64) << 30), 0) << std::strerror(errno);
    struct stat padded {};
    ASSERT_EQ(stat(path.c_str(), &padded), 0);
    if (padded.st_blocks * 512 > 16 * 1024 * 1024) {
        unlink(path.c_str());
        GTEST_SKIP() << "the scratch folder's file system keeps no holes (" << padded.st_blocks * 512
                     << " bytes on disk)";
    }
    ImportList list = {"stale"};
    ImportListFailure failure = ImportListFailure::None;
    EXPECT_FALSE(GetImportList(path, list, 1, failure));
    EXPECT_EQ(failure, ImportListFailure::TooLarge) << DescribeImportListFailure(failure);
    EXPECT_TRUE(list.empty());
    unlink(path.c_str());
}
#endif

#ifdef _WIN32
TEST(ReaderFile, FileHeldOpenElsewhereIsRejected)
{
    const std::string path = ScratchPath("held.exe");
    WriteBytes(path, BuildPe32(Modules).bytes);
    ImportList list;
    for (DWORD share : {DWORD(FILE_SHARE_READ), DWORD(FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE)}) {
        HANDLE other = CreateFileA(path.c_str(), GENERIC_READ, share, nullptr, OPEN_EXISTING, 0, nullptr);
        ASSERT_NE(other, INVALID_HANDLE_VALUE);
        EXPECT_FALSE(GetImportList(path, list, 1)) << "share mode " << share;
        ImportListFailure failure = ImportListFailure::None;
        EXPECT_FALSE(GetImportList(path, list, 1, failure));
        EXPECT_EQ(failure, ImportListFailure::NotOpened) << "share mode " << share;
        int code = 0;
        EXPECT_FALSE(GetImportList(path, list, 1, failure, code));
        EXPECT_EQ(code, int(ERROR_SHARING_VIOLATION)) << "share mode " << share;
        CloseHandle(other);
    }
    EXPECT_TRUE(GetImportList(path, list, 1));
}

TEST(ReaderFile, FileCanBeOpenedExclusivelyAndDeletedAfterEachCall)
{
    const std::string path = ScratchPath("released.exe");
    WriteBytes(path, BuildPe32(Modules).bytes);
    ImportList list;
    EXPECT_TRUE(GetImportList(path, list, 1));
    HANDLE exclusive = CreateFileA(path.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr);
    EXPECT_NE(exclusive, INVALID_HANDLE_VALUE);
    CloseHandle(exclusive);
    EXPECT_TRUE(DeleteFileA(path.c_str()));
}
#endif

}  // namespace
