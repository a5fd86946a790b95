/*
 * Gives the tests a scratch directory of their own, a bound for waits, whole-file reads and a way
 * to run a program and capture what it writes, with one branch for Windows and one for POSIX.
 * RunProgram names two capture files in the scratch directory from a per-process run counter and
 * has the child write its standard output and standard error into them, with standard input from
 * the null device. It then waits for the child, reads both files back into a ProcessResult and
 * deletes them. The scratch directory and the wait limit are each computed on first call and kept
 * for the life of the process, and setup that cannot go on ends the process through Fail.
 */
#include "test_support.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>

#ifdef _WIN32
#include <windows.h>
#else
#include <dirent.h>
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>
#endif

namespace {

// Aborts rather than returning, so callers can use its result paths without checking again.
[[noreturn]] void Fail(const std::string& what)
{
    std::fprintf(stderr, "test support: %s\n", what.c_str());
    std::abort();
}

}  // namespace

int WaitLimitSeconds()
{
    static const int seconds = [] {
        const char* setting = std::getenv("ZELVORA_WAIT_SECONDS");
        // A missing, non-numeric, zero or negative setting falls back to 180: "abc" and "-5" both
        // give 180, while "30" gives 30.
        const int chosen = setting ? std::atoi(setting) : 0;
        return chosen > 0 ? chosen : 180;
    }();
    return seconds;
}

std::string ReadWholeFile(const std::string& path)
{
    std::ifstream file(path, std::ios::binary);
    std::ostringstream content;
    // A file that cannot be opened inserts nothing, so the result is an empty string rather than
    // an error.
    content << file.rdbuf();
    return content.str();
}

#ifdef _WIN32

std::string ScratchDirectory()
{
    static const std::string directory = [] {
        char temp[MAX_PATH + 1];
        if (GetTempPathA(sizeof temp, temp) == 0) Fail("GetTempPathA");
        // The process id in the name keeps test processes running at the same time out of each
        // other's files.
        std::string path = std::string(temp) + "zelvora-test-" + std::to_string(GetCurrentProcessId());
        CreateDirectoryA(path.c_str(), nullptr);
        return path;
    }();
    return directory;
}

std::string ScratchPath(const std::string& name)
{
    return ScratchDirectory() + "\\" + name;
}

std::string NativePath(const std::string& path)
{
    // Only paths that start with '/' are rewritten; relative and drive paths pass through
    // unchanged.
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
    // An empty argument must still be quoted, or it would vanish from the command line.
    if (!argument.empty() && argument.find_first_of(" \t\"") == std::string::npos) return argument;
    std::string quoted = "\"";
    std::size_t backslashes = 0;
    for (char c : argument) {
        if (c == '\\') {
            ++backslashes;
            continue;
        }
        // Backslashes before a quote are doubled and one more escapes the quote: a\"b becomes
        // "a\\\"b".
        if (c == '"') quoted.append(backslashes * 2 + 1, '\\');
        else quoted.append(backslashes, '\\');
        backslashes = 0;
        quoted += c;
    }
    quoted.append(backslashes * 2, '\\');
    return quoted + "\"";
}

HANDLE OpenCaptureFile(const std::string& path)
{
    // The handle is inheritable so the child, started with handle inheritance on, writes straight
    // into the file.
    SECURITY_ATTRIBUTES inheritable{sizeof inheritable, nullptr, TRUE};
    HANDLE file = CreateFileA(path.c_str(), GENERIC_WRITE, FILE_SHARE_READ, &inheritable,
                              CREATE_ALWAYS, 0, nullptr);
    if (file == INVALID_HANDLE_VALUE) Fail("cannot create " + path);
    return file;
}

}  // namespace

