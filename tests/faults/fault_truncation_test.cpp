// An image file changed by someone else while a call reads it: shrunk, regrown, written in
// place, or with a page that cannot be read. The call must fail with Changed (a short or
// failed read, or another size or modification time at its end), and the process, and every
// later call, must go on. A change of the file's metadata alone leaves the call as it was.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <csignal>
#include <cstring>
#include <cstdio>
#include <functional>
#include <sstream>
#include <thread>

#include <errno.h>
#include <fcntl.h>
#include <pthread.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include "failing_page_file_system.h"
#include "image_imports.h"
#include "import_list.h"
#include "import_walk.h"
#include "mapped_image.h"
#include "pe_builder.h"
#include "test_support.h"

// The reader's inner parts, which this tests below its interface.
using namespace zelvora::detail;

namespace {

const std::string& zelvora = PathArgument();  // from the command line

// Headers in the first page, the import section 1 MiB further on, at the end of the file.
constexpr std::uint32_t ImportSectionOffset = 0x100000;

PeImage ImportsAtTheEnd()
{
    PeOptions options;
    options.sectionFileOffset = ImportSectionOffset;
    return BuildPe32({{"KERNEL32.dll", {ByName("ExitProcess"), ByOrdinal(7)}},
                      {"USER32.dll", {ByName("MessageBoxA")}}},
                     options);
}

const ImportList Entries = {"KERNEL32.dll: ExitProcess", "KERNEL32.dll: #7", "USER32.dll: MessageBoxA"};

void Shrink(const std::string& path, off_t size)
{
    const int file = open(path.c_str(), O_WRONLY);
    ASSERT_GE(file, 0);
    ASSERT_EQ(ftruncate(file, size), 0);
    close(file);
}

// What GetImportList makes of the file when `change` runs between its open and its walk:
// the walk's reason, or Changed when the file's size or time moved; the list as it leaves it.
ImportListFailure CallWithAChange(const std::string& path, const std::function<void()>& change, ImportList& list)
{
    MappedImage opened;
    if (!OpenMappedImage(path, opened)) return ImportListFailure::NotOpened;
    change();
    ImportListFailure failure = WalkImportDirectory(MappedImageReader(opened), list, 1, ImportTextBudget(opened.size));
    if (MappedImageChanged(opened)) failure = ImportListFailure::Changed;
    CloseMappedImage(opened);
    if (failure != ImportListFailure::None) list.clear();
    return failure;
}

// Until the clock that stamps files has moved past the file's modification time, so that a
// change now gets a time of its own also where the file system keeps coarse times.
void WaitForTheNextFileTime(const std::string& path)
{
    struct stat status {};
    ASSERT_EQ(stat(path.c_str(), &status), 0);
    for (;;) {
        timespec now{};
        clock_gettime(CLOCK_REALTIME_COARSE, &now);
        if (now.tv_sec > status.st_mtim.tv_sec ||
            (now.tv_sec == status.st_mtim.tv_sec && now.tv_nsec > status.st_mtim.tv_nsec))
            return;
        const timespec pause{0, 1000000};
        nanosleep(&pause, nullptr);
    }
}

// Shrunk after the open: to nothing, to the first page (headers kept), to the page that
// starts the import section (its one page gone), and into that page (the bytes past the new
// end would read as zeros: an empty table that would pass for a result). Each read past the
// new end comes back short, and the walk itself fails with Changed. Also on a thread that
// blocks every signal, as daemons' worker threads do.
TEST(FaultTruncation, ShrunkDuringACallFailsItWithChanged)
{
    const PeImage image = ImportsAtTheEnd();
    const std::string path = ScratchPath("shrinking.dll");
    for (bool allSignalsBlocked : {false, true}) {
        std::thread caller([&] {
            sigset_t all;
            sigfillset(&all);
            if (allSignalsBlocked) {
                ASSERT_EQ(pthread_sigmask(SIG_BLOCK, &all, nullptr), 0);
            }
            for (off_t size :
                 {off_t(0), off_t(4096), off_t(ImportSectionOffset), off_t(ImportSectionOffset + 8)}) {
                WriteBytes(path, image.bytes);
                MappedImage opened;
                ASSERT_TRUE(OpenMappedImage(path, opened));
                ASSERT_EQ(opened.size, image.bytes.size());
                Shrink(path, size);
                ImportList list = {"stale"};
                EXPECT_EQ(WalkImportDirectory(MappedImageReader(opened), list, 1, ImportTextBudget(opened.size)), ImportListFailure::Changed)
                    << "shrunk to " << size << (allSignalsBlocked ? ", every signal blocked" : "");
                EXPECT_TRUE(list.empty());
                CloseMappedImage(opened);

                // The next call starts afresh: the good image reads in full.
                WriteBytes(path, image.bytes);
                EXPECT_TRUE(GetImportList(path, list, 1));
                EXPECT_EQ(list, Entries);
            }
        });
        caller.join();
    }
}

// Changed after the open, and changed back to the same size: shrunk and regrown (the import
// table would read as zeros, an empty table), one byte of a name written in place; or grown.
TEST(FaultTruncation, ChangedDuringACallFailsItEvenAtTheSameSize)
{
    const PeImage image = ImportsAtTheEnd();
    const std::string path = ScratchPath("changing.dll");
    const std::vector<std::pair<const char*, std::function<void()>>> changes = {
        {"shrunk and regrown",
         [&] {
             Shrink(path, 4096);
             Shrink(path, off_t(image.bytes.size()));
         }},
        {"written in place",
         [&] {
             const int file = open(path.c_str(), O_WRONLY);
             ASSERT_GE(file, 0);
             ASSERT_EQ(pwrite(file, "X", 1, off_t(image.layout.moduleNames[1])), 1);
             close(file);
         }},
        {"grown", [&] { Shrink(path, off_t(image.bytes.size() + 4096)); }},
    };
    for (const auto& [description, change] : changes) {
        WriteBytes(path, image.bytes);
        WaitForTheNextFileTime(path);
        ImportList list = {"stale"};
        EXPECT_EQ(CallWithAChange(path, change, list), ImportListFailure::Changed) << description;
        EXPECT_TRUE(list.empty()) << description;
    }
}

// A chmod, a new link or a rename during a call changes the inode's change time, but not
// the file's bytes, size or modification time: the call lists as it would without them.
TEST(FaultTruncation, MetadataChangedDuringACallLeavesItAlone)
{
    const PeImage image = ImportsAtTheEnd();
    const std::string path = ScratchPath("renamed.dll");
    const std::string other = ScratchPath("renamed-again.dll");
    const std::string link = ScratchPath("linked.dll");
    const std::vector<std::pair<const char*, std::function<void()>>> changes = {
        {"chmod", [&] { ASSERT_EQ(chmod(path.c_str(), 0400), 0); }},
        {"link", [&] { ASSERT_EQ(::link(path.c_str(), link.c_str()), 0); }},
        {"rename", [&] { ASSERT_EQ(rename(path.c_str(), other.c_str()), 0); }},
    };
    for (const auto& [description, change] : changes) {
        unlink(path.c_str());
        unlink(other.c_str());
        unlink(link.c_str());
        WriteBytes(path, image.bytes);
        WaitForTheNextFileTime(path);
        ImportList list;
        EXPECT_EQ(CallWithAChange(path, change, list), ImportListFailure::None) << description;
        EXPECT_EQ(list, Entries) << description;
    }
}

// A page that cannot be read while the file stays as it was: the read of the import
// section's block fails with EIO. Neither size nor time tells; only the read does.
TEST(FaultTruncation, UnreadablePageOfAnUnchangedFileFailsTheCall)
{
    const PeImage image = ImportsAtTheEnd();
    FailingPageFileSystem files(image.bytes, ImportSectionOffset);
    if (!files.Mounted()) GTEST_SKIP() << "no FUSE file system can be mounted here: " << files.Error();
    const std::string path = files.FilePath();

    ImportList list;
    list = {"stale"};
    EXPECT_FALSE(GetImportList(path, list, 1));
    EXPECT_TRUE(list.empty());
    ImportListFailure failure = ImportListFailure::None;
    EXPECT_FALSE(GetImportList(path, list, 1, failure));
    EXPECT_EQ(failure, ImportListFailure::Changed) << DescribeImportListFailure(failure);

    // Served whole, the same file is listed in full.
    files.StopFailing();
    EXPECT_TRUE(GetImportList(path, list, 1));
    EXPECT_EQ(list, Entries);
}

// The image of the tests below: ImportsAtTheEnd and two blocks more of zeros after its
// import section, which no walk reads.
constexpr std::uint32_t TrailingBytes = 2 * 4096;

std::vector<unsigned char> WithTrailingBytes(std::vector<unsigned char> bytes)
{
    bytes.resize(bytes.size() + TrailingBytes, 0);
    return bytes;
}

// A public call made on a thread of its own, on the FUSE file, while its read of the import
// section waits in the file system: once the read waits, `change` runs on the backing file,
// then the read is answered from what the backing file holds. Returns the call's reason.
ImportListFailure CallWithAChangeDuringItsRead(FailingPageFileSystem& files,
                                               const std::function<ImportListFailure()>& call,
                                               const std::function<void()>& change)
{
    files.PauseTheReadOf(ImportSectionOffset);
    ImportListFailure failure = ImportListFailure(-1);
    std::atomic<bool> ended{false};
    std::thread caller([&] {
        failure = call();
        ended = true;
    });
    WaitFor("the call's read of the import section, paused", [&] { return files.ReadPaused() || ended; });
    const bool paused = files.ReadPaused();
    if (paused) change();
    files.ResumeRead();
    caller.join();
    EXPECT_TRUE(paused) << "the call ended without reading its import section: " << DescribeImportListFailure(failure);
    return failure;
}

// The file changed while the public calls read it, through the library's own sequence of
// open, walk, check and close. Grown, cut past its import section, or written in place where
// the walk reads nothing, every read of the call still comes back whole: only the size or
// the modification time at the end of the call tells. Cut into the import section, the
// paused read itself comes back short.
TEST(FaultTruncation, ChangedWhileAPublicCallReadsFailsItWithChanged)
{
    const std::vector<unsigned char> bytes = WithTrailingBytes(ImportsAtTheEnd().bytes);
    FailingPageFileSystem files(bytes, FailingPageFileSystem::NoFailingPage);
    if (!files.Mounted()) GTEST_SKIP() << "no FUSE file system can be mounted here: " << files.Error();
    const std::string path = files.FilePath();
    const std::string& backing = files.BackingPath();
    ImageImports expectedRecords;
    ImportListFailure expectedFailure = ImportListFailure(-1);
    ASSERT_TRUE(ReadImageImportsFromMemory(bytes.data(), bytes.size(), expectedRecords, expectedFailure));

    const auto writeByte = [&](off_t at) {
        const int file = open(backing.c_str(), O_WRONLY);
        ASSERT_GE(file, 0);
        ASSERT_EQ(pwrite(file, "X", 1, at), 1);
        close(file);
    };
    struct Change {
        const char* description;
        std::function<void()> change;
        ImportListFailure expected;
    };
    const std::vector<Change> changes = {
        {"left as it was", [] {}, ImportListFailure::None},
        {"grown", [&] { Shrink(backing, off_t(bytes.size() + 4096)); }, ImportListFailure::Changed},
        {"cut past its import section", [&] { Shrink(backing, off_t(bytes.size() - 4096)); },
         ImportListFailure::Changed},
        {"cut into its import section", [&] { Shrink(backing, off_t(ImportSectionOffset + 8)); },
         ImportListFailure::Changed},
        {"written in place after its import section", [&] { writeByte(off_t(bytes.size() - 1)); },
         ImportListFailure::Changed},
    };
    for (const Change& each : changes) {
        for (const bool records : {false, true}) {
            SCOPED_TRACE(std::string(each.description) + (records ? ", ReadImageImports" : ", GetImportList"));
            WriteBytes(backing, bytes);
            // A change gets a modification time of its own also where file times are coarse.
            const auto change = [&] {
                WaitForTheNextFileTime(backing);
                each.change();
            };
            ImportList list = {"stale"};
            ImageImports imports;
            imports.imports.resize(1);  // stale
            const ImportListFailure failure = CallWithAChangeDuringItsRead(
                files,
                [&] {
                    ImportListFailure reason = ImportListFailure(-1);
                    if (records) ReadImageImports(path, imports, reason);
                    else GetImportList(path, list, 1, reason);
                    return reason;
                },
                change);
            EXPECT_EQ(failure, each.expected) << DescribeImportListFailure(failure);
            const bool read = each.expected == ImportListFailure::None;
            if (records) {
                EXPECT_EQ(imports.imports.size(), read ? expectedRecords.imports.size() : 0u);
            } else {
                EXPECT_EQ(list, read ? Entries : ImportList{});
            }
        }
    }
}

TEST(FaultTruncation, AnUnchangedFileListsInFull)
{
    const std::string path = ScratchPath("steady.dll");
    WriteBytes(path, ImportsAtTheEnd().bytes);
    ImportList list;
    EXPECT_EQ(CallWithAChange(path, [] {}, list), ImportListFailure::None);
    EXPECT_EQ(list, Entries);
}

// A child process that works on a file until the test is done with it: killed and reaped
// when the object goes.
class BusyChild {
public:
    ~BusyChild()
    {
        if (child_ > 0) {
            kill(child_, SIGKILL);
            waitpid(child_, nullptr, 0);
        }
    }
    bool Running() const { return child_ > 0 && waitpid(child_, nullptr, WNOHANG) == 0; }

protected:
    pid_t child_ = -1;
};

// A child process that shrinks the file to its first page and lets it grow back (the import
// section then reads as zeros: a valid, empty table) as fast as it can, until it is killed.
class Shrinker : public BusyChild {
public:
    Shrinker(const std::string& path, off_t fullSize)
    {
        child_ = fork();
        if (child_ == 0) {
            const int file = open(path.c_str(), O_WRONLY);
            if (file < 0) _exit(1);
            for (;;) {
                if (ftruncate(file, 4096) != 0 || ftruncate(file, fullSize) != 0) _exit(1);
            }
        }
    }
};

// Calls from a thread that blocks every signal, racing a process that shrinks and regrows
// the file: each call fails, or lists what the file held (its entries, or the empty table of
// the regrown file); none is killed.
TEST(FaultTruncation, ReaderRacingAShrinkingProcess)
{
    const PeImage image = ImportsAtTheEnd();
    const std::string path = ScratchPath("raced.dll");
    WriteBytes(path, image.bytes);
    Shrinker shrinker(path, off_t(image.bytes.size()));
    ASSERT_TRUE(shrinker.Running());

    std::thread caller([&] {
        sigset_t all;
        sigfillset(&all);
        ASSERT_EQ(pthread_sigmask(SIG_BLOCK, &all, nullptr), 0);
        // Until walks have met the file short, or enough calls have not.
        int shortReads = 0;
        int calls = 0;
        while (calls < 2000 || (shortReads < 20 && calls < 50000)) {
            MappedImage opened;
            ++calls;
            if (!OpenMappedImage(path, opened)) continue;
            ImportList list;
            const ImportListFailure walked = WalkImportDirectory(MappedImageReader(opened), list, 1, ImportTextBudget(opened.size));
            const bool changed = MappedImageChanged(opened);
            CloseMappedImage(opened);
            shortReads += walked == ImportListFailure::Changed;
            if (walked == ImportListFailure::None && !changed) {
                ASSERT_TRUE(list.empty() || list == Entries) << "a walk that overlapped a change passed";
            }
        }
        std::printf("%d of %d walks met the file shorter than at their open\n", shortReads, calls);
        // On one processor the shrinker rarely runs between a call's open and its walk.
        if (std::thread::hardware_concurrency() >= 2) {
            EXPECT_GT(shortReads, 0) << "no walk met the file short in " << calls << " calls";
        }

        // A call fails as Changed when the file changed under it, or as OutsideFile when it was
        // opened while the file was short: its import section lay past the end.
        ImportList list;
        int changed = 0;
        for (int i = 0; i < 2000; ++i) {
            ImportListFailure failure = ImportListFailure(-1);
            if (GetImportList(path, list, 1, failure)) {
                ASSERT_TRUE(list.empty() || list == Entries);
                ASSERT_EQ(failure, ImportListFailure::None);
            } else {
                ASSERT_TRUE(list.empty());
                ASSERT_TRUE(failure == ImportListFailure::Changed || failure == ImportListFailure::OutsideFile)
                    << DescribeImportListFailure(failure);
                changed += failure == ImportListFailure::Changed;
            }
        }
        std::printf("%d of 2000 calls failed as Changed\n", changed);
        if (std::thread::hardware_concurrency() >= 2) {
            EXPECT_GT(changed, 0);
        }
    });
    caller.join();
    EXPECT_TRUE(shrinker.Running());
}

// The same image with every letter of its module and function names in the other case: the
// same layout and size, other entries.
PeImage OtherCase(const PeImage& image)
{
    PeImage other = image;
    const auto flip = [&other](std::uint32_t at) {
        for (; other.bytes.at(at) != 0; ++at) {
            unsigned char& byte = other.bytes[at];
            if ((byte >= 'a' && byte <= 'z') || (byte >= 'A' && byte <= 'Z')) byte ^= 0x20;
        }
    };
    for (std::size_t module = 0; module < image.layout.moduleNames.size(); ++module) {
        flip(image.layout.moduleNames[module]);
        for (std::uint32_t hintName : image.layout.hintNames[module])
            if (hintName != 0) flip(hintName + 2);
    }
    return other;
}

// A child process that changes the file from one of two images of the same size to the
// other and back, as fast as it can, until it is killed: shrunk to its first page and grown
// back by writing the other's import section, with a short pause after each change. Between
// its changes the file is one of the two, whole, and lists entries. (A rewrite in place, at
// the same size, shows only in the modification time, which a file system with coarse time
// stamps may leave as it was: the reader promises nothing there.)
class Alternator : public BusyChild {
public:
    Alternator(const std::string& path, const PeImage& first, const PeImage& second)
    {
        const std::size_t tailSize = first.bytes.size() - ImportSectionOffset;
        const unsigned char* const tails[2] = {first.bytes.data() + ImportSectionOffset,
                                               second.bytes.data() + ImportSectionOffset};
        child_ = fork();
        if (child_ == 0) {
            const int file = open(path.c_str(), O_WRONLY);
            if (file < 0) _exit(1);
            // The file holds `first`; each round writes the other one.
            for (unsigned round = 0;; ++round) {
                if (ftruncate(file, 4096) != 0) _exit(1);
                const unsigned char* const next = tails[(round + 1) % 2];
                if (pwrite(file, next, tailSize, off_t(ImportSectionOffset)) != ssize_t(tailSize)) _exit(1);
                // A moment in each whole state, so that calls fall between changes too.
                const timespec pause{0, 20000};
                nanosleep(&pause, nullptr);
            }
        }
    }
};

// The lister over one file that another process keeps changing between two images with
// entries: every block of it is a failure or one image's entries, whole. A walk that
// overlapped a change and passed would show as a block without entries (pages that vanished
// read as zeros, an empty table) but without a failure, or as a list of neither image.
TEST(FaultTruncation, ListerRacingAShrinkingProcess)
{
    const PeImage first = ImportsAtTheEnd();
    const PeImage second = OtherCase(first);
    ImportList secondEntries;
    ASSERT_TRUE(ReadImportDirectory(second.bytes.data(), second.bytes.size(), secondEntries, 1));
    ASSERT_EQ(secondEntries.size(), Entries.size());
    ASSERT_NE(secondEntries, Entries);
    // A regrown file holds zeros from its first page to the import section, as both images do.
    ASSERT_GT(first.bytes.size(), std::size_t(ImportSectionOffset));
    for (std::size_t at = 4096; at < ImportSectionOffset; ++at) ASSERT_EQ(first.bytes[at], 0) << at;

    const std::string raced = ScratchPath("raced-by-lister.dll");
    const std::string good = ScratchPath("good.dll");
    WriteBytes(raced, first.bytes);
    WriteBytes(good, BuildPe32({{"KERNEL32.dll", {ByName("Sleep")}}}).bytes);
    Alternator alternator(raced, first, second);
    ASSERT_TRUE(alternator.Running());

    const auto lines = [](const ImportList& entries) {
        std::string text;
        for (const std::string& entry : entries) text += entry + "\n";
        return text;
    };
    const std::string firstListed = lines(Entries);
    const std::string secondListed = lines(secondEntries);
    const std::string racedHeader = "Imports for " + raced + ":";
    const std::string goodBlock = "Imports for " + good + ":\nKERNEL32.dll: Sleep\n";
    const std::string failure = "GetImportList() failed";

    constexpr int Repeats = 1000;
    std::vector<std::string> paths(Repeats, raced);
    paths.push_back(good);
    int failed = 0;
    int listedFirst = 0;
    int listedSecond = 0;
    for (int run = 0; run < 5; ++run) {
        const ProcessResult result = RunProgram(zelvora, paths);
        ASSERT_EQ(result.status, 0) << "128 + 7 is death by SIGBUS";
        // Standard error: failures alone, counted.
        int failures = 0;
        std::istringstream err(result.err);
        for (std::string line; std::getline(err, line);) {
            ASSERT_EQ(line, failure);
            ++failures;
        }
        // Standard output: the raced file's blocks, then the good file's, in full.
        ASSERT_GE(result.out.size(), goodBlock.size());
        const std::size_t racedEnd = result.out.size() - goodBlock.size();
        ASSERT_EQ(result.out.substr(racedEnd), goodBlock);
        std::vector<std::string> bodies;  // the lines after each raced header
        std::istringstream out(result.out.substr(0, racedEnd));
        for (std::string line; std::getline(out, line);) {
            if (line == racedHeader) bodies.emplace_back();
            else if (bodies.empty()) FAIL() << "output before the first header: " << line;
            else bodies.back() += line + "\n";
        }
        ASSERT_EQ(bodies.size(), std::size_t(Repeats));
        int withoutEntries = 0;
        int mixed = 0;
        for (const std::string& body : bodies) {
            if (body.empty()) ++withoutEntries;
            else if (body == firstListed) ++listedFirst;
            else if (body == secondListed) ++listedSecond;
            else if (++mixed == 1) ADD_FAILURE() << "a walk that overlapped a change passed, listing:\n" << body;
        }
        EXPECT_EQ(mixed, 0) << "blocks that list neither image whole";
        // Every state between changes lists entries: a block without them is a failed call.
        EXPECT_EQ(withoutEntries, failures) << "walks that overlapped a change passed as empty tables";
        failed += failures;
    }
    std::printf("of %d raced calls: %d failed, %d listed the first image, %d the second\n", 5 * Repeats,
                failed, listedFirst, listedSecond);
    // On one processor the changer rarely runs in the middle of a call.
    if (std::thread::hardware_concurrency() >= 2) {
        EXPECT_GT(failed, 0) << "no call met the file in the middle of a change";
        EXPECT_GT(listedFirst, 0);
        EXPECT_GT(listedSecond, 0);
    }
    EXPECT_TRUE(alternator.Running());
}

}  // namespace
