// A mapped image shrunk by someone else while it is read: the pages past the new end are
// gone, and touching them raises SIGBUS. The reader must turn that into a failed call, and
// the process, and every later call, must go on.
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
#include <poll.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include "failing_page_file_system.h"
#include "import_list.h"
#include "import_walk.h"
#include "mapped_image.h"
#include "pe_builder.h"
#include "sigbus_left_to_the_program.h"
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

// Shrunk after the open: to nothing, to the first page (headers kept), to the page that
// starts the import section (its one page gone), and into that page (no page is gone, but
// the bytes past the new end read as zeros: an empty table that would pass for a result).
TEST(FaultTruncation, ShrunkWhileMappedFailsTheCallOnly)
{
    const PeImage image = ImportsAtTheEnd();
    const std::string path = ScratchPath("shrinking.dll");
    for (off_t size : {off_t(0), off_t(4096), off_t(ImportSectionOffset), off_t(ImportSectionOffset + 8)}) {
        WriteBytes(path, image.bytes);
        MappedImage mapped;
        ASSERT_TRUE(OpenMappedImage(path, mapped));
        ASSERT_EQ(mapped.viewSize, image.bytes.size());
        Shrink(path, size);
        ImportList list;
        ReadImportDirectory(mapped.view, mapped.viewSize, list, 1);  // must not die
        EXPECT_TRUE(MappedImageLost(mapped)) << "shrunk to " << size;
        CloseMappedImage(mapped);

        // The next call starts afresh: the good image reads in full.
        WriteBytes(path, image.bytes);
        EXPECT_TRUE(GetImportList(path, list, 1));
        EXPECT_EQ(list, Entries);
    }
}

// Changed after the open and changed back to the same size: shrunk and regrown (the import
// table now reads as zeros, an empty table), or one byte of a name written in place.
TEST(FaultTruncation, ChangedWhileMappedFailsTheCallEvenAtTheSameSize)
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
    };
    for (const auto& [description, change] : changes) {
        WriteBytes(path, image.bytes);
        MappedImage mapped;
        ASSERT_TRUE(OpenMappedImage(path, mapped));
        // Past the coarsest clock tick of file times, so that the change gets a time of its own.
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        change();
        ImportList list;
        ReadImportDirectory(mapped.view, mapped.viewSize, list, 1);
        EXPECT_TRUE(MappedImageLost(mapped)) << description;
        CloseMappedImage(mapped);
    }
}

// A page that cannot be read while the file stays as it was: the page of the import section
// raises SIGBUS, and its zeros read as an empty table that would pass for a result. Neither
// size nor change time tells; only the fault does.
TEST(FaultTruncation, UnreadablePageOfAnUnchangedFileFailsTheCall)
{
    const PeImage image = ImportsAtTheEnd();
    FailingPageFileSystem files(image.bytes, ImportSectionOffset);
    if (!files.Mounted()) GTEST_SKIP() << "no FUSE file system can be mounted here: " << files.Error();
    const std::string path = files.FilePath();

    MappedImage mapped;
    ASSERT_TRUE(OpenMappedImage(path, mapped));
    ImportList list;
    EXPECT_TRUE(ReadImportDirectory(mapped.view, mapped.viewSize, list, 1)) << "the walk met no zeros";
    EXPECT_TRUE(list.empty());
    EXPECT_TRUE(MappedImageLost(mapped));
    CloseMappedImage(mapped);

    list = {"stale"};
    EXPECT_FALSE(GetImportList(path, list, 1));
    EXPECT_TRUE(list.empty());
    // The walk itself passed (an empty table of zeros); the lost page voids it.
    ImportListFailure failure = ImportListFailure::None;
    EXPECT_FALSE(GetImportList(path, list, 1, failure));
    EXPECT_EQ(failure, ImportListFailure::Changed) << DescribeImportListFailure(failure);

    // Served whole, the same file is listed in full.
    files.StopFailing();
    EXPECT_TRUE(GetImportList(path, list, 1));
    EXPECT_EQ(list, Entries);
}

TEST(FaultTruncation, UntouchedViewIsNotLost)
{
    const std::string path = ScratchPath("steady.dll");
    WriteBytes(path, ImportsAtTheEnd().bytes);
    MappedImage mapped;
    ASSERT_TRUE(OpenMappedImage(path, mapped));
    ImportList list;
    EXPECT_TRUE(ReadImportDirectory(mapped.view, mapped.viewSize, list, 1));
    EXPECT_FALSE(MappedImageLost(mapped));
    CloseMappedImage(mapped);
    EXPECT_EQ(list, Entries);
}

