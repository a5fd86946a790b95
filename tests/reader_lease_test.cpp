// A file on which another process holds a lease (fcntl F_SETLEASE, as Samba and the NFS
// server take them): a call opens it as other programs do. A read lease stays, as a
// reading open leaves it; a write lease is broken, and the call waits for its holder to
// give it up (here at once, on the holder's SIGIO), then lists the file.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "import_list.h"
#include "pe_builder.h"
#include "test_support.h"

namespace {

// What the holder tells the test through its pipe.
constexpr char Leased = 'L';     // it holds the lease
constexpr char Released = 'R';   // it gave the lease up on SIGIO
constexpr char Unleasable = 'U'; // F_SETLEASE failed: the file system takes no leases

int leaseFile = -1;
int toTest = -1;

void GiveUpTheLease(int)
{
    fcntl(leaseFile, F_SETLEASE, F_UNLCK);
    const char released = Released;
    const ssize_t ignored = write(toTest, &released, 1);
    (void)ignored;
}

// The lease holder: a child that takes a lease of `kind` on `path`, gives it up when the
// kernel tells it that an open breaks it, and ends when the test closes its end of
// `fromTest`. Each pipe: the end to read, then the end to write.
pid_t StartLeaseHolder(const std::string& path, int kind, const int (&toTestPipe)[2], const int (&fromTestPipe)[2])
{
    std::fflush(nullptr);
    const pid_t child = fork();
    if (child != 0) return child;
    close(toTestPipe[0]);
    close(fromTestPipe[1]);
    toTest = toTestPipe[1];
    const int fromTest = fromTestPipe[0];
    struct sigaction action {};
    action.sa_handler = GiveUpTheLease;
    sigemptyset(&action.sa_mask);
    sigaction(SIGIO, &action, nullptr);
    leaseFile = open(path.c_str(), O_RDONLY);
    char answer = leaseFile >= 0 && fcntl(leaseFile, F_SETLEASE, kind) == 0 ? Leased : Unleasable;
    if (write(toTest, &answer, 1) != 1) _exit(1);
    char ignored = 0;
    while (read(fromTest, &ignored, 1) < 0 && errno == EINTR) {
    }
    _exit(0);
}

// The next byte from the holder, waiting at most WaitLimitSeconds(); 0 when none came.
char NextWord(int fromHolder)
{
    pollfd readable{fromHolder, POLLIN, 0};
    char word = 0;
    while (poll(&readable, 1, WaitLimitSeconds() * 1000) < 0 && errno == EINTR) {
    }
    if ((readable.revents & POLLIN) == 0 || read(fromHolder, &word, 1) != 1) return 0;
    return word;
}

TEST(ReaderLease, LeasedFileIsReadAsOtherProgramsReadIt)
{
    const PeImage image = BuildPe32({{"KERNEL32.dll", {ByName("ExitProcess"), ByOrdinal(7)}}});
    const ImportList expected = {"KERNEL32.dll: ExitProcess", "KERNEL32.dll: #7"};
    const struct {
        const char* what;
        int kind;
        bool broken;  // the call's open breaks it
    } leases[] = {{"a read lease", F_RDLCK, false}, {"a write lease", F_WRLCK, true}};
    for (const auto& lease : leases) {
        const std::string path = ScratchPath(std::string("leased-") + std::to_string(lease.kind) + ".dll");
        WriteBytes(path, image.bytes);
        int toTestPipe[2];
        int fromTestPipe[2];
        ASSERT_EQ(pipe2(toTestPipe, O_CLOEXEC), 0);
        ASSERT_EQ(pipe2(fromTestPipe, O_CLOEXEC), 0);
        const pid_t holder = StartLeaseHolder(path, lease.kind, toTestPipe, fromTestPipe);
        ASSERT_GE(holder, 0);
        close(toTestPipe[1]);
        close(fromTestPipe[0]);
        const char word = NextWord(toTestPipe[0]);
        if (word == Unleasable) {
            close(fromTestPipe[1]);
            WaitForExitStatus(holder);
            GTEST_SKIP() << "the scratch folder's file system takes no lease (" << lease.what << ")";
        }
        ASSERT_EQ(word, Leased) << lease.what;

        ImportList list;
        ImportListFailure failure = ImportListFailure::None;
        int openError = 0;
        EXPECT_TRUE(GetImportList(path, list, 1, failure, openError))
            << lease.what << ": " << DescribeImportListFailure(failure) << ", " << std::strerror(openError);
        EXPECT_EQ(list, expected) << lease.what;
        if (lease.broken) {
            EXPECT_EQ(NextWord(toTestPipe[0]), Released) << lease.what << ": not broken";
        }

        close(fromTestPipe[1]);
        EXPECT_EQ(WaitForExitStatus(holder), 0) << lease.what;
        // A read lease that a reading open leaves alone was never broken: the holder, gone
        // now, said nothing more.
        if (!lease.broken) {
            EXPECT_EQ(NextWord(toTestPipe[0]), 0) << lease.what << ": broken";
        }
        close(toTestPipe[0]);
    }
}

}  // namespace
