// The built zelvora program, run as a process: its streams and exit status.
#include <gtest/gtest.h>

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

}  // namespace
