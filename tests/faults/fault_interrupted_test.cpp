// Calls while a timer's signal keeps interrupting them, its handler installed without
// SA_RESTART (as Python installs its own, and profilers that use setitimer do), on a slow
// file system that answers an interrupted request with EINTR, as network file systems do:
// every system call of the reader that the signal interrupts (open, fstat, pread) is made
// again, and each call lists the file in full.
#include <gtest/gtest.h>

#include <atomic>
#include <csignal>
#include <string>

#include <sys/time.h>

#include "failing_page_file_system.h"
#include "import_list.h"
#include "pe_builder.h"
#include "test_support.h"

namespace {

std::atomic<int> signalsCaught{0};

// Headers in the first page, the import section 1 MiB further on: a call makes a lookup, an
// open, two stats and two reads, and a close.
PeImage ImportsAtTheEnd()
{
    PeOptions options;
    options.sectionFileOffset = 0x100000;
    return BuildPe32({{"KERNEL32.dll", {ByName("ExitProcess"), ByOrdinal(7)}}, {"USER32.dll", {ByName("MessageBoxA")}}},
                     options);
}

// A handler of SIGALRM without SA_RESTART and a timer that fires every `period`
// microseconds, for as long as it lives.
class InterruptingTimer {
public:
    explicit InterruptingTimer(long period)
    {
        struct sigaction action {};
        action.sa_handler = [](int) { ++signalsCaught; };
        sigemptyset(&action.sa_mask);
        action.sa_flags = 0;  // no SA_RESTART: an interrupted system call fails with EINTR
        sigaction(SIGALRM, &action, &previous_);
        const itimerval every{{0, period}, {0, period}};
        setitimer(ITIMER_REAL, &every, nullptr);
    }
    ~InterruptingTimer()
    {
        const itimerval off{};
        setitimer(ITIMER_REAL, &off, nullptr);
        sigaction(SIGALRM, &previous_, nullptr);
    }
    InterruptingTimer(const InterruptingTimer&) = delete;
    InterruptingTimer& operator=(const InterruptingTimer&) = delete;

private:
    struct sigaction previous_ {};
};

TEST(FaultInterrupted, CallsInterruptedByASignalListInFull)
{
    const PeImage image = ImportsAtTheEnd();
    FailingPageFileSystem files(image.bytes, FailingPageFileSystem::NoFailingPage);
    if (!files.Mounted()) GTEST_SKIP() << "no FUSE file system can be mounted here: " << files.Error();
    const std::string path = files.FilePath();
    ImportList expected;
    ASSERT_TRUE(GetImportList(path, expected, 1));
    ASSERT_EQ(expected.size(), 3u);

    // Each request waits 300 us, a signal comes every millisecond: about one request in three
    // is interrupted, and most calls meet at least one.
    files.AnswerSlowly(300);
    int calls = 0;
    int failed = 0;
    std::string firstFailure;
    {
        InterruptingTimer timer(1000);
        WaitFor("20 calls, and 20 requests of theirs answered with EINTR", [&] {
            ImportList list;
            ImportListFailure failure = ImportListFailure::None;
            int openError = 0;
            ++calls;
            if (!GetImportList(path, list, 1, failure, openError) || list != expected) {
                if (failed++ == 0)
                    firstFailure = std::string(DescribeImportListFailure(failure)) + " (open's error " +
                                   std::to_string(openError) + ") at call " + std::to_string(calls);
            }
            return failed > 0 || (calls >= 20 && files.InterruptedAnswers() >= 20);
        });
    }
    files.AnswerSlowly(0);
    EXPECT_EQ(failed, 0) << failed << " of " << calls << " calls failed; the first: " << firstFailure;
    EXPECT_GE(files.InterruptedAnswers(), 20u) << "the signals interrupted too few requests to tell";
    std::printf("%d calls, %d signals, %llu requests answered with EINTR\n", calls, signalsCaught.load(),
                static_cast<unsigned long long>(files.InterruptedAnswers()));
}

}  // namespace