// The reader's SIGBUS handler stays for the process once a file has been opened; a fault that
// is not the reader's (a page of another mapping gone) must still reach the handler that
// was there before, or end the process when there was none. Each case runs in a fresh
// process (a death test that runs this program anew), where the reader has not run before.
constexpr int EarlierHandlerStatus = 42;

// Two mappings of a file shrunk to nothing, read in this order; an earlier handler that mends
// puts a page of zeros over the next of them and returns, as a program with its own use of
// SIGBUS may, and expects to be called again at the next such fault.
constexpr std::size_t ForeignMappingSize = 8192;
void* foreignMappings[2] = {};
bool earlierHandlerMends = false;
volatile sig_atomic_t mendedMappings = 0;

void EarlierHandler()
{
    if (!earlierHandlerMends || mendedMappings == 2) _exit(EarlierHandlerStatus);
    mmap(foreignMappings[mendedMappings], ForeignMappingSize, PROT_READ, MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED,
         -1, 0);
    mendedMappings = mendedMappings + 1;
}

void EarlierPlainHandler(int)
{
    EarlierHandler();
}

void EarlierInfoHandler(int, siginfo_t*, void*)
{
    EarlierHandler();
}

struct ForeignFaultCase {
    const char* description;
    int earlierHandler;  // 0: none, 1: plain, 2: with SA_SIGINFO
    bool viewOpen;       // a reader's view is open when the fault comes
    bool mends = false;  // the earlier handler mends the page and returns
};

// Installs the case's earlier handler, lets the reader read a file (so that its handler is
// in place), then reads a page of each of two other mappings whose file has been shrunk to
// nothing. Ends with EarlierHandlerStatus once the earlier handler has mended both.
void FaultOutsideTheView(const ForeignFaultCase& c, const std::string& good, const std::string& foreign)
{
    struct sigaction earlier {};
    sigemptyset(&earlier.sa_mask);
    if (c.earlierHandler == 1) earlier.sa_handler = EarlierPlainHandler;
    if (c.earlierHandler == 2) {
        earlier.sa_sigaction = EarlierInfoHandler;
        earlier.sa_flags = SA_SIGINFO;
    }
    earlierHandlerMends = c.mends;
    if (c.earlierHandler != 0 && sigaction(SIGBUS, &earlier, nullptr) != 0) _exit(1);
    ImportList list;
    if (!GetImportList(good, list, 1)) _exit(1);
    MappedImage mapped;
    if (c.viewOpen && !OpenMappedImage(good, mapped)) _exit(1);

    WriteBytes(foreign, std::vector<unsigned char>(ForeignMappingSize, 1));
    const int file = open(foreign.c_str(), O_RDWR);
    if (file < 0) _exit(1);
    for (void*& pages : foreignMappings) {
        pages = mmap(nullptr, ForeignMappingSize, PROT_READ, MAP_SHARED, file, 0);
        if (pages == MAP_FAILED) _exit(1);
    }
    if (ftruncate(file, 0) != 0) _exit(1);
    for (void* pages : foreignMappings) {
        const volatile unsigned char* vanished = static_cast<const unsigned char*>(pages) + 4096;
        if (*vanished != 0 || mendedMappings == 0) {
            std::fprintf(stderr, "the fault was swallowed\n");
            _exit(0);
        }
    }
    _exit(mendedMappings == 2 ? EarlierHandlerStatus : 0);
}

TEST(FaultTruncation, AFaultOutsideTheViewIsNotTheReaders)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    const std::string good = ScratchPath("good-for-signals.dll");
    WriteBytes(good, ImportsAtTheEnd().bytes);
    const std::string foreign = ScratchPath("foreign-mapping.bin");
    const ForeignFaultCase cases[] = {
        {"no earlier handler", 0, false},
        {"no earlier handler, a view open", 0, true},
        {"an earlier plain handler", 1, false},
        {"an earlier SA_SIGINFO handler", 2, false},
        {"an earlier SA_SIGINFO handler, a view open", 2, true},
        // Still called at the second fault: the reader's handler stays.
        {"an earlier plain handler that mends the page and returns", 1, false, true},
        {"an earlier SA_SIGINFO handler that mends the page and returns, a view open", 2, true, true},
    };
    for (const ForeignFaultCase& c : cases) {
        if (c.earlierHandler != 0)
            EXPECT_EXIT(FaultOutsideTheView(c, good, foreign), testing::ExitedWithCode(EarlierHandlerStatus), "")
                << c.description;
        else
            EXPECT_EXIT(FaultOutsideTheView(c, good, foreign), testing::KilledBySignal(SIGBUS), "") << c.description;
    }
}

