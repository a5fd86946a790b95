#include "failing_page_file_system.h"

#define FUSE_USE_VERSION 31
#include <fuse.h>
#include <fuse_lowlevel.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include "pe_builder.h"
#include "test_support.h"

namespace {

constexpr char FilePath[] = "/image.dll";
constexpr std::uint64_t PageSize = 4096;

const FailingPageFileSystem& Served()
{
    return *static_cast<const FailingPageFileSystem*>(fuse_get_context()->private_data);
}

void* Init(fuse_conn_info* connection, fuse_config* config)
{
    connection->max_readahead = 0;  // each fault reads its own page, and only it
    // Nothing cached between calls: every stat and every page comes from the server.
    config->entry_timeout = 0;
    config->attr_timeout = 0;
    config->negative_timeout = 0;
    config->use_ino = 1;
    return fuse_get_context()->private_data;
}

int GetAttributes(const char* path, struct stat* attributes, fuse_file_info*)
{
    const bool root = std::strcmp(path, "/") == 0;
    if (!root && std::strcmp(path, FilePath) != 0) return -ENOENT;
    struct stat backing {};
    if (!root && fstat(Served().BackingFile(), &backing) != 0) return -errno;
    *attributes = {};
    attributes->st_ino = root ? 1 : 2;
    attributes->st_mode = root ? S_IFDIR | 0755 : S_IFREG | 0444;
    attributes->st_nlink = 1;
    attributes->st_size = root ? 0 : backing.st_size;
    attributes->st_blocks = (attributes->st_size + 511) / 512;
    attributes->st_blksize = 4096;
    if (root) {
        attributes->st_atim.tv_sec = attributes->st_mtim.tv_sec = attributes->st_ctim.tv_sec = 1700000000;
    } else {
        // The backing file's own times, to the nanosecond: a change of it shows as it would
        // on a local file.
        attributes->st_atim = backing.st_atim;
        attributes->st_mtim = backing.st_mtim;
        attributes->st_ctim = backing.st_ctim;
    }
    return 0;
}

int Open(const char* path, fuse_file_info* file)
{
    if (std::strcmp(path, FilePath) != 0) return -ENOENT;
    // Slow, each read is a request of the reading thread itself, which a signal to it
    // interrupts (the page cache's reads ahead are made apart from it). Answered in pieces,
    // a read returns what the server answered, where the page cache would take a short
    // answer for the end of the file. With a read to pause, each read reaches the server,
    // none is answered from pages cached before.
    const FailingPageFileSystem& served = Served();
    if (served.AnswersSlowly() || served.AnswerPiece() != 0 || served.PausesARead()) file->direct_io = 1;
    return 0;
}

int Read(const char*, char* buffer, std::size_t size, off_t offset, fuse_file_info*)
{
    const FailingPageFileSystem& served = Served();
    served.PauseIfChosen(std::uint64_t(offset), size);
    // The backing file as it is now, after any change made while the read was paused.
    struct stat backing {};
    if (fstat(served.BackingFile(), &backing) != 0) return -errno;
    const std::uint64_t fileSize = std::uint64_t(backing.st_size);
    const std::uint64_t start = std::min<std::uint64_t>(std::uint64_t(offset), fileSize);
    std::uint64_t end = std::min<std::uint64_t>(start + size, fileSize);
    const std::uint64_t failing = served.FailingPage();
    if (failing != FailingPageFileSystem::NoFailingPage && start < failing + PageSize && failing < end) return -EIO;
    const std::uint32_t piece = served.AnswerPiece();
    if (piece != 0 && end - start > piece) {
        end = start + piece;
        served.CountPieceAnswer();
    }
    std::uint64_t answered = 0;
    while (start + answered < end) {
        const ssize_t got = pread(served.BackingFile(), buffer + answered, end - start - answered,
                                  off_t(start + answered));
        if (got < 0 && errno == EINTR) continue;
        if (got < 0) return -errno;
        if (got == 0) break;  // the backing file ended meanwhile
        answered += std::uint64_t(got);
    }
    return int(answered);
}

// The kernel's framing of requests and answers, as its FUSE protocol fixes it
// (<linux/fuse.h>, which clashes with libfuse's own headers).
struct RequestHeader {
    std::uint32_t length;
    std::uint32_t opcode;
    std::uint64_t unique;
    std::uint64_t nodeId;
    std::uint32_t uid, gid, pid, padding;
};
struct AnswerHeader {
    std::uint32_t length;
    std::int32_t error;
    std::uint64_t unique;
};
constexpr std::uint32_t InterruptOpcode = 36;  // FUSE_INTERRUPT; its body: the request's unique

std::uint64_t Microseconds()
{
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return std::uint64_t(now.tv_sec) * 1000000 + std::uint64_t(now.tv_nsec) / 1000;
}

// A request kept back in slow mode until `due`.
struct HeldRequest {
    std::vector<char> bytes;
    std::uint64_t unique;
    std::uint64_t due;
};

// Answers the kernel's requests until a byte comes on `stop` or the mount goes away. The
// loop of fuse_loop, with the stop request beside the requests: a signal, fuse_loop's way
// to end, could come between its check and its read and be missed. In slow mode each
// request is kept back for the delay, and answered with EINTR when the kernel's interrupt
// for it comes first.
void AnswerUntilStopped(fuse_session* session, int stop, FailingPageFileSystem::Shared& shared)
{
    pollfd sources[] = {{fuse_session_fd(session), POLLIN, 0}, {stop, POLLIN, 0}};
    fuse_buf request{};
    std::vector<HeldRequest> held;
    while (!fuse_session_exited(session)) {
        const std::uint64_t now = Microseconds();
        while (!held.empty() && held.front().due <= now) {
            fuse_buf kept{};
            kept.size = held.front().bytes.size();
            kept.mem = held.front().bytes.data();
            fuse_session_process_buf(session, &kept);
            held.erase(held.begin());
        }
        const std::uint64_t wait = held.empty() ? 0 : held.front().due - now;
        const timespec timeout{time_t(wait / 1000000), long(wait % 1000000) * 1000};
        if (ppoll(sources, 2, held.empty() ? nullptr : &timeout, nullptr) < 0) {
            if (errno == EINTR) continue;
            break;
        }
        if (sources[1].revents != 0) break;
        if (sources[0].revents == 0) continue;
        const int received = fuse_session_receive_buf(session, &request);
        if (received == -EINTR || received == -EAGAIN) continue;
        if (received <= 0) break;
        RequestHeader header{};
        std::memcpy(&header, request.mem, std::min(sizeof header, std::size_t(received)));
        const std::uint64_t delay = shared.answerDelay;
        if (header.opcode == InterruptOpcode && std::size_t(received) >= sizeof header + 8) {
            std::uint64_t interrupted = 0;
            std::memcpy(&interrupted, static_cast<char*>(request.mem) + sizeof header, 8);
            const auto found = std::find_if(held.begin(), held.end(),
                                            [&](const HeldRequest& each) { return each.unique == interrupted; });
            if (found != held.end()) {
                const AnswerHeader answer{sizeof(AnswerHeader), -EINTR, interrupted};
                if (write(fuse_session_fd(session), &answer, sizeof answer) == ssize_t(sizeof answer))
                    ++shared.interruptedAnswers;
                held.erase(found);
            }
            // An interrupt for a request answered already needs no answer of its own.
        } else if (delay > 0) {
            const char* bytes = static_cast<const char*>(request.mem);
            held.push_back({std::vector<char>(bytes, bytes + received), header.unique, Microseconds() + delay});
        } else {
            fuse_session_process_buf(session, &request);
        }
    }
    std::free(request.mem);
}

// Mounts at `mountPoint` and serves until told to stop on `stop`, then unmounts; tells
// `ready` "ok" once mounted, or what failed.
[[noreturn]] void Serve(FailingPageFileSystem& files, FailingPageFileSystem::Shared& shared,
                        const std::string& mountPoint, int ready, int stop)
{
    fuse_operations operations{};
    operations.init = Init;
    operations.getattr = GetAttributes;
    operations.open = Open;
    operations.read = Read;
    char program[] = "zelvora-test";
    char* argv[] = {program, nullptr};
    fuse_args arguments = FUSE_ARGS_INIT(1, argv);
    fuse* server = fuse_new(&arguments, &operations, sizeof operations, &files);
    const char* failed = server == nullptr                               ? "fuse_new failed"
                         : fuse_mount(server, mountPoint.c_str()) != 0 ? "fuse_mount failed"
                                                                       : nullptr;
    const std::string answer = failed ? failed : "ok";
    if (write(ready, answer.data(), answer.size()) < 0 || failed) _exit(1);
    close(ready);
    AnswerUntilStopped(fuse_get_session(server), stop, shared);
    fuse_unmount(server);
    fuse_destroy(server);
    _exit(0);
}

}  // namespace

