#include "failing_page_file_system.h"

#define FUSE_USE_VERSION 31
#include <fuse.h>
#include <fuse_lowlevel.h>

#include <algorithm>
#include <cerrno>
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
#include <unistd.h>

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
    *attributes = {};
    attributes->st_ino = root ? 1 : 2;
    attributes->st_mode = root ? S_IFDIR | 0755 : S_IFREG | 0444;
    attributes->st_nlink = 1;
    attributes->st_size = root ? 0 : off_t(Served().Bytes().size());
    attributes->st_blocks = (attributes->st_size + 511) / 512;
    attributes->st_blksize = 4096;
    attributes->st_atim.tv_sec = attributes->st_mtim.tv_sec = attributes->st_ctim.tv_sec = 1700000000;
    return 0;
}

int Open(const char* path, fuse_file_info*)
{
    return std::strcmp(path, FilePath) == 0 ? 0 : -ENOENT;
}

int Read(const char*, char* buffer, std::size_t size, off_t offset, fuse_file_info*)
{
    const std::vector<unsigned char>& bytes = Served().Bytes();
    const std::uint64_t start = std::min<std::uint64_t>(std::uint64_t(offset), bytes.size());
    const std::uint64_t end = std::min<std::uint64_t>(start + size, bytes.size());
    const std::uint64_t failing = Served().FailingPage();
    if (failing != FailingPageFileSystem::NoFailingPage && start < failing + PageSize && failing < end) return -EIO;
    std::memcpy(buffer, bytes.data() + start, end - start);
    return int(end - start);
}

// Answers the kernel's requests until a byte comes on `stop` or the mount goes away. The
// loop of fuse_loop, with the stop request beside the requests: a signal, fuse_loop's way
// to end, could come between its check and its read and be missed.
void AnswerUntilStopped(fuse_session* session, int stop)
{
    pollfd sources[] = {{fuse_session_fd(session), POLLIN, 0}, {stop, POLLIN, 0}};
    fuse_buf request{};
    while (!fuse_session_exited(session)) {
        if (poll(sources, 2, -1) < 0) {
            if (errno == EINTR) continue;
            break;
        }
        if (sources[1].revents != 0) break;
        const int received = fuse_session_receive_buf(session, &request);
        if (received == -EINTR || received == -EAGAIN) continue;
        if (received <= 0) break;
        fuse_session_process_buf(session, &request);
    }
    std::free(request.mem);
}

// Mounts at `mountPoint` and serves until told to stop on `stop`, then unmounts; tells
// `ready` "ok" once mounted, or what failed.
[[noreturn]] void Serve(FailingPageFileSystem& files, const std::string& mountPoint, int ready, int stop)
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
    AnswerUntilStopped(fuse_get_session(server), stop);
    fuse_unmount(server);
    fuse_destroy(server);
    _exit(0);
}

}  // namespace

FailingPageFileSystem::FailingPageFileSystem(const std::vector<unsigned char>& bytes, std::uint64_t failingPage)
    : bytes_(bytes), mountPoint_(ScratchPath("fuse"))
{
    // Shared with the child, so that StopFailing reaches it.
    void* shared = mmap(nullptr, sizeof(std::atomic<std::uint64_t>), PROT_READ | PROT_WRITE,
                        MAP_SHARED | MAP_ANONYMOUS, -1, 0);
    if (shared == MAP_FAILED) {
        error_ = std::string("mmap: ") + std::strerror(errno);
        return;
    }
    failingPage_ = new (shared) std::atomic<std::uint64_t>(failingPage);
    int ready[2];
    int stop[2];
    if ((mkdir(mountPoint_.c_str(), 0700) != 0 && errno != EEXIST) || pipe2(ready, O_CLOEXEC) != 0 ||
        pipe2(stop, O_CLOEXEC) != 0) {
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
        close(stop[1]);
        Serve(*this, mountPoint_, ready[1], stop[0]);
    }
    close(ready[1]);
    close(stop[0]);
    stop_ = stop[1];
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
    if (mounted_ && write(stop_, &stopRequest, 1) == 1) {
        WaitForExitStatus(server_);
    } else if (server_ > 0) {
        kill(server_, SIGKILL);
        waitpid(server_, nullptr, 0);
    }
    if (stop_ >= 0) close(stop_);
    if (failingPage_ != nullptr) munmap(failingPage_, sizeof *failingPage_);
}
