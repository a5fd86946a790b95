/*
 * Gives the tests a scratch directory per process, waits with a time limit, and child processes
 * whose output goes to scratch files, with one POSIX and one Windows version of each piece that
 * depends on the platform. RunProgram ties these together: it makes two output files in the
 * scratch directory, starts the child on them, closes this process's copies, waits through
 * WaitForExitStatus and reads the files back. On Windows that wait blocks on the process handle;
 * on POSIX it polls through WaitFor. The scratch directory is made on first use, and its path is
 * put in an environment variable so that a test process started by this one makes its own
 * directory inside it. WaitLimitSeconds is read once and bounds every wait.
 */
#include "test_support.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#ifdef _WIN32
#include <windows.h>

#include "windows_process.h"
#else
#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>
#endif

namespace {

// Aborts instead of returning, because every caller treats the failure as fatal to the whole test
// program. abort runs no exit handlers, so the scratch folder's destructor does not run either.
[[noreturn]] void Fail(const std::string& what)
{
    std::fprintf(stderr, "test support: %s\n", what.c_str());
    std::abort();
}

// The scratch directory of the test process that started this one (a death test's child,
// which the test program runs anew and which may end by a signal or _exit): this one's is
// made inside it, so that the first process's removal takes it too.
constexpr char ScratchParentVariable[] = "ZELVORA_SCRATCH_PARENT";

}  // namespace

int WaitLimitSeconds()
{
    // The limit is read on the first call and kept for the process. A setting that is absent,
    // zero, negative or not a number (atoi gives 0 for it) falls back to 180 seconds; "30" gives
    // 30.
    static const int seconds = [] {
        const char* setting = std::getenv("ZELVORA_WAIT_SECONDS");
        const int chosen = setting ? std::atoi(setting) : 0;
        return chosen > 0 ? chosen : 180;
    }();
    return seconds;
}

bool WaitFor(const std::string& what, const std::function<bool()>& reached)
{
    // A condition that holds at once is seen at once; a slow one costs a few wake-ups a second.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(WaitLimitSeconds());
    auto pause = std::chrono::milliseconds(1);
    // After the deadline has passed, the condition is asked once more before the wait gives up,
    // and a sleep may run past the deadline by up to one pause.
    while (!reached()) {
        if (std::chrono::steady_clock::now() >= deadline) {
            std::fprintf(stderr, "waited %d s for %s, in vain\n", WaitLimitSeconds(), what.c_str());
            return false;
        }
        std::this_thread::sleep_for(pause);
        // Pauses run 1, 2, 4, 8, 16 and 32 ms, then stay at 50 ms from the seventh on. A condition
        // that turns true after 100 ms is therefore seen at most about 50 ms late.
        pause = std::min(pause * 2, std::chrono::milliseconds(50));
    }
    return true;
}

std::string ReadWholeFile(const std::string& path)
{
    // Binary mode keeps CR LF exactly as the child wrote it, which ConsoleNewline comparisons
    // need. A file that cannot be opened reads as an empty string.
    std::ifstream file(path, std::ios::binary);
    std::ostringstream content;
    content << file.rdbuf();
    return content.str();
}

#ifdef _WIN32

namespace {

unsigned long CurrentProcessId()
{
    return GetCurrentProcessId();
}

std::string MakeScratchDirectory()
{
    char temp[MAX_PATH + 1];
    // When the value fits, GetEnvironmentVariableA returns its length without the terminator; when
    // it does not fit, it returns the size it would need. A value that leaves no room for the
    // added backslash falls back to the temp path, which already ends in one.
    const DWORD parentLength = GetEnvironmentVariableA(ScratchParentVariable, temp, sizeof temp - 1);
    if (parentLength > 0 && parentLength < sizeof temp - 1) lstrcatA(temp, "\\");
    else if (GetTempPathA(sizeof temp, temp) == 0) Fail("GetTempPathA");
    std::string path = std::string(temp) + "zelvora-test-" + std::to_string(GetCurrentProcessId());
    CreateDirectoryA(path.c_str(), nullptr);
    // Children inherit this environment, so a test process started from here nests its directory
    // inside this one, and a grandchild nests inside the child's.
    SetEnvironmentVariableA(ScratchParentVariable, path.c_str());
    return path;
}

}  // namespace