FailingPageFileSystem::FailingPageFileSystem(const std::vector<unsigned char>& bytes, std::uint64_t failingPage)
    : mountPoint_(ScratchPath("fuse")), backingPath_(ScratchPath("fuse-backing.dll"))
{
    WriteBytes(backingPath_, bytes);
    backingFile_ = open(backingPath_.c_str(), O_RDONLY | O_CLOEXEC);
    if (backingFile_ < 0) {
        error_ = backingPath_ + ": " + std::strerror(errno);
        return;
    }
    // Shared with the child, so that StopFailing and AnswerSlowly reach it.
    void* shared = mmap(nullptr, sizeof(Shared), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
    if (shared == MAP_FAILED) {
        error_ = std::string("mmap: ") + std::strerror(errno);
        return;
    }
    shared_ = new (shared) Shared{};
    shared_->failingPage = failingPage;
    int ready[2];
    if ((mkdir(mountPoint_.c_str(), 0700) != 0 && errno != EEXIST) || pipe2(ready, O_CLOEXEC) != 0 ||
        pipe2(stop_, O_CLOEXEC) != 0 || pipe2(resume_, O_CLOEXEC | O_NONBLOCK) != 0) {
        error_ = mountPoint_ + ": " + std::strerror(errno);
        return;
    }
    const pid_t parent = getpid();
    std::fflush(nullptr);
    server_ = fork();
    if (server_ == 0) {
        prctl(PR_SET_PDEATHSIG, SIGKILL);
        if (getppid() != parent) _exit(0);
        close(ready[0]);
        // The parent's death closes the last writing end: the server then sees the stop
        // pipe's hang-up.
        close(stop_[1]);
        Serve(*this, *shared_, mountPoint_, ready[1], stop_[0]);
    }
    close(ready[1]);
    // The child's answer, within the one wait limit.
    char answer[64] = "";
    pollfd readable{ready[0], POLLIN, 0};
    const ssize_t got = server_ < 0 ? -1
                        : poll(&readable, 1, WaitLimitSeconds() * 1000) > 0
                            ? read(ready[0], answer, sizeof answer - 1)
                            : -1;
    close(ready[0]);
    mounted_ = got == 2 && std::strcmp(answer, "ok") == 0;
    if (!mounted_)
        error_ = server_ < 0 ? std::string("fork: ") + std::strerror(errno)
                 : got > 0   ? std::string(answer)
                             : "the FUSE server gave no answer";
}

FailingPageFileSystem::~FailingPageFileSystem()
{
    // The server unmounts, with libfuse's own unmount, and ends; one that did not mount is
    // ended here.
    const char stopRequest = 's';
    if (mounted_ && write(stop_[1], &stopRequest, 1) == 1) {
        WaitForExitStatus(server_);
    } else if (server_ > 0) {
        kill(server_, SIGKILL);
        waitpid(server_, nullptr, 0);
    }
    for (int pipeEnd : {stop_[0], stop_[1], resume_[0], resume_[1], backingFile_})
        if (pipeEnd >= 0) close(pipeEnd);
    if (shared_ != nullptr) munmap(shared_, sizeof *shared_);
}

void FailingPageFileSystem::PauseTheReadOf(std::uint64_t offset)
{
    // A resume left from an earlier pause that no read took must not end this one.
    char leftOver = 0;
    while (read(resume_[0], &leftOver, 1) == 1) {
    }
    shared_->pausedOffset = offset;
}

void FailingPageFileSystem::ResumeRead()
{
    shared_->pausedOffset = NoPausedRead;
    const char resume = 'r';
    if (write(resume_[1], &resume, 1) != 1) std::perror("resuming the paused read");
}

// In the server: the one read chosen waits for a resume, or for the server's stop (which
// then ends the loop).
void FailingPageFileSystem::PauseIfChosen(std::uint64_t offset, std::size_t size) const
{
    std::uint64_t chosen = shared_->pausedOffset;
    if (chosen < offset || chosen - offset >= size) return;
    if (!shared_->pausedOffset.compare_exchange_strong(chosen, NoPausedRead)) return;
    shared_->readPaused = true;
    pollfd sources[] = {{resume_[0], POLLIN, 0}, {stop_[0], POLLIN, 0}};
    while (poll(sources, 2, -1) < 0 && errno == EINTR) {
    }
    char resume = 0;
    if (sources[0].revents != 0 && read(resume_[0], &resume, 1) != 1) std::perror("the paused read's resume");
    shared_->readPaused = false;
}
