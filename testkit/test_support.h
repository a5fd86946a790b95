// Scratch files and child processes for the tests, on POSIX and on Windows.
#pragma once

#include <functional>
#include <string>
#include <vector>

// The one bound on every wait for something that a loaded or emulated machine may be slow to
// bring about: a window, a clipboard that another process holds, a child process ending.
// A wait ends as soon as what it waits for has come; the bound ends only a wait for what
// never comes, and that wait fails the test (a child that has not ended by then is killed
// and named). ZELVORA_WAIT_SECONDS sets it (default 180 seconds).
int WaitLimitSeconds();
// Waits for `reached` to hold: asks it again and again, with pauses that grow from a
// millisecond to 50, for at most WaitLimitSeconds(). True as soon as it holds; at the limit,
// false, after saying on standard error what was waited for (`what`, "the viewer's window").
bool WaitFor(const std::string& what, const std::function<bool()>& reached);

// A directory of this test process's own, made on first use. It is removed with everything
// in it when the program ends normally (returns from main or calls exit), by the process that
// made it only: a child made by fork() that calls exit(), as a death test's may, leaves it.
// A test process started by another (a death test's child, run anew) makes its own inside the
// other's, which takes it along however the child ends.
std::string ScratchDirectory();
// A path inside ScratchDirectory().
std::string ScratchPath(const std::string& name);
std::string ReadWholeFile(const std::string& path);
// The one path that CTest handed to a test program built with path_argument_main.cpp.
const std::string& PathArgument();

// A path as the program under test takes it: on Windows a POSIX path handed in by CTest
// under Wine ("/work/x") becomes the drive path that reaches it ("Z:\work\x").
std::string NativePath(const std::string& path);

// What the console lister writes: its streams are in text mode, so a newline reaches a file
// as CR LF on Windows.
#ifdef _WIN32
inline const std::string ConsoleNewline = "\r\n";
#else
inline const std::string ConsoleNewline = "\n";
#endif
// The header line written before each path is read.
inline std::string HeaderLine(const std::string& path)
{
    return "Imports for " + path + ":" + ConsoleNewline;
}

struct ProcessResult {
    int status = -1;  // exit status; 128 + signal number when killed by a signal
    std::string out;
    std::string err;
};

#ifndef _WIN32
// Descriptors open in this process (entries of /proc/self/fd, the directory's own included).
int OpenDescriptorCount();
#endif

// Where a child's standard output or error goes: a descriptor (POSIX) or an inheritable
// handle (Windows) of this process, which keeps its own copy and closes it when it is done.
#ifdef _WIN32
using ChildStream = void*;
#else
using ChildStream = int;
#endif
// A file made anew (or emptied) to take a child's output; the test program fails when it
// cannot be made.
ChildStream CreateOutputFile(const std::string& path);
void CloseChildStream(ChildStream stream);

// A child process this test program started; `program` names it in a failure.
struct Child {
#ifdef _WIN32
    void* process = nullptr;  // the process handle
#else
    int pid = -1;
#endif
    std::string program;
};

// Starts `program` with exactly these arguments (no shell), standard input empty, standard
// output and error on `output` and `error`, in `workingDirectory` unless that is empty. The
// test program fails when the child cannot be started.
Child StartProgram(const std::string& program, const std::vector<std::string>& arguments, ChildStream output,
                   ChildStream error, const std::string& workingDirectory = "");
// Waits at most WaitLimitSeconds() for the child to end: its exit status, 128 + the signal
// number when a signal ended it (POSIX). A child still running at the limit is killed, and
// the test program fails, naming it.
int WaitForExitStatus(Child& child);
#ifndef _WIN32
// The same wait for a child made by fork(), named by its process id.
int WaitForExitStatus(int child);
// The argument vector for execv: `program`, the arguments, a null; it points into them.
std::vector<char*> ArgumentVector(const std::string& program, const std::vector<std::string>& arguments);
#endif

// Runs `program` with exactly these arguments (no shell), standard output and standard
// error captured separately, standard input empty; waits for it as WaitForExitStatus does.
ProcessResult RunProgram(const std::string& program, const std::vector<std::string>& arguments,
                         const std::string& workingDirectory = "");
