// The reader leaves SIGBUS to the program. For each way a program may have set SIGBUS up
// before it calls the reader, the program behaves the same with and without calls of the
// reader before it: the action that sigaction reports and the thread's signal mask are as
// they were, and a fault or a sent SIGBUS does what the program's own set-up makes it do.
// Each case runs in a fresh process (a death test that runs this program anew), once with
// the reader's calls and once without. The calls include one whose file shrinks under it,
// the case in which a reader that mapped the file would meet a fault of its own.
#include <gtest/gtest.h>

#include <atomic>
#include <csetjmp>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <thread>

#include <fcntl.h>
#include <pthread.h>
#include <sys/mman.h>
#include <sys/syscall.h>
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
constexpr int StepFailed = 3;     // a step of the case itself went wrong
constexpr int ActionChanged = 4;  // the reader's calls changed the SIGBUS action or the mask
constexpr int HandlerLooped = 5;  // a handler was called again and again for one fault

// Written from signal handlers: write(2) is safe there, stdio is not.
void Say(const char* text)
{
    const ssize_t ignored = write(STDERR_FILENO, text, std::strlen(text));
    (void)ignored;
}

// Headers in the first page, the import section 1 MiB further on: a shrink to the first page
// takes the import section away.
PeImage ImportsAtTheEnd()
{
    PeOptions options;
    options.sectionFileOffset = 0x100000;
    return BuildPe32({{"KERNEL32.dll", {ByName("ExitProcess"), ByOrdinal(7)}}}, options);
}

struct Files {
    std::string good;
    std::string shrinking;
};

// What "with the reader" means: a few calls that list, one that fails, one in memory, and a
// walk whose file is shrunk under it (it must fail with Changed, not fault).
void CallTheReader(const Files& files)
{
    ImportList list;
    for (int call = 0; call < 3; ++call)
        if (!GetImportList(files.good, list, 1) || list.size() != 2) _exit(StepFailed);
    if (GetImportList(files.good + ".missing", list, 1)) _exit(StepFailed);
    const PeImage image = ImportsAtTheEnd();
    if (!GetImportListFromMemory(image.bytes.data(), image.bytes.size(), list, 1)) _exit(StepFailed);
    WriteBytes(files.shrinking, image.bytes);
    MappedImage opened;
    if (!OpenMappedImage(files.shrinking, opened)) _exit(StepFailed);
    if (truncate(files.shrinking.c_str(), 4096) != 0) _exit(StepFailed);
    const ImportListFailure failure = WalkImportDirectory(MappedImageReader(opened), list, 1, ImportTextBudget(opened.size));
    CloseMappedImage(opened);
    if (failure != ImportListFailure::Changed) _exit(StepFailed);
}

// A page whose file has been cut away under its mapping: reading it raises SIGBUS.
volatile unsigned char* VanishedPage()
{
    static int made = 0;
    const std::string path = ScratchPath("vanishing-" + std::to_string(made++) + ".bin");
    WriteBytes(path, std::vector<unsigned char>(8192, 1));
    const int file = open(path.c_str(), O_RDWR);
    if (file < 0) _exit(StepFailed);
    void* pages = mmap(nullptr, 8192, PROT_READ, MAP_SHARED, file, 0);
    if (pages == MAP_FAILED || ftruncate(file, 0) != 0) _exit(StepFailed);
    close(file);
    return static_cast<unsigned char*>(pages) + 4096;
}

// Puts a page of zeros where the fault was, so that the access goes on when the handler returns.
volatile unsigned char* faultingPage = nullptr;
void MendFaultingPage()
{
    mmap(const_cast<unsigned char*>(faultingPage), 4096, PROT_READ, MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED, -1, 0);
}

unsigned char Touch(volatile unsigned char* page)
{
    faultingPage = page;
    return *page;
}

volatile sig_atomic_t handlerCalls = 0;

void Install(void (*handler)(int), int flags, const sigset_t* mask = nullptr)
{
    struct sigaction action {};
    action.sa_handler = handler;
    action.sa_flags = flags;
    if (mask != nullptr) action.sa_mask = *mask;
    else sigemptyset(&action.sa_mask);
    if (sigaction(SIGBUS, &action, nullptr) != 0) _exit(StepFailed);
}