// A SIGBUS handler that the program installs after the reader's first call takes the signal
// for the whole process. One that hands what is not its own to the action it replaced keeps
// the reader's calls safe: a file shrunk under a call fails that call, and the process goes
// on. One that keeps every fault to itself gets the reader's faults too. Each case in a fresh
// process, where the reader has not run before.
constexpr int LaterHandlerAloneStatus = 43;
struct sigaction replacedAction;
volatile sig_atomic_t laterHandlerCalls = 0;

void LaterHandlerHandingOn(int signalNumber, siginfo_t* info, void* context)
{
    laterHandlerCalls = laterHandlerCalls + 1;
    replacedAction.sa_sigaction(signalNumber, info, context);
}

void LaterHandlerAlone(int, siginfo_t*, void*)
{
    _exit(LaterHandlerAloneStatus);
}

// Ends with 0 when the shrink under the call was caught and the call's walk is void.
void ShrinkUnderACallAfterALaterHandler(bool handsOn, const std::string& good, const std::string& shrinking)
{
    ImportList list;
    if (!GetImportList(good, list, 1)) _exit(1);
    struct sigaction later {};
    sigemptyset(&later.sa_mask);
    later.sa_flags = SA_SIGINFO;
    later.sa_sigaction = handsOn ? LaterHandlerHandingOn : LaterHandlerAlone;
    if (sigaction(SIGBUS, &later, &replacedAction) != 0 || !(replacedAction.sa_flags & SA_SIGINFO)) _exit(1);

    WriteBytes(shrinking, ImportsAtTheEnd().bytes);
    MappedImage mapped;
    if (!OpenMappedImage(shrinking, mapped)) _exit(1);
    const int file = open(shrinking.c_str(), O_WRONLY);
    if (file < 0 || ftruncate(file, 4096) != 0) _exit(1);
    ReadImportDirectory(mapped.view, mapped.viewSize, list, 1);
    const bool lost = MappedImageLost(mapped);
    CloseMappedImage(mapped);
    _exit(lost && laterHandlerCalls > 0 ? 0 : 2);
}

TEST(FaultTruncation, AHandlerInstalledLaterDecidesWhereFaultsGo)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    const std::string good = ScratchPath("good-before-later-handler.dll");
    WriteBytes(good, ImportsAtTheEnd().bytes);
    const std::string shrinking = ScratchPath("shrunk-after-later-handler.dll");
    EXPECT_EXIT(ShrinkUnderACallAfterALaterHandler(true, good, shrinking), testing::ExitedWithCode(0), "")
        << "a later handler that hands on the reader's faults";
    EXPECT_EXIT(ShrinkUnderACallAfterALaterHandler(false, good, shrinking),
                testing::ExitedWithCode(LaterHandlerAloneStatus), "")
        << "a later handler that keeps every fault";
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

TEST(FaultTruncation, ReaderRacingAShrinkingProcess)
{
    const PeImage image = ImportsAtTheEnd();
    const std::string path = ScratchPath("raced.dll");
    WriteBytes(path, image.bytes);
    Shrinker shrinker(path, off_t(image.bytes.size()));
    ASSERT_TRUE(shrinker.Running());

    // Until a walk has met a vanished page (bounded in time): every call either fails or
    // lists the empty table that the regrown file holds.
    int lost = 0;
    int calls = 0;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while ((lost < 20 || calls < 2000) && std::chrono::steady_clock::now() < deadline) {
        MappedImage mapped;
        ++calls;
        if (!OpenMappedImage(path, mapped)) continue;
        ImportList list;
        ReadImportDirectory(mapped.view, mapped.viewSize, list, 1);
        const bool walkLost = MappedImageLost(mapped);
        CloseMappedImage(mapped);
        if (walkLost) {
            ++lost;  // what the walk read is void: GetImportList fails such a call
            continue;
        }
        ASSERT_TRUE(list.empty() || list == Entries) << "a walk that overlapped a change passed";
    }
    std::printf("%d of %d walks met a vanished page\n", lost, calls);
    // On one processor the shrinker rarely runs between a call's size check and its walk.
    if (std::thread::hardware_concurrency() >= 2) {
        EXPECT_GT(lost, 0) << "no walk met a vanished page in " << calls << " calls";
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
// back by writing the other's import section, or the other's import section written in
// place, with a short pause after each change. Between its changes the file is one of the
// two, whole, and lists entries.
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
            // The file holds `first`; each round writes the other one, by its two ways in turn.
            for (unsigned round = 0;; ++round) {
                if (round % 4 < 2 && ftruncate(file, 4096) != 0) _exit(1);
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
