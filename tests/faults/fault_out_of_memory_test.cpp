// Memory running out while an import list grows, seen through the console lister: the
// failure goes to standard error, the status is not 0, no entry of that file is printed,
// and the next path is still processed.
//
// Two ways: this program runs the lister itself with an operator new that refuses every
// large block (the list's storage as it grows), and, on POSIX, the real zelvora runs under
// an address-space limit on a crafted image whose list needs far more than that limit.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <new>

#include "console_lister.h"
#include "failing_allocator.h"
#include "import_walk.h"
#include "pe_builder.h"
#include "test_support.h"

#ifdef _WIN32
#include <windows.h>
#else
#include <climits>
#include <unistd.h>
#endif

namespace {

// Refused only in the child run (--lister): blocks this large are the growing list's storage.
constexpr std::size_t LargeBlock = 64 * 1024;

const char* const ListerFlag = "--lister";
std::string zelvora;  // path of the real program, from the command line

const std::string& NL = ConsoleNewline;

const std::string OutOfMemory = "GetImportList() failed: out of memory" + NL;

std::string ThisProgram()
{
#ifdef _WIN32
    char path[MAX_PATH + 1] = {};
    GetModuleFileNameA(nullptr, path, MAX_PATH);
    return path;
#else
    char path[PATH_MAX + 1] = {};
    const ssize_t length = readlink("/proc/self/exe", path, PATH_MAX);
    return length > 0 ? std::string(path, std::size_t(length)) : std::string();
#endif
}

std::string GoodImage()
{
    const std::string path = ScratchPath("good.dll");
    WriteBytes(path, BuildPe32({{"KERNEL32.dll", {ByName("ExitProcess"), ByOrdinal(7)}}}).bytes);
    return path;
}
const std::string GoodEntries = "KERNEL32.dll: ExitProcess" + NL + "KERNEL32.dll: #7" + NL;

TEST(FaultOutOfMemory, ListerReportsAFailedListAndGoesOn)
{
    std::vector<PeThunk> thunks;
    for (int i = 0; i < 3000; ++i) thunks.push_back(ByName("Function" + std::to_string(i)));
    const std::string many = ScratchPath("many.dll");
    WriteBytes(many, BuildPe32({{"MANY.dll", thunks}}).bytes);
    const std::string good = GoodImage();

    const ProcessResult run = RunProgram(ThisProgram(), {ListerFlag, many, good, many});
    EXPECT_EQ(run.status, 2);
    EXPECT_EQ(run.out, HeaderLine(many) + HeaderLine(good) + GoodEntries + HeaderLine(many));
    EXPECT_EQ(run.err, OutOfMemory + OutOfMemory);
}

#if defined(_WIN32) || defined(__SANITIZE_ADDRESS__)
TEST(FaultOutOfMemory, RealProgramUnderAnAddressSpaceLimit)
{
    // Windows has no address-space limit to set from here; AddressSanitizer reserves
    // terabytes of shadow memory and cannot start under one.
    GTEST_SKIP() << "no address-space limit for this build";
}
#else
// 4 descriptors share one array of 25000 thunks that all name the same 1000-character
// function: 100000 entries, about 100 MB of text, from a file of about 100 KB.
std::vector<unsigned char> HugeListImage(std::size_t& entries)
{
    constexpr int Thunks = 25000;
    std::vector<PeThunk> thunks(Thunks, RawThunk(1));
    thunks[0] = ByName(std::string(1000, 'F'));
    PeImage image = BuildPe32({{"HUGE.dll", thunks}, {"B.dll", {}}, {"C.dll", {}}, {"D.dll", {}}});
    const std::uint32_t name = image.RvaOf(image.layout.hintNames[0][0]);
    for (int t = 0; t < Thunks; ++t) image.Put32(image.layout.thunkArrays[0] + 4 * t, name);
    const std::uint32_t sharedArray = image.RvaOf(image.layout.thunkArrays[0]);
    for (int d = 1; d < 4; ++d) image.Put32(image.layout.descriptors[d] + 16, sharedArray);
    entries = 4 * Thunks;
    return image.bytes;
}

TEST(FaultOutOfMemory, RealProgramUnderAnAddressSpaceLimit)
{
    std::size_t entries = 0;
    const std::vector<unsigned char> bytes = HugeListImage(entries);
    {
        // Without a limit the image is read in full: what fails below is memory alone.
        ImportList list;
        ASSERT_TRUE(ReadImportDirectory(bytes.data(), bytes.size(), list, 1));
        ASSERT_EQ(list.size(), entries);
    }
    const std::string huge = ScratchPath("huge.dll");
    WriteBytes(huge, bytes);
    const std::string good = GoodImage();

    // 64 MiB of address space: enough for the program, far from enough for the list.
    const ProcessResult run =
        RunProgram("/bin/sh", {"-c", "ulimit -v 65536 && exec \"$0\" \"$@\"", zelvora, huge, good});
    EXPECT_EQ(run.status, 2);
    EXPECT_EQ(run.out, HeaderLine(huge) + HeaderLine(good) + GoodEntries);
    EXPECT_EQ(run.err, OutOfMemory);
}
#endif

}  // namespace

int main(int argc, char** argv)
{
    if (argc >= 2 && std::strcmp(argv[1], ListerFlag) == 0) {
        FailAllocationsOfAtLeast(LargeBlock);
        return RunConsoleLister(argc - 1, argv + 1);
    }
    testing::InitGoogleTest(&argc, argv);
    if (argc != 2) {
        std::fprintf(stderr, "usage: %s PATH-OF-ZELVORA\n", argv[0]);
        return 2;
    }
    zelvora = NativePath(argv[1]);
    return RUN_ALL_TESTS();
}