// SA_RESETHAND: the handler runs once; the retried access meets the default action.
void CountOnce(int)
{
    if (++handlerCalls > 1) _exit(HandlerLooped);
    Say("handled once\n");
}

void ResetHand()
{
    Install(CountOnce, SA_RESETHAND);
}

void FaultOnce()
{
    Touch(VanishedPage());
    Say("lived on after the fault\n");
    std::exit(Survived);
}

// SA_NODEFER and longjmp: a memory probe that may fault again after it has jumped out.
std::jmp_buf probe;
void JumpOut(int)
{
    if (++handlerCalls > 2) _exit(HandlerLooped);
    std::longjmp(probe, 1);
}

void NoDeferWithLongjmp()
{
    Install(JumpOut, SA_NODEFER);
}

void ProbeTwice()
{
    volatile int probed = 0;
    for (volatile int attempt = 0; attempt < 2; attempt = attempt + 1) {
        volatile unsigned char* page = VanishedPage();
        if (setjmp(probe) == 0) Touch(page);
        else probed = probed + 1;
    }
    if (probed == 2) Say("probed two pages\n");
    std::exit(Survived);
}

// A mask: SIGUSR1 is blocked while the handler runs.
void ReportMask(int)
{
    sigset_t now;
    pthread_sigmask(SIG_BLOCK, nullptr, &now);
    if (sigismember(&now, SIGUSR1) == 1) Say("SIGUSR1 blocked in the handler\n");
    MendFaultingPage();
}

void WithAMask()
{
    sigset_t mask;
    sigemptyset(&mask);
    sigaddset(&mask, SIGUSR1);
    Install(ReportMask, 0, &mask);
}

// SA_ONSTACK: the handler runs on the alternate stack.
alignas(16) unsigned char alternateStack[64 * 1024];
void ReportStack(int)
{
    const unsigned char here = 0;
    if (&here >= alternateStack && &here < alternateStack + sizeof alternateStack)
        Say("on the alternate stack\n");
    MendFaultingPage();
}

void OnStack()
{
    stack_t stack{};
    stack.ss_sp = alternateStack;
    stack.ss_size = sizeof alternateStack;
    if (sigaltstack(&stack, nullptr) != 0) _exit(StepFailed);
    Install(ReportStack, SA_ONSTACK);
}

// SA_RESTART: a read that blocks goes on after the handler. Counted where another thread
// waits for the count.
std::atomic<int> sentHandled{0};
void Count(int)
{
    sentHandled += 1;
}

void Restart()
{
    Install(Count, SA_RESTART);
}

// True once the thread `thread` sleeps in read(2).
bool BlockedInRead(pid_t thread)
{
    std::ifstream syscall("/proc/self/task/" + std::to_string(thread) + "/syscall");
    long number = -1;
    return syscall >> number && number == SYS_read;
}

// The main thread blocks in a read of a pipe; another thread sends it SIGBUS there and,
// once it has been handled (or, ignored, at once), writes a byte.
void SendDuringABlockingRead(bool handled)
{
    int pipeEnds[2];
    if (pipe(pipeEnds) != 0) _exit(StepFailed);
    const pthread_t reader = pthread_self();
    const pid_t readerId = pid_t(syscall(SYS_gettid));
    std::thread sender([&] {
        while (!BlockedInRead(readerId)) sched_yield();
        pthread_kill(reader, SIGBUS);
        while (handled && sentHandled == 0) sched_yield();
        const ssize_t written = write(pipeEnds[1], "x", 1);
        (void)written;
    });
    char byte = 0;
    const ssize_t got = read(pipeEnds[0], &byte, 1);
    const int error = errno;
    sender.join();
    if (got == 1) Say("read the byte after the signal\n");
    else if (got < 0 && error == EINTR) Say("the read was interrupted\n");
    std::exit(Survived);
}

void SendDuringAHandledRead()
{
    SendDuringABlockingRead(true);
}

void SendDuringAnIgnoredRead()
{
    SendDuringABlockingRead(false);
}

void Ignore()
{
    if (signal(SIGBUS, SIG_IGN) == SIG_ERR) _exit(StepFailed);
}

// An ignored signal stays ignored across exec: the shell's kill of itself does nothing.
void ExecAShellThatSendsItself()
{
    if (dup2(STDERR_FILENO, STDOUT_FILENO) < 0) _exit(StepFailed);
    execl("/bin/sh", "sh", "-c", "kill -BUS $$; echo the shell lived on", static_cast<char*>(nullptr));
    _exit(StepFailed);
}

