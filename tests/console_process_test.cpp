// The built zelvora program, run as a process: its streams and exit status.
#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>

#ifndef _WIN32
#include <fcntl.h>
#include <limits.h>
#include <poll.h>
#include <pty.h>
#include <termios.h>
#include <unistd.h>
#endif

#include "pe_builder.h"
#include "test_support.h"

namespace {

const std::string& zelvora = PathArgument();  // from the command line

const std::string& NL = ConsoleNewline;

const std::string Failure = "GetImportList() failed" + NL;


const std::string GoodEntries =
    "KERNEL32.dll: ExitProcess" + NL + "KERNEL32.dll: Sleep" + NL + "USER32.dll: #16" + NL;

TEST(Console, NoArgumentsPrintsUsageWithTheProgramNameAsInvoked)
{
    const ProcessResult run = RunProgram(zelvora, {});
    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(run.out, "");
    EXPECT_EQ(run.err, "usage: " + zelvora + " <file(s)>" + NL);
}

TEST(Console, GoodFileGivesHeaderAndEntries)
{
    const std::string path = WriteGoodImage(ScratchPath("good.exe"));
    const ProcessResult run = RunProgram(zelvora, {path});
    EXPECT_EQ(run.status, 0);
    EXPECT_EQ(run.out, HeaderLine(path) + GoodEntries);
    EXPECT_EQ(run.err, "");
}

TEST(Console, EmptyDescriptorTableGivesTheHeaderAlone)
{
    const std::string path = ScratchPath("noimports.dll");
    WriteBytes(path, BuildPe32({}).bytes);
    const ProcessResult run = RunProgram(zelvora, {path});
    EXPECT_EQ(run.status, 0);
    EXPECT_EQ(run.out, HeaderLine(path));
    EXPECT_EQ(run.err, "");
}

TEST(Console, EveryFailingPathCostsOnlyItself)
{
    const std::string good = WriteGoodImage(ScratchPath("good2.exe"));
    const std::string missing = ScratchPath("missing.dll");
    const std::string notPe = ScratchPath("text.txt");
    WriteBytes(notPe, {'M', 'Z', 'x'});
    const std::vector<std::string> paths = {missing, "", ScratchDirectory(), good, notPe, "-h", "/?"};
    const ProcessResult run = RunProgram(zelvora, paths);
    EXPECT_EQ(run.status, 0);
    std::string expectedOut;
    for (const std::string& path : paths) expectedOut += HeaderLine(path) + (path == good ? GoodEntries : "");
    EXPECT_EQ(run.out, expectedOut);
    std::string expectedErr;
    for (std::size_t i = 0; i + 1 < paths.size(); ++i) expectedErr += Failure;
    EXPECT_EQ(run.err, expectedErr);
}

TEST(Console, AllPathsFailingStillExitsZero)
{
    const ProcessResult run = RunProgram(zelvora, {"", ScratchPath("nothing-here")});
    EXPECT_EQ(run.status, 0);
    EXPECT_EQ(run.out, "Imports for :" + NL + HeaderLine(ScratchPath("nothing-here")));
    EXPECT_EQ(run.err, Failure + Failure);
}

TEST(Console, RepeatedPathPrintsItsBlockEachTime)
{
    const std::string path = WriteGoodImage(ScratchPath("twice.exe"));
    const ProcessResult run = RunProgram(zelvora, {path, path});
    EXPECT_EQ(run.status, 0);
    EXPECT_EQ(run.out, HeaderLine(path) + GoodEntries + HeaderLine(path) + GoodEntries);
}

TEST(Console, RelativePathStaysAsGiven)
{
    WriteGoodImage(ScratchPath("relative.exe"));
    const ProcessResult run = RunProgram(zelvora, {"relative.exe"}, ScratchDirectory());
    EXPECT_EQ(run.status, 0);
    EXPECT_EQ(run.out, HeaderLine("relative.exe") + GoodEntries);
}

#ifndef _WIN32
// Standard input closed at the start: the first file opened gets descriptor 0, a valid one.
TEST(Console, ClosedStandardInputLeavesDescriptorZeroToTheFiles)
{
    const std::string path = WriteGoodImage(ScratchPath("stdin-closed.exe"));
    const ProcessResult run = RunProgram("/bin/bash", {"-c", "exec \"$@\" <&-", "bash", zelvora, path, path});
    EXPECT_EQ(run.status, 0);
    EXPECT_EQ(run.out, HeaderLine(path) + GoodEntries + HeaderLine(path) + GoodEntries);
    EXPECT_EQ(run.err, "");
}
#endif

// Where two long texts part, for a failure message that does not print a megabyte.
std::string FirstDifference(const std::string& actual, const std::string& expected)
{
    std::size_t at = 0;
    while (at < actual.size() && at < expected.size() && actual[at] == expected[at]) ++at;
    if (at == actual.size() && at == expected.size()) return "none";
    const auto around = [at](const std::string& text) {
        const std::size_t from = at < 40 ? 0 : at - 40;
        return "\"" + text.substr(from, 80) + "\"";
    };
    return "at byte " + std::to_string(at) + " of " + std::to_string(actual.size()) + " (expected " +
           std::to_string(expected.size()) + "): " + around(actual) + " instead of " + around(expected);
}

// Line lengths without the newline around the line buffer of 4,096 bytes: with its newline
// the line is one byte short of the buffer, fills it exactly, is one byte over; without its
// newline it fills the buffer exactly, is one byte over.
const std::vector<std::size_t> LineLengthsAroundTheBuffer = {4094, 4095, 4096, 4097};

// Entry lines ("LONG.dll: " and a long function name) of those lengths and of about 1 MB:
// every byte arrives, each line with its newline, in the order of the file.
TEST(Console, LongEntryLinesArriveWhole)
{
    const std::string prefix = "LONG.dll: ";
    std::vector<std::size_t> lengths = LineLengthsAroundTheBuffer;
    lengths.push_back(1000000);
    std::vector<PeThunk> thunks;
    std::string entries;
    for (std::size_t i = 0; i < lengths.size(); ++i) {
        const std::string name = std::string(lengths[i] - prefix.size() - 1, 'a' + char(i)) + "z";
        ASSERT_EQ(prefix.size() + name.size(), lengths[i]);
        thunks.push_back(ByName(name));
        entries += prefix + name + NL;
    }
    const std::string path = ScratchPath("long-names.dll");
    WriteBytes(path, BuildPe32({{"LONG.dll", thunks}, {"SHORT.dll", {ByName("After")}}}).bytes);
    const ProcessResult run = RunProgram(zelvora, {path});
    EXPECT_EQ(run.status, 0);
    const std::string expected = HeaderLine(path) + entries + "SHORT.dll: After" + NL;
    EXPECT_TRUE(run.out == expected) << FirstDifference(run.out, expected);
    EXPECT_EQ(run.err, "");
}

// Header lines ("Imports for " PATH ":") of those lengths and of 10,000 bytes (together
// they fit on one Windows command line of at most 32,767 characters), for paths that do
// not exist: each header arrives whole, its failure on standard error.
TEST(Console, LongHeaderLinesArriveWhole)
{
    const std::string good = WriteGoodImage(ScratchPath("after-long-paths.exe"));
    const std::string headerText = HeaderLine("");  // "Imports for :" and the newline
    const std::size_t headerOverhead = headerText.size() - NL.size();
    std::vector<std::size_t> lengths = LineLengthsAroundTheBuffer;
    lengths.push_back(10000);
    std::vector<std::string> paths;
    std::string expectedOut;
    std::string expectedErr;
    for (std::size_t i = 0; i < lengths.size(); ++i) {
        paths.push_back(std::string(lengths[i] - headerOverhead - 1, 'p' + char(i)) + "q");
        ASSERT_EQ(HeaderLine(paths.back()).size() - NL.size(), lengths[i]);
        expectedOut += HeaderLine(paths.back());
        expectedErr += Failure;
    }
    paths.push_back(good);
    expectedOut += HeaderLine(good) + GoodEntries;
    const ProcessResult run = RunProgram(zelvora, paths, ScratchDirectory());
    EXPECT_EQ(run.status, 0);
    EXPECT_TRUE(run.out == expectedOut) << FirstDifference(run.out, expectedOut);
    EXPECT_EQ(run.err, expectedErr);
}

#ifndef _WIN32
// Runs `program` with both its streams on one packet-mode pipe (O_DIRECT): each write() of
// up to PIPE_BUF bytes becomes a packet of its own and each read() takes one packet whole,
// so the packets are the program's writes as it made them. `status` as RunProgram gives it.
std::vector<std::string> WritesIntoOnePipe(const std::string& program, const std::vector<std::string>& arguments,
                                           int& status)
{
    int pipeEnds[2];
    if (pipe2(pipeEnds, O_DIRECT | O_CLOEXEC) != 0) {
        ADD_FAILURE() << "pipe2(O_DIRECT): " << std::strerror(errno);
        return {};
    }
    Child child = StartProgram(program, arguments, pipeEnds[1], pipeEnds[1]);
    close(pipeEnds[1]);
    std::vector<std::string> packets;
    char packet[PIPE_BUF];
    for (;;) {
        // A child that neither writes nor ends is left to WaitForExitStatus, which kills it.
        pollfd readable{pipeEnds[0], POLLIN, 0};
        const int ready = poll(&readable, 1, WaitLimitSeconds() * 1000);
        if (ready < 0 && errno == EINTR) continue;
        if (ready == 0) break;
        const ssize_t got = read(pipeEnds[0], packet, sizeof packet);
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) break;
        packets.emplace_back(packet, std::size_t(got));
    }
    close(pipeEnds[0]);
    status = WaitForExitStatus(child);
    return packets;
}