std::string ScratchPath(const std::string& name)
{
    return ScratchDirectory() + "\\" + name;
}

std::string NativePath(const std::string& path)
{
    // Only a path that starts with '/' changes; relative paths, drive paths and the empty string
    // come back as they are.
    if (path.empty() || path[0] != '/') return path;
    std::string native = "Z:" + path;
    for (char& c : native)
        if (c == '/') c = '\\';
    return native;
}

namespace {

// The command-line quoting that the C run-time's argument parser undoes.
std::string QuoteArgument(const std::string& argument)
{
    // An argument without a space, tab or quote passes unquoted. An empty one is still quoted,
    // since otherwise it would vanish from the command line.
    if (!argument.empty() && argument.find_first_of(" \t\"") == std::string::npos) return argument;
    std::string quoted = "\"";
    std::size_t backslashes = 0;
    for (char c : argument) {
        // Backslashes are counted rather than copied, because their meaning depends on what
        // follows. Before a quote each one is doubled and one more escapes the quote, so a\"b
        // becomes "a\\\"b"; before any other character they stay as they are.
        if (c == '\\') {
            ++backslashes;
            continue;
        }
        if (c == '"') quoted.append(backslashes * 2 + 1, '\\');
        else quoted.append(backslashes, '\\');
        backslashes = 0;
        quoted += c;
    }
    quoted.append(backslashes * 2, '\\');
    return quoted + "\"";
}

}  // namespace

ChildStream CreateOutputFile(const std::string& path)
{
    // The handle is inheritable so that CreateProcess can hand it to the child as standard output
    // or error. CREATE_ALWAYS empties a file that already exists.
    SECURITY_ATTRIBUTES inheritable{sizeof inheritable, nullptr, TRUE};
    HANDLE file = CreateFileA(path.c_str(), GENERIC_WRITE, FILE_SHARE_READ, &inheritable,
                              CREATE_ALWAYS, 0, nullptr);
    if (file == INVALID_HANDLE_VALUE) Fail("cannot create " + path);
    return file;
}

void CloseChildStream(ChildStream stream)
{
    CloseHandle(stream);
}

Child StartProgram(const std::string& program, const std::vector<std::string>& arguments, ChildStream output,
                   ChildStream error, const std::string& workingDirectory)
{
    std::string commandLine = QuoteArgument(program);
    for (const std::string& argument : arguments) commandLine += " " + QuoteArgument(argument);
    SECURITY_ATTRIBUTES inheritable{sizeof inheritable, nullptr, TRUE};
    // The child's standard input is the NUL device, opened inheritable so that the child receives
    // it; reads from it get end of file at once.
    HANDLE input = CreateFileA("NUL", GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, &inheritable,
                               OPEN_EXISTING, 0, nullptr);
    STARTUPINFOA startup{};
    startup.cb = sizeof startup;
    startup.dwFlags = STARTF_USESTDHANDLES;
    startup.hStdInput = input;
    startup.hStdOutput = output;
    startup.hStdError = error;
    PROCESS_INFORMATION process{};
    const BOOL started = CreateProcessOrRetryWineStartup(
        nullptr, commandLine.data(), TRUE, 0, workingDirectory.empty() ? nullptr : workingDirectory.c_str(),
        &startup, &process);
    // The error is saved before CloseHandle, which may change the last error.
    const DWORD startError = GetLastError();
    CloseHandle(input);
    if (!started) Fail("cannot start " + program + ": error " + std::to_string(startError));
    // Only the process handle is kept, for the wait.
    CloseHandle(process.hThread);
    return Child{process.hProcess, program};
}