void SendTwice()
{
    raise(SIGBUS);
    kill(getpid(), SIGBUS);
    Say("lived on after two signals\n");
    std::exit(Survived);
}

// SIGBUS blocked in the calling thread: a sent signal waits, pending, while it stays blocked.
void Block()
{
    sigset_t bus;
    sigemptyset(&bus);
    sigaddset(&bus, SIGBUS);
    if (pthread_sigmask(SIG_BLOCK, &bus, nullptr) != 0) _exit(StepFailed);
}

void SendWhileBlocked()
{
    kill(getpid(), SIGBUS);
    sigset_t pending;
    sigpending(&pending);
    if (sigismember(&pending, SIGBUS) == 1) Say("pending while blocked\n");
    std::exit(Survived);
}

void DefaultAction()
{
    Install(SIG_DFL, 0);
}

// A handler with SA_SIGINFO sees the fault as the kernel raised it.
void ReportInfo(int, siginfo_t* info, void*)
{
    if (++handlerCalls > 1) _exit(HandlerLooped);
    if (info->si_code == BUS_ADRERR && info->si_addr == faultingPage) Say("the fault at its own address\n");
    MendFaultingPage();
}

void WithInfo()
{
    struct sigaction action {};
    action.sa_sigaction = ReportInfo;
    action.sa_flags = SA_SIGINFO;
    sigemptyset(&action.sa_mask);
    if (sigaction(SIGBUS, &action, nullptr) != 0) _exit(StepFailed);
}

// The handler saved and put back with signal(), as programs written for plain C do; a
// later call of the reader whose file shrinks still fails with Changed.
void Plain(int)
{
    if (++handlerCalls > 1) _exit(HandlerLooped);
    Say("the plain handler\n");
    MendFaultingPage();
}

void PlainBySignal()
{
    if (signal(SIGBUS, Plain) == SIG_ERR) _exit(StepFailed);
}

Files filesForCases;
void SaveRestoreThenShrinkUnderACall()
{
    const auto saved = signal(SIGBUS, SIG_IGN);
    if (saved == SIG_ERR || signal(SIGBUS, saved) == SIG_ERR) _exit(StepFailed);
    CallTheReader(filesForCases);
    Touch(VanishedPage());
    Say("lived on after the fault\n");
    std::exit(Survived);
}

struct ActionCase {
    const char* name;
    void (*install)();
    void (*exercise)();  // ends the process
    std::function<bool(int)> ends;
    const char* says;    // on standard error, a regular expression
};

#if defined(__SANITIZE_THREAD__)
constexpr bool ThreadSanitizer = true;
#else
constexpr bool ThreadSanitizer = false;
#endif

bool SameAction(const struct sigaction& a, const struct sigaction& b)
{
    if (a.sa_handler != b.sa_handler || a.sa_flags != b.sa_flags) return false;
    for (int number = 1; number < NSIG; ++number)
        if (sigismember(&a.sa_mask, number) != sigismember(&b.sa_mask, number)) return false;
    return true;
}

bool SameMask(const sigset_t& a, const sigset_t& b)
{
    for (int number = 1; number < NSIG; ++number)
        if (sigismember(&a, number) != sigismember(&b, number)) return false;
    return true;
}

void RunCase(const ActionCase& c, bool withTheReader)
{
    c.install();
    struct sigaction before {};
    sigset_t maskBefore;
    sigaction(SIGBUS, nullptr, &before);
    pthread_sigmask(SIG_BLOCK, nullptr, &maskBefore);
    if (withTheReader) {
        CallTheReader(filesForCases);
        struct sigaction after {};
        sigset_t maskAfter;
        sigaction(SIGBUS, nullptr, &after);
        pthread_sigmask(SIG_BLOCK, nullptr, &maskAfter);
        if (!SameAction(before, after) || !SameMask(maskBefore, maskAfter)) _exit(ActionChanged);
    }
    c.exercise();
    _exit(StepFailed);  // every exercise ends the process itself
}

