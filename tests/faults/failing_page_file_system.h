// A FUSE file whose one page cannot be read, for tests of what the reader does when a page
// of its view fails while the file stays as it was.
#pragma once

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <string>
#include <new>
#include <vector>

#include <fcntl.h>
#include <linux/fuse.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <sys/wait.h>
#include <unistd.h>

#include "test_support.h"

// A file system of one file, "image.dll", served through /dev/fuse by a child process: its
// bytes never change, nor do its size and times, but a read of any byte of the page at
// `failingPage` fails with EIO, as a failing disk or network file system fails it.
// Mounting needs the right to mount (root); Mounted() is false where it is missing.
//
// Not a thread of the test: a test process that dies of a fault waits in its exit for the
// file system to answer the close of its files, which a thread of its own, killed first,
// never does. The child dies with the thread that made it, and with it the mount's
// connection, so that every waiting request fails and a dying test ends at once.
class FailingPageFileSystem {
public:
    static constexpr std::uint64_t NoFailingPage = ~std::uint64_t(0);

    FailingPageFileSystem(const std::vector<unsigned char>& bytes, std::uint64_t failingPage)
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
        device_ = open("/dev/fuse", O_RDWR | O_CLOEXEC);
        if (device_ < 0 || (mkdir(mountPoint_.c_str(), 0700) != 0 && errno != EEXIST)) {
            error_ = std::string("/dev/fuse: ") + std::strerror(errno);
            return;
        }
        const std::string options =
            "fd=" + std::to_string(device_) + ",rootmode=40000,user_id=0,group_id=0,allow_other";
        if (mount("zelvora-test", mountPoint_.c_str(), "fuse", MS_NOSUID | MS_NODEV, options.c_str()) != 0) {
            error_ = std::string("mount: ") + std::strerror(errno);
            return;
        }
        mounted_ = true;
        const pid_t parent = getpid();
        server_ = fork();
        if (server_ == 0) {
            prctl(PR_SET_PDEATHSIG, SIGKILL);
            if (getppid() != parent) _exit(0);
            Serve();
            _exit(0);
        }
        close(device_);
        device_ = -1;
    }
    ~FailingPageFileSystem()
    {
        if (mounted_) umount2(mountPoint_.c_str(), MNT_DETACH);
        if (server_ > 0) {
            kill(server_, SIGKILL);
            waitpid(server_, nullptr, 0);
        }
        if (device_ >= 0) close(device_);
        if (failingPage_ != nullptr) munmap(failingPage_, sizeof *failingPage_);
    }
    bool Mounted() const { return mounted_ && server_ > 0; }
    const std::string& Error() const { return error_; }
    std::string FilePath() const { return mountPoint_ + "/image.dll"; }
    void StopFailing() { *failingPage_ = NoFailingPage; }

private:
    static constexpr std::uint64_t RootNode = 1;
    static constexpr std::uint64_t FileNode = 2;

    fuse_attr Attributes(std::uint64_t node) const
    {
        fuse_attr attributes{};
        attributes.ino = node;
        attributes.mode = node == RootNode ? S_IFDIR | 0755 : S_IFREG | 0444;
        attributes.nlink = 1;
        attributes.size = node == RootNode ? 0 : bytes_.size();
        attributes.blocks = (attributes.size + 511) / 512;
        attributes.atime = attributes.mtime = attributes.ctime = 1700000000;
        attributes.blksize = 4096;
        return attributes;
    }

    void Reply(std::uint64_t unique, int error, const void* payload = nullptr, std::size_t size = 0)
    {
        fuse_out_header header{};
        header.len = std::uint32_t(sizeof header + size);
        header.error = error;
        header.unique = unique;
        iovec parts[2] = {{&header, sizeof header}, {const_cast<void*>(payload), size}};
        if (writev(device_, parts, size ? 2 : 1) < 0) {
            // The request was interrupted meanwhile: nobody waits for the answer.
        }
    }

    void Serve()
    {
        std::vector<char> buffer(FUSE_MIN_READ_BUFFER + (1 << 20));
        for (;;) {
            const ssize_t length = read(device_, buffer.data(), buffer.size());
            if (length < 0 && (errno == EINTR || errno == EAGAIN || errno == ENOENT)) continue;
            if (length < ssize_t(sizeof(fuse_in_header))) return;  // unmounted
            const fuse_in_header& in = *reinterpret_cast<const fuse_in_header*>(buffer.data());
            const char* argument = buffer.data() + sizeof in;
            switch (in.opcode) {
            case FUSE_INIT: {
                fuse_init_out init{};
                init.major = FUSE_KERNEL_VERSION;
                init.minor = FUSE_KERNEL_MINOR_VERSION;
                init.max_readahead = 0;  // each fault reads its own page, and only it
                init.max_write = 4096;
                init.time_gran = 1;
                Reply(in.unique, 0, &init, sizeof init);
                break;
            }
            case FUSE_LOOKUP: {
                if (in.nodeid != RootNode || std::strcmp(argument, "image.dll") != 0) {
                    Reply(in.unique, -ENOENT);
                    break;
                }
                fuse_entry_out entry{};
                entry.nodeid = FileNode;
                entry.attr = Attributes(FileNode);
                Reply(in.unique, 0, &entry, sizeof entry);
                break;
            }
            case FUSE_GETATTR: {
                fuse_attr_out attributes{};
                attributes.attr = Attributes(in.nodeid);
                Reply(in.unique, 0, &attributes, sizeof attributes);
                break;
            }
            case FUSE_OPEN: {
                fuse_open_out opened{};
                Reply(in.unique, 0, &opened, sizeof opened);
                break;
            }
            case FUSE_READ: {
                const fuse_read_in& request = *reinterpret_cast<const fuse_read_in*>(argument);
                const std::uint64_t start = std::min<std::uint64_t>(request.offset, bytes_.size());
                const std::uint64_t end = std::min<std::uint64_t>(start + request.size, bytes_.size());
                const std::uint64_t failing = *failingPage_;
                if (failing != NoFailingPage && start < failing + 4096 && failing < end) {
                    Reply(in.unique, -EIO);
                    break;
                }
                Reply(in.unique, 0, bytes_.data() + start, end - start);
                break;
            }
            case FUSE_RELEASE:
            case FUSE_FLUSH:
                Reply(in.unique, 0);
                break;
            case FUSE_FORGET:
            case FUSE_BATCH_FORGET:
            case FUSE_INTERRUPT:
                break;  // answered by nobody
            default:
                Reply(in.unique, -ENOSYS);
                break;
            }
        }
    }

    const std::vector<unsigned char> bytes_;
    std::atomic<std::uint64_t>* failingPage_ = nullptr;
    const std::string mountPoint_;
    int device_ = -1;
    bool mounted_ = false;
    pid_t server_ = -1;
    std::string error_;
};
