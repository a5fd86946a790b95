// SIGBUS that no fault raised: sent with raise, kill, sigqueue or pthread_kill after the reader
// has installed its handler. Each must do what it would do without the reader -- the default
// ends the process by SIGBUS on the first signal, an ignored one stays ignored, an earlier
// handler gets it -- and the reader's own protection of later calls must stay. Each case runs
// in a fresh process (a death test that runs this program anew), where the reader has not
// run before. A case that passes ends its process with exit(), not _exit(), so that what the
// process ran is written out like any program's at its end (the coverage build's counts).
#include <gtest/gtest.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <functional>

#include <fcntl.h>
#include <pthread.h>
#include <sys/mman.h>
#include <unistd.h>

#include "import_list.h"
#include "import_walk.h"
#include "mapped_image.h"
#include "pe_builder.h"
#include "sigbus_left_to_the_program.h"
#include "test_support.h"

// The reader's inner parts, which this uses to shrink a file under a walk at a known moment.
using namespace zelvora::detail;

namespace {

constexpr int Survived = 0;
constexpr int Failed = 3;  // a step of the case went wrong

// Headers in the first page, the import section 1 MiB further on: a shrink to the first page
// takes the import section's pages away.
PeImage ImportsAtTheEnd()
{
    PeOptions options;
    options.sectionFileOffset = 0x100000;
    return BuildPe32({{"KERNEL32.dll", {ByName("ExitProcess"), ByOrdinal(7)}}}, options);
}

struct Sender {
    const char* name;
    std::function<void()> send;
};

const Sender Senders[] = {
    {"raise", [] { raise(SIGBUS); }},
    {"kill", [] { kill(getpid(), SIGBUS); }},
    {"sigqueue", [] { sigqueue(getpid(), SIGBUS, sigval{}); }},
    {"pthread_kill", [] { pthread_kill(pthread_self(), SIGBUS); }},
};

// A call that lists `good`, so that the reader's handler is in place.
void CallOnce(const std::string& good)
{
    ImportList list;
    if (!GetImportList(good, list, 1) || list.size() != 2) _exit(Failed);
}

// True when a walk over a view whose file is shrunk under it meets the fault, survives it and
// knows the view is lost: the reader's handler is still the one that takes its faults.
bool ShrunkUnderAWalkFailsSafely(const std::string& shrinking)
{
    WriteBytes(shrinking, ImportsAtTheEnd().bytes);
    MappedImage mapped;
    if (!OpenMappedImage(shrinking, mapped)) return false;
    const int file = open(shrinking.c_str(), O_WRONLY);
    if (file < 0 || ftruncate(file, 4096) != 0) return false;
    close(file);
    ImportList list;
    ReadImportDirectory(mapped.view, mapped.viewSize, list, 1);
    const bool lost = MappedImageLost(mapped);
    CloseMappedImage(mapped);
    return lost && list.empty();
}

std::string Good()
{
    const std::string path = ScratchPath("good-for-sent-signals.dll");
    WriteBytes(path, ImportsAtTheEnd().bytes);
    return path;
}

// The default action may also be set with SA_SIGINFO among the flags (a null sa_sigaction):
// still the default, and no handler to call.
void SendWithTheDefaultAction(const Sender& sender, bool withInfoFlag, const std::string& good)
{
    if (withInfoFlag) {
        struct sigaction byDefault {};
        sigemptyset(&byDefault.sa_mask);
        byDefault.sa_sigaction = nullptr;
        byDefault.sa_flags = SA_SIGINFO;
        if (sigaction(SIGBUS, &byDefault, nullptr) != 0) _exit(Failed);
    }
    CallOnce(good);
    sender.send();
    std::fprintf(stderr, "lived on after the first SIGBUS\n");
    _exit(Survived);
}

TEST(FaultSignal, ASentSignalWithTheDefaultActionEndsTheProcessAtOnce)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    const std::string good = Good();
    for (bool withInfoFlag : {false, true})
        for (const Sender& sender : Senders)
            EXPECT_EXIT(SendWithTheDefaultAction(sender, withInfoFlag, good), testing::KilledBySignal(SIGBUS), "")
                << sender.name << (withInfoFlag ? ", default set with SA_SIGINFO" : "");
}

