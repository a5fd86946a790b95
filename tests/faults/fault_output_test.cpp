// Standard output that cannot take the listing: a full device, a descriptor closed before
// the start, a pipe whose reader has left. zelvora must end, and never with status 0.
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

#else
// A pipe whose read end is closed before the lister starts: every write to it fails.
TEST(FaultOutput, PipeWithoutAReaderEndsWithAFailureStatus)
{
    SECURITY_ATTRIBUTES inheritable{sizeof inheritable, nullptr, TRUE};
    HANDLE readEnd = nullptr;
    HANDLE writeEnd = nullptr;
    ASSERT_TRUE(CreatePipe(&readEnd, &writeEnd, &inheritable, 0));
    CloseHandle(readEnd);
    const std::string errPath = ScratchPath("lister.err");
    HANDLE err = CreateFileA(errPath.c_str(), GENERIC_WRITE, FILE_SHARE_READ, &inheritable,
                             CREATE_ALWAYS, 0, nullptr);
    ASSERT_NE(err, INVALID_HANDLE_VALUE);
    HANDLE input = CreateFileA("NUL", GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, &inheritable,
                               OPEN_EXISTING, 0, nullptr);

    STARTUPINFOA startup{};
    startup.cb = sizeof startup;
    startup.dwFlags = STARTF_USESTDHANDLES;
    startup.hStdInput = input;
    startup.hStdOutput = writeEnd;
    startup.hStdError = err;
    std::string commandLine = "\"" + zelvora + "\" \"" + ManyImports() + "\"";
    PROCESS_INFORMATION process{};
    const BOOL started = CreateProcessA(nullptr, commandLine.data(), nullptr, nullptr, TRUE, 0,
                                        nullptr, nullptr, &startup, &process);
    CloseHandle(writeEnd);
    CloseHandle(err);
    CloseHandle(input);
    ASSERT_TRUE(started);
    ASSERT_EQ(WaitForSingleObject(process.hProcess, 120000), WAIT_OBJECT_0) << "the lister hangs";
    DWORD status = 0;
    GetExitCodeProcess(process.hProcess, &status);
    CloseHandle(process.hThread);
    CloseHandle(process.hProcess);
    EXPECT_EQ(status, 2u);
    EXPECT_EQ(ReadWholeFile(errPath), LostOutput);
}
#endif

}  // namespace