// A line on a pipe is written whole, in one write(), so that listers writing into one pipe
// (xargs -P) never tear each other's lines: header lines, entry lines and failure lines on
// standard error, short ones and the longest that one write takes (4,095 characters and
// the newline: the line buffer, and PIPE_BUF, full).
TEST(Console, EachLineReachesAPipeInOneWrite)
{
    const std::string good = WriteGoodImage(ScratchPath("one-write-good.exe"));
    const std::string prefix = "LONG.dll: ";
    const std::string longName = std::string(4095 - prefix.size(), 'n');
    const std::string longEntryLine = prefix + longName + NL;
    const std::string longEntries = ScratchPath("one-write-long.dll");
    WriteBytes(longEntries, BuildPe32({{"LONG.dll", {ByName(longName), ByName("Short")}}}).bytes);
    const std::string missing = ScratchPath("one-write-missing.dll");
    const std::string longPath = std::string(4095 - (HeaderLine("").size() - NL.size()), 'p');
    ASSERT_EQ(longEntryLine.size(), std::size_t(PIPE_BUF));
    ASSERT_EQ(HeaderLine(longPath).size(), std::size_t(PIPE_BUF));

    int status = -1;
    const std::vector<std::string> packets =
        WritesIntoOnePipe(zelvora, {missing, good, longEntries, longPath}, status);
    EXPECT_EQ(status, 0);
    const std::vector<std::string> expected = {
        HeaderLine(missing), Failure,
        HeaderLine(good), "KERNEL32.dll: ExitProcess" + NL, "KERNEL32.dll: Sleep" + NL, "USER32.dll: #16" + NL,
        HeaderLine(longEntries), longEntryLine, "LONG.dll: Short" + NL,
        HeaderLine(longPath), Failure};
    const auto shown = [](const std::string& text) {
        std::string start = text.substr(0, 60);
        if (!start.empty() && start.back() == '\n') start.replace(start.size() - 1, 1, "\\n");
        return "\"" + start + "\" (" + std::to_string(text.size()) + " bytes)";
    };
    for (std::size_t at = 0; at < std::max(packets.size(), expected.size()); ++at) {
        ASSERT_TRUE(at < packets.size() && at < expected.size() && packets[at] == expected[at])
            << "write " << at + 1 << " of " << packets.size() << " (" << expected.size() << " lines expected): "
            << (at < packets.size() ? shown(packets[at]) : "none") << " instead of "
            << (at < expected.size() ? shown(expected[at]) : "none");
    }
}
#endif