// Ignoring may also be set with SA_SIGINFO among the flags: still ignored, no handler to call.
void SendWhileIgnored(const Sender& sender, bool withInfoFlag, const std::string& good,
                      const std::string& shrinking)
{
    struct sigaction ignore {};
    sigemptyset(&ignore.sa_mask);
    ignore.sa_handler = SIG_IGN;
    ignore.sa_flags = withInfoFlag ? SA_SIGINFO : 0;
    if (sigaction(SIGBUS, &ignore, nullptr) != 0) _exit(Failed);
    CallOnce(good);
    sender.send();
    sender.send();
    if (!ShrunkUnderAWalkFailsSafely(shrinking)) _exit(Failed);
    CallOnce(good);
    std::exit(Survived);
}

TEST(FaultSignal, AnIgnoredSignalStaysIgnoredAndTheReaderStillCatchesItsFaults)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    const std::string good = Good();
    const std::string shrinking = ScratchPath("shrunk-after-ignored-signals.dll");
    for (bool withInfoFlag : {false, true})
        for (const Sender& sender : Senders)
            EXPECT_EXIT(SendWhileIgnored(sender, withInfoFlag, good, shrinking), testing::ExitedWithCode(Survived), "")
                << sender.name << (withInfoFlag ? ", ignored with SA_SIGINFO" : "");
}

// A real fault outside every view, with SIGBUS ignored: the kernel does not let a fault be
// ignored, and neither does the reader.
void FaultWhileIgnored(const std::string& good, const std::string& foreign)
{
    if (signal(SIGBUS, SIG_IGN) == SIG_ERR) _exit(Failed);
    CallOnce(good);
    WriteBytes(foreign, std::vector<unsigned char>(8192, 1));
    const int file = open(foreign.c_str(), O_RDWR);
    if (file < 0) _exit(Failed);
    void* pages = mmap(nullptr, 8192, PROT_READ, MAP_SHARED, file, 0);
    if (pages == MAP_FAILED || ftruncate(file, 0) != 0) _exit(Failed);
    const volatile unsigned char* vanished = static_cast<const unsigned char*>(pages) + 4096;
    std::fprintf(stderr, "read %d from a vanished page\n", *vanished);
    _exit(Survived);
}

TEST(FaultSignal, AFaultWhileIgnoredEndsTheProcess)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(FaultWhileIgnored(Good(), ScratchPath("foreign-while-ignored.bin")), testing::KilledBySignal(SIGBUS),
                "");
}

volatile sig_atomic_t earlierCalls = 0;
volatile sig_atomic_t earlierSawSentSignal = 0;

void EarlierPlain(int)
{
    earlierCalls = earlierCalls + 1;
    earlierSawSentSignal = 1;
}

void EarlierInfo(int, siginfo_t* info, void*)
{
    earlierCalls = earlierCalls + 1;
    earlierSawSentSignal = info->si_code <= 0;
}

// The earlier handler gets each sent signal, and none of the reader's faults.
void SendToAnEarlierHandler(const Sender& sender, bool withInfo, const std::string& good, const std::string& shrinking)
{
    struct sigaction earlier {};
    sigemptyset(&earlier.sa_mask);
    if (withInfo) {
        earlier.sa_sigaction = EarlierInfo;
        earlier.sa_flags = SA_SIGINFO;
    } else {
        earlier.sa_handler = EarlierPlain;
    }
    if (sigaction(SIGBUS, &earlier, nullptr) != 0) _exit(Failed);
    CallOnce(good);
    sender.send();
    sender.send();
    if (earlierCalls != 2 || !earlierSawSentSignal) _exit(10 + earlierCalls);
    if (!ShrunkUnderAWalkFailsSafely(shrinking)) _exit(Failed);
    if (earlierCalls != 2) _exit(20 + earlierCalls);
    sender.send();
    if (earlierCalls != 3) _exit(30 + earlierCalls);
    std::exit(Survived);
}

TEST(FaultSignal, AnEarlierHandlerGetsTheSentSignalAndTheReaderItsFaults)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    const std::string good = Good();
    const std::string shrinking = ScratchPath("shrunk-after-earlier-handler.dll");
    for (bool withInfo : {false, true})
        for (const Sender& sender : Senders)
            EXPECT_EXIT(SendToAnEarlierHandler(sender, withInfo, good, shrinking), testing::ExitedWithCode(Survived),
                        "")
                << sender.name << (withInfo ? ", SA_SIGINFO handler" : ", plain handler");
}

