// A FUSE file whose one page cannot be read, for tests of what the reader does when a page
// of its view fails while the file stays as it was; a slow file system that signals
// interrupt, as network file systems are; one that answers reads in pieces; and one that
// keeps a read waiting while the test changes the file behind it.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include <sys/types.h>

// A file system of one file, "image.dll", served by libfuse in a child process from a
// backing file that holds `bytes` (BackingPath(); its size and times are those of the
// backing file, which nothing changes but the test), but a read of any byte of the page at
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
    static constexpr std::uint64_t NoPausedRead = ~std::uint64_t(0);

    FailingPageFileSystem(const std::vector<unsigned char>& bytes, std::uint64_t failingPage);
    ~FailingPageFileSystem();
    FailingPageFileSystem(const FailingPageFileSystem&) = delete;
    FailingPageFileSystem& operator=(const FailingPageFileSystem&) = delete;

    bool Mounted() const { return mounted_; }
    const std::string& Error() const { return error_; }
    std::string FilePath() const { return mountPoint_ + "/image.dll"; }
    // The file that the server reads and stats for each request: a test changes it in place
    // (truncate, write; never replace it) to change the served file.
    const std::string& BackingPath() const { return backingPath_; }
    void StopFailing() { shared_->failingPage = NoFailingPage; }
    // From now on every request (a lookup, an open, a stat, a read, a close's flush) waits
    // `microseconds` for its answer, and one that a signal interrupts meanwhile (the kernel
    // then sends an interrupt request) is answered with EINTR, as network file systems answer
    // it: the system call fails with EINTR, whether its handler has SA_RESTART or not.
    void AnswerSlowly(std::uint64_t microseconds) { shared_->answerDelay = microseconds; }
    // The requests answered with EINTR so far.
    std::uint64_t InterruptedAnswers() const { return shared_->interruptedAnswers; }
    // From now on every read is answered with at most `bytes` bytes (0: in full), fewer than
    // asked and no fault, as FUSE and network file systems may answer: the system call
    // returns the bytes answered, and a reader must ask again for the rest.
    void AnswerReadsInPieces(std::uint32_t bytes) { shared_->answerPiece = bytes; }
    // The reads answered with fewer bytes than asked (and not at the end of the file) so far.
    std::uint64_t PieceAnswers() const { return shared_->pieceAnswers; }

    // The next read of the byte at `offset` waits, and with it every request after it, until
    // ResumeRead(): meanwhile ReadPaused() is true and the test may change the backing file,
    // from which the read is then answered. Also ended by the server's end.
    void PauseTheReadOf(std::uint64_t offset);
    bool ReadPaused() const { return shared_->readPaused; }
    void ResumeRead();

    // What the server in the child answers with (public for its libfuse callbacks).
    std::uint64_t FailingPage() const { return shared_->failingPage; }
    bool AnswersSlowly() const { return shared_->answerDelay != 0; }
    std::uint32_t AnswerPiece() const { return shared_->answerPiece; }
    bool PausesARead() const { return shared_->pausedOffset != NoPausedRead; }
    int BackingFile() const { return backingFile_; }
    void CountPieceAnswer() const { ++shared_->pieceAnswers; }
    // Keeps the read of [offset, offset + size) waiting when it holds the byte chosen by
    // PauseTheReadOf, until ResumeRead() or the server's stop.
    void PauseIfChosen(std::uint64_t offset, std::size_t size) const;

    // Shared with the child, so that the test's settings reach it and its counts come back.
    struct Shared {
        std::atomic<std::uint64_t> failingPage;
        std::atomic<std::uint64_t> answerDelay{0};  // microseconds
        std::atomic<std::uint64_t> interruptedAnswers{0};
        std::atomic<std::uint32_t> answerPiece{0};  // bytes; 0: reads answered in full
        std::atomic<std::uint64_t> pieceAnswers{0};
        std::atomic<std::uint64_t> pausedOffset{NoPausedRead};
        std::atomic<bool> readPaused{false};
    };

private:
    Shared* shared_ = nullptr;
    const std::string mountPoint_;
    const std::string backingPath_;
    int backingFile_ = -1;  // read-only
    bool mounted_ = false;
    pid_t server_ = -1;
    // Pipes to the server, both ends open in this process: a byte written to `stop_[1]` tells
    // it to unmount and end, one written to `resume_[1]` ends a paused read.
    int stop_[2] = {-1, -1};
    int resume_[2] = {-1, -1};
    std::string error_;
};