#ifdef _WIN32
TEST(Console, WildcardArgumentsAreExpandedAtStartUp)
{
    WriteGoodImage(ScratchPath("wild_a.dll"));
    WriteGoodImage(ScratchPath("wild_b.dll"));
    const ProcessResult run = RunProgram(zelvora, {"wild_*.dll"}, ScratchDirectory());
    EXPECT_EQ(run.status, 0);
    EXPECT_EQ(run.out, HeaderLine("wild_a.dll") + GoodEntries + HeaderLine("wild_b.dll") + GoodEntries);
    EXPECT_EQ(run.err, "");
}
#endif

#ifndef _WIN32
// A header longer than the line buffer leaves piece by piece. When standard output takes
// none of it, the lister ends there: status 2, and the path is not even read.
TEST(Console, LongHeaderLineThatCannotBeWrittenEndsTheLister)
{
    if (access("/dev/full", W_OK) != 0) GTEST_SKIP() << "no /dev/full";
    const std::string longMissingPath = ScratchPath(std::string(5000, 'p'));
    const ProcessResult run =
        RunProgram("/bin/bash", {"-c", "exec \"$@\" > /dev/full", "bash", zelvora, longMissingPath});
    EXPECT_EQ(run.status, 2);
    EXPECT_EQ(run.err, "error: standard output could not be written\n");
}
#endif

}  // namespace