int WaitForExitStatus(Child& child)
{
    // One wait on the handle covers the whole limit. On a timeout the child is ended with exit
    // code 99 before the test program aborts. After a successful wait the handle is closed and
    // cleared.
    if (WaitForSingleObject(child.process, DWORD(WaitLimitSeconds()) * 1000) != WAIT_OBJECT_0) {
        TerminateProcess(child.process, 99);
        Fail(child.program + " did not end within " + std::to_string(WaitLimitSeconds()) + " s; killed");
    }
    DWORD exitCode = 0;
    GetExitCodeProcess(child.process, &exitCode);
    CloseHandle(child.process);
    child.process = nullptr;
    return static_cast<int>(exitCode);
}

#else

namespace {

unsigned long CurrentProcessId()
{
    return static_cast<unsigned long>(getpid());
}

std::string MakeScratchDirectory()
{
    const char* parent = std::getenv(ScratchParentVariable);
    if (parent == nullptr || *parent == '\0') parent = std::getenv("TMPDIR");
    // The parent is taken from the variable when it is set and not empty, then from TMPDIR, then
    // /tmp. mkdtemp replaces the six X's in the string's own buffer and makes the directory with
    // owner-only permissions.
    std::string pattern = std::string(parent && *parent ? parent : "/tmp") + "/zelvora-test-XXXXXX";
    if (mkdtemp(pattern.data()) == nullptr) Fail("mkdtemp");
    setenv(ScratchParentVariable, pattern.c_str(), 1);
    return pattern;
}

}  // namespace

std::string ScratchPath(const std::string& name)
{
    return ScratchDirectory() + "/" + name;
}

std::string NativePath(const std::string& path)
{
    return path;
}

int OpenDescriptorCount()
{
    int count = 0;
    if (DIR* directory = opendir("/proc/self/fd")) {
        while (readdir(directory) != nullptr) ++count;
        closedir(directory);
    }
    return count;
}

std::vector<char*> ArgumentVector(const std::string& program, const std::vector<std::string>& arguments)
{
    std::vector<char*> argv;
    // The pointers stay valid only while `program` and `arguments` live unchanged. execv takes a
    // non-const array but does not write through it.
    argv.push_back(const_cast<char*>(program.c_str()));
    for (const std::string& argument : arguments) argv.push_back(const_cast<char*>(argument.c_str()));
    argv.push_back(nullptr);
    return argv;
}

ChildStream CreateOutputFile(const std::string& path)
{
    // O_CLOEXEC keeps the descriptor out of every exec. A child gets it only through dup2 onto 1
    // or 2, and dup2 clears that flag on the copy.
    const int file = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (file < 0) Fail("cannot create " + path);
    return file;
}

void CloseChildStream(ChildStream stream)
{
    close(stream);
}

Child StartProgram(const std::string& program, const std::vector<std::string>& arguments, ChildStream output,
                   ChildStream error, const std::string& workingDirectory)
{
    std::vector<char*> argv = ArgumentVector(program, arguments);
    std::fflush(nullptr);
    const pid_t child = fork();
    if (child < 0) Fail("cannot start " + program + ": fork failed");
    if (child == 0) {
        // Each failure in the child ends it with its own status, so the exit status shows which
        // step failed: 125 for the streams, 126 for the working directory, 127 when execv itself
        // fails.
        const int input = open("/dev/null", O_RDONLY | O_CLOEXEC);
        if (input < 0 || dup2(input, 0) < 0 || dup2(output, 1) < 0 || dup2(error, 2) < 0) _exit(125);
        if (!workingDirectory.empty() && chdir(workingDirectory.c_str()) != 0) _exit(126);
        execv(program.c_str(), argv.data());
        _exit(127);
    }
    return Child{child, program};
}

