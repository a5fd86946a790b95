// Scratch files and child processes for the tests, on POSIX and on Windows.
#pragma once

#include <string>
#include <vector>

// The one bound on every wait for a condition that the platform may be slow to reach on a
// loaded or emulated machine: a window, a clipboard that another process holds, a child
// process ending. A wait ends as soon as its condition holds; the bound only ends a wait for
// a condition that never comes. ZELVORA_WAIT_SECONDS sets it (default 180 seconds).
int WaitLimitSeconds();

// A directory of this test process's own, made on first use.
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
// The argument vector for execv: `program`, the arguments, a null; it points into them.
std::vector<char*> ArgumentVector(const std::string& program, const std::vector<std::string>& arguments);
// Waits for the child; its exit status, 128 + the signal number when a signal ended it, or -1
// when it cannot be waited for.
int WaitForExitStatus(int child);
#endif

// Runs `program` with exactly these arguments (no shell), standard output and standard
// error captured separately, standard input empty.
ProcessResult RunProgram(const std::string& program, const std::vector<std::string>& arguments,
                         const std::string& workingDirectory = "");