// A real fault outside every view goes to an earlier handler as the kernel raised it: the
// same signal information, the address of the page that vanished among it. The handler mends
// the page with zeros and returns, so the read goes on. With a view of the reader's open and
// the foreign pages right below and above it, the faults are still not the reader's.
volatile sig_atomic_t foreignFaults = 0;
void* volatile foreignFaultAddress = nullptr;
volatile int foreignFaultCode = 0;
void* volatile foreignPage = nullptr;

void MendForeignPage()
{
    foreignFaults = foreignFaults + 1;
    mmap(foreignPage, 4096, PROT_READ, MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED, -1, 0);
}

void MendingPlain(int)
{
    MendForeignPage();
}

void MendingInfo(int, siginfo_t* info, void*)
{
    foreignFaultAddress = info->si_addr;
    foreignFaultCode = info->si_code;
    MendForeignPage();
}

constexpr std::size_t ForeignSize = 8192;

// A mapping of `file` at the first free place `step` bytes on from `from`, or further by
// steps: beside a view, below or above it.
void* MapBeside(int file, std::uintptr_t from, std::intptr_t step)
{
    for (std::intptr_t steps = 1; steps <= 16384; ++steps) {
        void* wanted = reinterpret_cast<void*>(from + step * steps);
        void* pages = mmap(wanted, ForeignSize, PROT_READ, MAP_SHARED | MAP_FIXED_NOREPLACE, file, 0);
        if (pages == wanted) return pages;
        if (pages != MAP_FAILED) munmap(pages, ForeignSize);  // a kernel that took it as a hint
    }
    return MAP_FAILED;
}

void FaultToAnEarlierHandler(bool withInfo, bool viewOpen, const std::string& good, const std::string& foreign)
{
    struct sigaction earlier {};
    sigemptyset(&earlier.sa_mask);
    if (withInfo) {
        earlier.sa_sigaction = MendingInfo;
        earlier.sa_flags = SA_SIGINFO;
    } else {
        earlier.sa_handler = MendingPlain;
    }
    if (sigaction(SIGBUS, &earlier, nullptr) != 0) _exit(Failed);
    CallOnce(good);
    MappedImage mapped;
    if (viewOpen && !OpenMappedImage(good, mapped)) _exit(Failed);
    WriteBytes(foreign, std::vector<unsigned char>(ForeignSize, 1));
    const int file = open(foreign.c_str(), O_RDWR);
    if (file < 0) _exit(Failed);
    void* below = mmap(nullptr, ForeignSize, PROT_READ, MAP_SHARED, file, 0);
    void* above = mmap(nullptr, ForeignSize, PROT_READ, MAP_SHARED, file, 0);
    if (viewOpen) {
        munmap(below, ForeignSize);
        munmap(above, ForeignSize);
        const auto start = reinterpret_cast<std::uintptr_t>(mapped.view);
        const std::uintptr_t end = (start + mapped.viewSize + 4095) & ~std::uintptr_t(4095);
        below = MapBeside(file, start, -std::intptr_t(ForeignSize));
        above = MapBeside(file, end - ForeignSize, ForeignSize);
    }
    if (below == MAP_FAILED || above == MAP_FAILED || ftruncate(file, 0) != 0) _exit(Failed);
    sig_atomic_t faults = 0;
    for (void* pages : {below, above}) {
        foreignPage = static_cast<unsigned char*>(pages) + 4096;
        const volatile unsigned char* vanished = static_cast<const unsigned char*>(foreignPage) + 16;
        if (*vanished != 0 || foreignFaults != ++faults) _exit(10 + foreignFaults);
        if (withInfo && (foreignFaultAddress != vanished || foreignFaultCode != BUS_ADRERR)) _exit(20);
    }
    if (viewOpen && MappedImageLost(mapped)) _exit(21);
    std::exit(Survived);
}

TEST(FaultSignal, AFaultOutsideEveryViewReachesAnEarlierHandlerAsRaised)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    const std::string good = Good();
    const std::string foreign = ScratchPath("foreign-for-earlier-handler.bin");
    for (bool viewOpen : {false, true})
        for (bool withInfo : {false, true})
            EXPECT_EXIT(FaultToAnEarlierHandler(withInfo, viewOpen, good, foreign), testing::ExitedWithCode(Survived),
                        "")
                << (withInfo ? "SA_SIGINFO handler" : "plain handler") << (viewOpen ? ", a view open" : "");
}

}  // namespace
