// Standard output that cannot take the listing: a full device, a descriptor closed before
// the start, a pipe whose reader has left, a file-size limit reached in the middle of a
// file's entries. zelvora must end, and never with status 0.
#include <gtest/gtest.h>

#include <csignal>

#ifdef _WIN32
#include <windows.h>
#else
#include <sys/stat.h>
#endif

#include "pe_builder.h"
#include "test_support.h"

namespace {

const std::string& zelvora = PathArgument();  // from the command line

#ifdef _WIN32
const std::string LostOutput = "error: standard output could not be written\r\n";
#else
const std::string LostOutput = "error: standard output could not be written\n";
#endif

// About 60 KB of listing per file: a few of them overflow any pipe buffer, so the lister
// is still writing when the reader of the pipe leaves.
std::string ManyImports()
{
    const std::string path = ScratchPath("many.dll");
    std::vector<PeThunk> thunks;
    for (int i = 0; i < 2000; ++i) thunks.push_back(ByName("SomeExportedFunction" + std::to_string(i)));
    WriteBytes(path, BuildPe32({{"MANYIMPORTS.dll", thunks}}).bytes);
    return path;
}

// One file whose listing (about 500 KB) is far larger than any pipe buffer, so that a write
// that fails after the first few kilobytes is the write of an entry; `listing` gets what
// zelvora writes for it.
std::string OneLargeFile(std::string& listing)
{
    const std::string path = ScratchPath("large.dll");
    std::vector<PeThunk> thunks;
    listing = HeaderLine(path);
    for (int i = 0; i < 12000; ++i) {
        const std::string name = "SomeExportedFunction" + std::to_string(i);
        thunks.push_back(ByName(name));
        listing += "LARGEIMPORTS.dll: " + name + ConsoleNewline;
    }
    WriteBytes(path, BuildPe32({{"LARGEIMPORTS.dll", thunks}}).bytes);
    return path;
}

// Where the output stops: inside the entries, well clear of the header and of the end.
constexpr std::size_t OutputStop = 8192;

#ifndef _WIN32
std::vector<std::string> Repeated(const std::string& path, int times)
{
    return std::vector<std::string>(std::size_t(times), path);
}

// Runs zelvora with `arguments` inside `script` (bash; "$@" is zelvora and its arguments).
ProcessResult RunInShell(const std::string& script, const std::vector<std::string>& arguments)
{
    std::vector<std::string> shellArguments = {"-c", script, "bash", zelvora};
    shellArguments.insert(shellArguments.end(), arguments.begin(), arguments.end());
    return RunProgram("/bin/bash", shellArguments);
}

TEST(FaultOutput, FullDeviceEndsWithAFailureStatus)
{
    struct stat status {};
    if (stat("/dev/full", &status) != 0) GTEST_SKIP() << "no /dev/full";
    const std::string path = ManyImports();
    for (int files : {1, 50}) {
        const ProcessResult run = RunInShell("\"$@\" > /dev/full", Repeated(path, files));
        EXPECT_EQ(run.status, 2) << files << " files";
        EXPECT_EQ(run.err, LostOutput) << files << " files";
    }
}

TEST(FaultOutput, ClosedDescriptorEndsWithAFailureStatus)
{
    const ProcessResult run = RunInShell("\"$@\" >&-", {ManyImports()});
    EXPECT_EQ(run.status, 2);
    EXPECT_EQ(run.err, LostOutput);
}

// The reader takes one line and leaves. SIGPIPE ends the lister, as it ends any Unix tool;
// where SIGPIPE is ignored (inherited from the parent), the failed write ends it instead.
TEST(FaultOutput, ReaderLeavingThePipeEndsTheLister)
{
    const std::string path = ManyImports();
    const std::string firstLine = "Imports for " + path + ":\n";
    const ProcessResult run =
        RunInShell("\"$@\" | head -n 1; exit \"${PIPESTATUS[0]}\"", Repeated(path, 50));
    EXPECT_EQ(run.status, 128 + SIGPIPE);
    EXPECT_EQ(run.out, firstLine);

    const ProcessResult ignoring =
        RunInShell("trap '' PIPE; \"$@\" | head -n 1; exit \"${PIPESTATUS[0]}\"", Repeated(path, 50));
    EXPECT_EQ(ignoring.status, 2);
    EXPECT_EQ(ignoring.out, firstLine);
    EXPECT_EQ(ignoring.err, LostOutput);
}

// A file-size limit of 8 KiB (bash counts `ulimit -f` in KiB) on the one file's listing:
// the write that reaches it is cut short and the next fails (SIGXFSZ ignored: EFBIG), in
// the middle of the entries. What was written is the listing's first 8 KiB, no more.
TEST(FaultOutput, FileSizeLimitInTheEntriesEndsWithAFailureStatus)
{
    std::string listing;
    const std::string path = OneLargeFile(listing);
    ASSERT_LT(HeaderLine(path).size(), OutputStop);
    ASSERT_GT(listing.size(), 10 * OutputStop);
    const ProcessResult run = RunInShell("trap '' XFSZ; ulimit -f 8 && \"$@\"", {path});
    EXPECT_EQ(run.status, 2);
    EXPECT_EQ(run.err, LostOutput);
    EXPECT_EQ(run.out.size(), OutputStop);
    EXPECT_TRUE(run.out == listing.substr(0, OutputStop)) << "not the start of the listing";
}

// The reader takes the first 8 KiB of the one file's listing and leaves; SIGPIPE is ignored,
// so a later write of an entry fails (EPIPE) while most of the listing is still to come.
TEST(FaultOutput, ReaderLeavingThePipeInTheEntriesEndsWithAFailureStatus)
{
    std::string listing;
    const std::string path = OneLargeFile(listing);
    const ProcessResult run = RunInShell(
        "trap '' PIPE; \"$@\" | head -c " + std::to_string(OutputStop) + "; exit \"${PIPESTATUS[0]}\"", {path});
    EXPECT_EQ(run.status, 2);
    EXPECT_EQ(run.err, LostOutput);
    EXPECT_TRUE(run.out == listing.substr(0, OutputStop)) << "not the start of the listing";
}

#else
// Starts the lister on `path` with standard output on `output` (closed here) and standard
// error in a file at `errPath`.
Child StartListerWritingTo(HANDLE output, const std::string& path, const std::string& errPath)
{
    const ChildStream err = CreateOutputFile(errPath);
    Child lister = StartProgram(zelvora, {path}, output, err);
    CloseChildStream(output);
    CloseChildStream(err);
    return lister;
}

// The test reads the first 8 KiB of the one file's listing from the pipe and closes it; a
// later write of an entry fails while most of the listing is still to come.
TEST(FaultOutput, ReaderLeavingThePipeInTheEntriesEndsWithAFailureStatus)
{
    std::string listing;
    const std::string path = OneLargeFile(listing);
    SECURITY_ATTRIBUTES inheritable{sizeof inheritable, nullptr, TRUE};
    HANDLE readEnd = nullptr;
    HANDLE writeEnd = nullptr;
    ASSERT_TRUE(CreatePipe(&readEnd, &writeEnd, &inheritable, 4096));
    // The lister must not hold the read end open itself.
    ASSERT_TRUE(SetHandleInformation(readEnd, HANDLE_FLAG_INHERIT, 0));
    const std::string errPath = ScratchPath("entries.err");
    Child lister = StartListerWritingTo(writeEnd, path, errPath);
    ASSERT_NE(lister.process, nullptr);
    std::string out(OutputStop, '\0');
    std::size_t received = 0;
    while (received < OutputStop) {
        DWORD read = 0;
        if (!ReadFile(readEnd, &out[received], DWORD(OutputStop - received), &read, nullptr) || read == 0)
            break;
        received += read;
    }
    CloseHandle(readEnd);
    const int status = WaitForExitStatus(lister);
    ASSERT_NE(status, -1) << "the lister hangs";
    EXPECT_EQ(received, OutputStop);
    EXPECT_TRUE(out == listing.substr(0, OutputStop)) << "not the start of the listing";
    EXPECT_EQ(status, 2);
    EXPECT_EQ(ReadWholeFile(errPath), LostOutput);
}

// A pipe whose read end is closed before the lister starts: every write to it fails.
TEST(FaultOutput, PipeWithoutAReaderEndsWithAFailureStatus)
{
    SECURITY_ATTRIBUTES inheritable{sizeof inheritable, nullptr, TRUE};
    HANDLE readEnd = nullptr;
    HANDLE writeEnd = nullptr;
    ASSERT_TRUE(CreatePipe(&readEnd, &writeEnd, &inheritable, 0));
    CloseHandle(readEnd);
    const std::string errPath = ScratchPath("lister.err");
    Child lister = StartListerWritingTo(writeEnd, ManyImports(), errPath);
    ASSERT_NE(lister.process, nullptr);
    const int status = WaitForExitStatus(lister);
    ASSERT_NE(status, -1) << "the lister hangs";
    EXPECT_EQ(status, 2);
    EXPECT_EQ(ReadWholeFile(errPath), LostOutput);
}
#endif

}  // namespace