#ifndef _WIN32
// Names that would forge a line of their own and drive a terminal (its title, its screen),
// from a file whose path holds an escape too.
struct HostileFile {
    std::string path;
    std::string raw;    // what a file or a pipe receives: the bytes as stored
    std::string shown;  // what a terminal receives: each control byte as \xHH
};

HostileFile WriteHostileImage()
{
    // Shown, four times as long as the line buffer: written in several pieces.
    const std::string manyControls = std::string(4000, '\x01') + "Z";
    std::string manyShown;
    for (int count = 0; count < 4000; ++count) manyShown += "\\x01";
    HostileFile file;
    file.path = ScratchPath("hostile\x1b[2J.dll");
    WriteBytes(file.path, BuildPe32({{"EVIL.dll",
                                      {ByName("Sleep\nEVIL.dll: CreateRemoteThread"), ByName("\x1b]0;owned\x07"),
                                       ByName("tab\there\x7f\x01"), ByName("Plain"), ByName(manyControls)}}})
                              .bytes);
    file.raw = HeaderLine(file.path) + "EVIL.dll: Sleep\nEVIL.dll: CreateRemoteThread\n" +
               "EVIL.dll: \x1b]0;owned\x07\n" + "EVIL.dll: tab\there\x7f\x01\n" + "EVIL.dll: Plain\n" + "EVIL.dll: " + manyControls + "\n";
    file.shown = "Imports for " + ScratchDirectory() + "/hostile\\x1B[2J.dll:\n" +
                 "EVIL.dll: Sleep\\x0AEVIL.dll: CreateRemoteThread\n" + "EVIL.dll: \\x1B]0;owned\\x07\n" +
                 "EVIL.dll: tab\\x09here\\x7F\\x01\n" + "EVIL.dll: Plain\n" + "EVIL.dll: " + manyShown + "Z\n";
    return file;
}

// A pseudo-terminal in raw mode, so that what the program writes arrives unchanged (no
// newline turned into CR LF): the program still sees a terminal.
struct PseudoTerminal {
    int master = -1;
    int slave = -1;