ProcessResult RunProgram(const std::string& program, const std::vector<std::string>& arguments,
                         const std::string& workingDirectory)
{
    // Numbers each call so that two runs in one process never share capture files.
    static int runs = 0;
    const std::string outPath = ScratchPath("run" + std::to_string(++runs) + ".out");
    const std::string errPath = ScratchPath("run" + std::to_string(runs) + ".err");
    std::string commandLine = QuoteArgument(program);
    for (const std::string& argument : arguments) commandLine += " " + QuoteArgument(argument);

    SECURITY_ATTRIBUTES inheritable{sizeof inheritable, nullptr, TRUE};
    HANDLE input = CreateFileA("NUL", GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, &inheritable,
                               OPEN_EXISTING, 0, nullptr);
    HANDLE out = OpenCaptureFile(outPath);
    HANDLE err = OpenCaptureFile(errPath);
    STARTUPINFOA startup{};
    startup.cb = sizeof startup;
    startup.dwFlags = STARTF_USESTDHANDLES;
    startup.hStdInput = input;
    startup.hStdOutput = out;
    startup.hStdError = err;
    PROCESS_INFORMATION process{};
    // CreateProcessA may write into its command-line buffer, so it gets a writable,
    // zero-terminated copy.
    std::vector<char> mutableCommandLine(commandLine.begin(), commandLine.end());
    mutableCommandLine.push_back('\0');
    const BOOL started = CreateProcessA(
        nullptr, mutableCommandLine.data(), nullptr, nullptr, TRUE, 0, nullptr,
        workingDirectory.empty() ? nullptr : workingDirectory.c_str(), &startup, &process);
    // The child holds its own inherited copies; closing the parent's copies here leaves the
    // capture files owned by the child alone.
    CloseHandle(input);
    CloseHandle(out);
    CloseHandle(err);
    if (!started) Fail("cannot start " + program);
    // The wait is bounded by WaitLimitSeconds; a child still running then is ended with code 99
    // and the test aborts.
    if (WaitForSingleObject(process.hProcess, DWORD(WaitLimitSeconds()) * 1000) != WAIT_OBJECT_0) {
        TerminateProcess(process.hProcess, 99);
        Fail(program + " did not end within " + std::to_string(WaitLimitSeconds()) + " s; ended");
    }
    DWORD exitCode = 0;
    GetExitCodeProcess(process.hProcess, &exitCode);
    CloseHandle(process.hThread);
    CloseHandle(process.hProcess);
    ProcessResult result;
    result.status = static_cast<int>(exitCode);
    result.out = ReadWholeFile(outPath);
    result.err = ReadWholeFile(errPath);
    DeleteFileA(outPath.c_str());
    DeleteFileA(errPath.c_str());
    return result;
}

#else

std::string ScratchDirectory()
{
    static const std::string directory = [] {
        const char* temp = std::getenv("TMPDIR");
        // An unset or empty TMPDIR falls back to /tmp; mkdtemp replaces the six X characters in
        // place.
        std::string pattern = std::string(temp && *temp ? temp : "/tmp") + "/zelvora-test-XXXXXX";
        if (mkdtemp(pattern.data()) == nullptr) Fail("mkdtemp");
        return pattern;
    }();
    return directory;
}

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
    // Counts every entry readdir returns, the listing's own descriptor included; where the
    // directory cannot be opened the count is 0.
    if (DIR* directory = opendir("/proc/self/fd")) {
        while (readdir(directory) != nullptr) ++count;
        closedir(directory);
    }
    return count;
}

std::vector<char*> ArgumentVector(const std::string& program, const std::vector<std::string>& arguments)
{
    std::vector<char*> argv;
    // The pointers stay valid only while `program` and `arguments` live and are not changed.
    argv.push_back(const_cast<char*>(program.c_str()));
    for (const std::string& argument : arguments) argv.push_back(const_cast<char*>(argument.c_str()));
    argv.push_back(nullptr);
    return argv;
}

int WaitForExitStatus(int child)
{
    int waitStatus = 0;
    // A wait cut short by a signal is retried; any other failure gives -1.
    while (waitpid(child, &waitStatus, 0) < 0)
        if (errno != EINTR) return -1;
    // A child killed by signal 9 reports 137.
    return WIFEXITED(waitStatus) ? WEXITSTATUS(waitStatus) : 128 + WTERMSIG(waitStatus);
}

ProcessResult RunProgram(const std::string& program, const std::vector<std::string>& arguments,
                         const std::string& workingDirectory)
{
    static int runs = 0;
    const std::string outPath = ScratchPath("run" + std::to_string(++runs) + ".out");
    const std::string errPath = ScratchPath("run" + std::to_string(runs) + ".err");
    // Built before fork so the child allocates nothing between fork and exec.
    std::vector<char*> argv = ArgumentVector(program, arguments);
    // Flushes every stdio buffer first, or text still buffered would be written twice, once by
    // each process.
    std::fflush(nullptr);
    const pid_t child = fork();
    if (child < 0) Fail("fork");
    if (child == 0) {
        const int input = open("/dev/null", O_RDONLY);
        // The capture files are opened in the child only, so the parent holds no descriptors for
        // them.
        const int out = open(outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        const int err = open(errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        // The codes 125, 126 and 127 tell apart a failed redirection, a failed change of directory
        // and a failed exec.
        if (input < 0 || out < 0 || err < 0) _exit(125);
        dup2(input, 0);
        dup2(out, 1);
        dup2(err, 2);
        if (!workingDirectory.empty() && chdir(workingDirectory.c_str()) != 0) _exit(126);
        execv(program.c_str(), argv.data());
        _exit(127);
    }
    ProcessResult result;
    result.status = WaitForExitStatus(child);
    result.out = ReadWholeFile(outPath);
    result.err = ReadWholeFile(errPath);
    unlink(outPath.c_str());
    unlink(errPath.c_str());
    return result;
}

#endif