// Each case runs in a child of its own, once without and once after calls of the reader.
void ExpectTheSameWithAndWithoutTheReader(const ActionCase& c)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    filesForCases.good = ScratchPath("good-for-signals.dll");
    filesForCases.shrinking = ScratchPath("shrinking-for-signals.dll");
    WriteBytes(filesForCases.good, ImportsAtTheEnd().bytes);
    for (bool withTheReader : {false, true})
        EXPECT_EXIT(RunCase(c, withTheReader), c.ends, c.says)
            << c.name << (withTheReader ? ", after calls of the reader" : ", without the reader");
}

TEST(FaultSignal, EarlierSigbusActionsBehaveAsWithoutTheReader)
{
    const auto killedByBus = testing::KilledBySignal(SIGBUS);
    const auto survived = testing::ExitedWithCode(Survived);
    const ActionCase cases[] = {
        {"SA_RESETHAND, a fault", ResetHand, FaultOnce, killedByBus, "handled once\n$"},
        {"a mask, a fault", WithAMask, FaultOnce, survived, "SIGUSR1 blocked in the handler\nlived on"},
        {"SA_ONSTACK, a fault", OnStack, FaultOnce, survived, "on the alternate stack\nlived on"},
        {"SA_RESTART, sent during a blocking read", Restart, SendDuringAHandledRead, survived,
         "read the byte after the signal"},
        {"ignored, sent during a blocking read", Ignore, SendDuringAnIgnoredRead, survived,
         "read the byte after the signal"},
        {"ignored, then exec", Ignore, ExecAShellThatSendsItself, testing::ExitedWithCode(0), "the shell lived on"},
        {"ignored, sent twice", Ignore, SendTwice, survived, "lived on after two signals"},
        {"blocked in the calling thread, sent", Block, SendWhileBlocked, survived, "pending while blocked"},
        {"the default action, a fault", DefaultAction, FaultOnce, killedByBus, "^$"},
        {"the default action, sent", DefaultAction, SendTwice, killedByBus, "^$"},
        {"SA_SIGINFO, a fault", WithInfo, FaultOnce, survived, "the fault at its own address\nlived on"},
        {"signal(), saved and restored, then a shrink under a call and a fault", PlainBySignal,
         SaveRestoreThenShrinkUnderACall, survived, "the plain handler\nlived on"},
    };
    for (const ActionCase& c : cases) ExpectTheSameWithAndWithoutTheReader(c);
}

TEST(FaultSignal, NoDeferHandlerThatLongjmpsOutOfTwoFaultsBehavesAsWithoutTheReader)
{
    if (ThreadSanitizer)
        GTEST_SKIP() << "ThreadSanitizer calls a program's SIGBUS handler with SIGBUS blocked, whatever "
                        "SA_NODEFER says, so a second fault from inside it ends the process in either case";
    ExpectTheSameWithAndWithoutTheReader({"SA_NODEFER, longjmp out of two faults", NoDeferWithLongjmp, ProbeTwice,
                                          testing::ExitedWithCode(Survived), "probed two pages"});
}

// Nothing of SIGBUS changes in a process that only calls the reader, from many threads
// at once: the action stays the default, and no thread's mask changes.
TEST(FaultSignal, CallsOnManyThreadsLeaveTheActionAlone)
{
    const std::string good = ScratchPath("good-for-threads.dll");
    WriteBytes(good, ImportsAtTheEnd().bytes);
    struct sigaction before {};
    ASSERT_EQ(sigaction(SIGBUS, nullptr, &before), 0);
    std::atomic<int> listed{0};
    std::vector<std::thread> threads;
    for (int thread = 0; thread < 4; ++thread)
        threads.emplace_back([&] {
            sigset_t maskBefore;
            sigset_t maskAfter;
            pthread_sigmask(SIG_BLOCK, nullptr, &maskBefore);
            ImportList list;
            for (int call = 0; call < 50; ++call) listed += GetImportList(good, list, 1) ? 1 : 0;
            pthread_sigmask(SIG_BLOCK, nullptr, &maskAfter);
            if (!SameMask(maskBefore, maskAfter)) listed -= 1000;
        });
    for (std::thread& thread : threads) thread.join();
    EXPECT_EQ(listed.load(), 200);
    struct sigaction after {};
    ASSERT_EQ(sigaction(SIGBUS, nullptr, &after), 0);
    EXPECT_TRUE(SameAction(before, after));
}

}  // namespace