    PseudoTerminal()
    {
        if (openpty(&master, &slave, nullptr, nullptr, nullptr) != 0) return;
        termios mode{};
        tcgetattr(slave, &mode);
        cfmakeraw(&mode);
        tcsetattr(slave, TCSANOW, &mode);
    }
    ~PseudoTerminal()
    {
        if (master >= 0) close(master);
        if (slave >= 0) close(slave);
    }

    // Everything written to the terminal, read as it comes, until every writer has closed it
    // (the read then fails with EIO).
    std::string ReadAll()
    {
        close(slave);
        slave = -1;
        std::string text;
        char buffer[4096];
        for (;;) {
            pollfd ready{master, POLLIN, 0};
            if (poll(&ready, 1, WaitLimitSeconds() * 1000) == 0) {
                ADD_FAILURE() << "the terminal's writers did not close it";
                return text;
            }
            const ssize_t got = read(master, buffer, sizeof buffer);
            if (got > 0) text.append(buffer, std::size_t(got));
            else if (got == 0 || errno != EINTR) return text;
        }
    }
};

// On a terminal every control byte of a path or an entry shows as \xHH; piped, the same
// run gives the bytes as stored.
TEST(Console, ControlBytesShowEscapedOnATerminalAndRawInAPipe)
{
    const HostileFile file = WriteHostileImage();
    const std::string missing = ScratchPath("missing\x1b]0;x\x07.dll");

    PseudoTerminal terminal;
    ASSERT_GE(terminal.master, 0) << "no pseudo-terminal: " << std::strerror(errno);
    ASSERT_TRUE(isatty(terminal.slave));
    Child child = StartProgram(zelvora, {file.path, missing}, terminal.slave, terminal.slave);
    EXPECT_EQ(terminal.ReadAll(), file.shown + "Imports for " + ScratchDirectory() +
                                      "/missing\\x1B]0;x\\x07.dll:\n" + Failure);
    EXPECT_EQ(WaitForExitStatus(child), 0);

    const ProcessResult piped = RunProgram(zelvora, {file.path, missing});
    EXPECT_EQ(piped.status, 0);
    EXPECT_EQ(piped.out, file.raw + HeaderLine(missing));
    EXPECT_EQ(piped.err, Failure);
}

// Each stream is judged by itself: standard error on a terminal leaves standard output, a
// file, byte for byte; the usage line shows the program's name escaped on the terminal.
TEST(Console, EachStreamIsEscapedOnlyWhereItIsATerminal)
{
    const HostileFile file = WriteHostileImage();
    const std::string outputPath = ScratchPath("output-beside-a-terminal.txt");
    {
        PseudoTerminal terminal;
        ASSERT_GE(terminal.master, 0);
        const ChildStream output = CreateOutputFile(outputPath);
        Child child = StartProgram(zelvora, {file.path, ScratchPath("missing.dll")}, output, terminal.slave);
        CloseChildStream(output);
        EXPECT_EQ(terminal.ReadAll(), Failure);
        EXPECT_EQ(WaitForExitStatus(child), 0);
        EXPECT_EQ(ReadWholeFile(outputPath), file.raw + HeaderLine(ScratchPath("missing.dll")));
    }
    {
        const std::string oddName = ScratchPath("zel\x1b[2Jvora");
        unlink(oddName.c_str());
        char* const program = realpath(zelvora.c_str(), nullptr);
        ASSERT_NE(program, nullptr);
        ASSERT_EQ(symlink(program, oddName.c_str()), 0);
        std::free(program);
        PseudoTerminal terminal;
        ASSERT_GE(terminal.master, 0);
        const ChildStream output = CreateOutputFile(outputPath);
        Child child = StartProgram(oddName, {}, output, terminal.slave);
        CloseChildStream(output);
        EXPECT_EQ(terminal.ReadAll(), "usage: " + ScratchDirectory() + "/zel\\x1B[2Jvora <file(s)>\n");
        EXPECT_EQ(WaitForExitStatus(child), 1);
        EXPECT_EQ(ReadWholeFile(outputPath), "");
    }
}
#endif