namespace {

// Whether the child has ended; `status` then holds its exit status as WaitForExitStatus
// gives it (-1 when it cannot be waited for).
bool Ended(pid_t child, int& status)
{
    int waitStatus = 0;
    pid_t waited;
    // With WNOHANG, waitpid returns 0 while the child is still running; the call is repeated only
    // when a signal interrupted it.
    while ((waited = waitpid(child, &waitStatus, WNOHANG)) < 0 && errno == EINTR) {
    }
    if (waited == 0) return false;
    // A failed wait counts as ended, with -1. A normal exit gives its code; an end by a signal
    // gives 128 plus the signal number, so SIGKILL (9) gives 137.
    status = waited < 0 ? -1 : WIFEXITED(waitStatus) ? WEXITSTATUS(waitStatus) : 128 + WTERMSIG(waitStatus);
    return true;
}

}  // namespace

int WaitForExitStatus(Child& child)
{
    const std::string named = child.program + " (process " + std::to_string(child.pid) + ")";
    int status = -1;
    // Polls through WaitFor because waitpid has no timeout. At the limit the child is killed and
    // then reaped, so that it does not stay behind as a zombie, before the test program aborts.
    if (!WaitFor(named + " to end", [&] { return Ended(child.pid, status); })) {
        kill(child.pid, SIGKILL);
        waitpid(child.pid, nullptr, 0);
        Fail(named + " killed");
    }
    // The pid is reset once the child is reaped, so that an id the system may hand to another
    // process is not waited for or killed again.
    child.pid = -1;
    return status;
}

int WaitForExitStatus(int child)
{
    Child forked{child, "child process"};
    return WaitForExitStatus(forked);
}

#endif

namespace {

// The scratch directory, removed at the program's end as ScratchDirectory() says.
class ScratchFolder {
public:
    ScratchFolder() : path_(MakeScratchDirectory()), owner_(CurrentProcessId()) {}
    ~ScratchFolder()
    {
        // A fork of this process inherits this static and runs its destructor when it exits, but
        // with a different process id, so only the process that made the folder removes it.
        if (CurrentProcessId() != owner_) return;
        std::error_code error;
        // The error-code overload reports failure instead of throwing, which matters inside a
        // destructor run at exit.
        std::filesystem::remove_all(path_, error);
        if (error) std::fprintf(stderr, "test support: %s left behind: %s\n", path_.c_str(), error.message().c_str());
    }
    ScratchFolder(const ScratchFolder&) = delete;
    ScratchFolder& operator=(const ScratchFolder&) = delete;
    const std::string& Path() const { return path_; }

private:
    const std::string path_;
    const unsigned long owner_;
};

}  // namespace

std::string ScratchDirectory()
{
    // Made on the first call, initialised only once even when several threads call at the same
    // time, and destroyed when the program ends normally.
    static const ScratchFolder folder;
    return folder.Path();
}

ProcessResult RunProgram(const std::string& program, const std::vector<std::string>& arguments,
                         const std::string& workingDirectory)
{
    static int runs = 0;
    // A counter numbers each run's pair of files, so runs one after another do not reuse a name.
    const std::string outPath = ScratchPath("run" + std::to_string(++runs) + ".out");
    const std::string errPath = ScratchPath("run" + std::to_string(runs) + ".err");
    const ChildStream out = CreateOutputFile(outPath);
    const ChildStream err = CreateOutputFile(errPath);
    Child child = StartProgram(program, arguments, out, err, workingDirectory);
    // This process's copies are closed right after the start. The files are read only after the
    // wait, when the child has finished writing them.
    CloseChildStream(out);
    CloseChildStream(err);
    ProcessResult result;
    result.status = WaitForExitStatus(child);
    result.out = ReadWholeFile(outPath);
    result.err = ReadWholeFile(errPath);
    // The files are removed once they are read; anything left over goes with the scratch folder.
    std::remove(outPath.c_str());
    std::remove(errPath.c_str());
    return result;
}
