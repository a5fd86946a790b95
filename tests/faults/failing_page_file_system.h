// A FUSE file whose one page cannot be read, for tests of what the reader does when a page
// of its view fails while the file stays as it was; and a slow file system that signals
// interrupt, as network file systems are.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>
#include <vector>

#include <sys/types.h>

// A file system of one file, "image.dll", served by libfuse in a child process: its bytes
// never change, nor do its size and times, but a read of any byte of the page at
// `failingPage` fails with EIO, as a failing disk or network file system fails it.
// Mounting needs the right to mount; Mounted() is false where it is missing. The server
// unmounts, with libfuse's own unmount, when the object goes.
//
// Not a thread of the test: a test process that dies of a fault waits in its exit for the
// file system to answer the close of its files, which a thread of its own, killed first,
// never does. The child dies with the thread that made it, and with it the mount's
// connection, so that every waiting request fails and a dying test ends at once.
class FailingPageFileSystem {
public:
    static constexpr std::uint64_t NoFailingPage = ~std::uint64_t(0);

    FailingPageFileSystem(const std::vector<unsigned char>& bytes, std::uint64_t failingPage);
    ~FailingPageFileSystem();
    FailingPageFileSystem(const FailingPageFileSystem&) = delete;
    FailingPageFileSystem& operator=(const FailingPageFileSystem&) = delete;

    bool Mounted() const { return mounted_; }
    const std::string& Error() const { return error_; }
    std::string FilePath() const { return mountPoint_ + "/image.dll"; }
    void StopFailing() { shared_->failingPage = NoFailingPage; }
    // From now on every request (a lookup, an open, a stat, a read, a close's flush) waits
    // `microseconds` for its answer, and one that a signal interrupts meanwhile (the kernel
    // then sends an interrupt request) is answered with EINTR, as network file systems answer
    // it: the system call fails with EINTR, whether its handler has SA_RESTART or not.
    void AnswerSlowly(std::uint64_t microseconds) { shared_->answerDelay = microseconds; }
    // The requests answered with EINTR so far.
    std::uint64_t InterruptedAnswers() const { return shared_->interruptedAnswers; }

    // What the server in the child answers with (public for its libfuse callbacks).
    const std::vector<unsigned char>& Bytes() const { return bytes_; }
    std::uint64_t FailingPage() const { return shared_->failingPage; }
    bool AnswersSlowly() const { return shared_->answerDelay != 0; }

    // Shared with the child, so that the test's settings reach it and its counts come back.
    struct Shared {
        std::atomic<std::uint64_t> failingPage;
        std::atomic<std::uint64_t> answerDelay{0};  // microseconds
        std::atomic<std::uint64_t> interruptedAnswers{0};
    };

private:
    const std::vector<unsigned char> bytes_;
    Shared* shared_ = nullptr;
    const std::string mountPoint_;
    bool mounted_ = false;
    pid_t server_ = -1;
    int stop_ = -1;  // a byte written here tells the server to unmount and end
    std::string error_;
};
