// A FUSE file whose one page cannot be read, for tests of what the reader does when a page
// of its view fails while the file stays as it was.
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
    void StopFailing() { *failingPage_ = NoFailingPage; }

    // What the server in the child answers with (public for its libfuse callbacks).
    const std::vector<unsigned char>& Bytes() const { return bytes_; }
    std::uint64_t FailingPage() const { return *failingPage_; }

private:
    const std::vector<unsigned char> bytes_;
    std::atomic<std::uint64_t>* failingPage_ = nullptr;  // shared with the child
    const std::string mountPoint_;
    bool mounted_ = false;
    pid_t server_ = -1;
    int stop_ = -1;  // a byte written here tells the server to unmount and end
    std::string error_;
};
