// Memory running out while an import list grows, seen through the console lister: the
// failure goes to standard error, the status is not 0, no entry of that file is printed,
// and the next path is still processed.
//
// Three ways: this program runs the lister itself with an operator new that refuses every
// large block (the list's storage as it grows), or that refuses one allocation, each one of
// a whole run in turn; and the real zelvora runs with little address space left on a
// crafted image whose list needs far more than that.
#include <gtest/gtest.h>

#include <cstdio>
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

#include <algorithm>

#include "windows_process.h"
#else
#include <climits>
#include <unistd.h>
#endif

// The reader's inner parts, which this tests below its interface.
using namespace zelvora::detail;

namespace {

// Refused only in the child run (--lister): blocks this large are the growing list's storage.
constexpr std::size_t LargeBlock = 64 * 1024;

const char* const ListerFlag = "--lister";
// The child run that refuses only the N-th allocation: --refuse-one N PROGRAM-NAME PATH...
// Its status is the lister's plus ReturnedFlag, plus RefusedFlag when an allocation was
// refused; any other status is a death (POSIX: 128 + signal; Windows: 3 after abort).
const char* const RefuseOneFlag = "--refuse-one";
constexpr int RefusedFlag = 16;
constexpr int ReturnedFlag = 32;
#ifdef _WIN32
// The child run that starts a program with only so many bytes of address space free:
// --address-space-left BYTES PROGRAM ARGUMENT...; its status is the program's.
const char* const AddressSpaceLeftFlag = "--address-space-left";
#endif
std::string zelvoraPath;  // path of the real program, from the command line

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

// One run of the lister (in a child, so that std::terminate shows as a death) with its N-th
// allocation refused.
struct RefusedRun {
    bool returned = false;  // false: the child died; process.status tells how
    int status = -1;        // the lister's
    bool refused = false;
    ProcessResult process;
};

RefusedRun RunRefusingOnly(long number, const std::vector<std::string>& listerArguments)
{
    std::vector<std::string> arguments = {RefuseOneFlag, std::to_string(number)};
    arguments.insert(arguments.end(), listerArguments.begin(), listerArguments.end());
    RefusedRun run;
    run.process = RunProgram(ThisProgram(), arguments);
    const int status = run.process.status;
    run.returned = status >= ReturnedFlag && status < 2 * ReturnedFlag;
    if (run.returned) {
        run.refused = (status & RefusedFlag) != 0;
        run.status = status & (RefusedFlag - 1);
    }
    return run;
}

// Every allocation of a run over a good file, a failing one and another good file is
// refused in turn, from the first until a run needs no more: the lister survives each, its
// status is 2 when something was refused and 0 otherwise, and each path is handled as without
// the refusal except the one whose list could not be built (its header, then the report).
// Also the usage line, which needs no allocation at all.
TEST(FaultOutOfMemory, EveryAllocationOfARunRefusedInTurn)
{
    const std::string good = GoodImage();
    // Entries come and go before the walk fails at the second module's name.
    PeImage broken = BuildPe32({{"KERNEL32.dll", {ByName("ExitProcess"), ByName("GetLastError")}},
                                {"USER32.dll", {ByName("MessageBoxA")}}});
    broken.Put32(broken.layout.descriptors[1] + 12, 0x7FFFFFF0);
    const std::string failing = ScratchPath("failing-after-entries.dll");
    WriteBytes(failing, broken.bytes);
    const std::string other = ScratchPath("another-good-file.dll");
    WriteBytes(other, BuildPe32({{"ADVAPI32.dll", {ByName("RegCloseKey"), ByOrdinal(300)}},
                                 {"USER32.dll", {ByName("MessageBoxA")}}})
                          .bytes);
    const std::string otherEntries =
        "ADVAPI32.dll: RegCloseKey" + NL + "ADVAPI32.dll: #300" + NL + "USER32.dll: MessageBoxA" + NL;

    struct Path {
        std::string path;
        std::string entries;  // on standard output after the header
        bool fails;           // "GetImportList() failed" on standard error
    };
    const std::vector<Path> paths = {{good, GoodEntries, false}, {failing, "", true}, {other, otherEntries, false}};
    std::vector<std::string> listerArguments = {"zelvora-under-test"};
    for (const Path& path : paths) listerArguments.push_back(path.path);
    // What the run writes when the list of paths[refusedAt] runs out of memory (none: -1).
    const auto expected = [&](int refusedAt) {
        ProcessResult result;
        for (int i = 0; i < int(paths.size()); ++i) {
            result.out += HeaderLine(paths[i].path) + (i == refusedAt ? "" : paths[i].entries);
            if (i == refusedAt) result.err += OutOfMemory;
            else if (paths[i].fails) result.err += "GetImportList() failed" + NL;
        }
        return result;
    };

    constexpr long Limit = 100000;
    long number = 1;
    int lastRefusedAt = 0;
    for (;; ++number) {
        ASSERT_LT(number, Limit) << "the run never completed without a refusal";
        const RefusedRun run = RunRefusingOnly(number, listerArguments);
        ASSERT_TRUE(run.returned) << "allocation " << number << ": the lister died, status "
                                  << run.process.status << "; err:\n" << run.process.err;
        if (!run.refused) {
            EXPECT_EQ(run.status, 0) << "allocation " << number << " (none refused)";
            EXPECT_EQ(run.process.out, expected(-1).out);
            EXPECT_EQ(run.process.err, expected(-1).err);
            break;
        }
        ASSERT_EQ(run.status, 2) << "allocation " << number << " refused: " << run.process.err;
        // The file at hand is the one whose header is not followed by what it holds; the
        // point moves forward as the refusal does.
        int refusedAt = lastRefusedAt;
        while (refusedAt < int(paths.size()) &&
               (run.process.out != expected(refusedAt).out || run.process.err != expected(refusedAt).err))
            ++refusedAt;
        ASSERT_LT(refusedAt, int(paths.size()))
            << "allocation " << number << " refused; out:\n" << run.process.out << "err:\n" << run.process.err;
        lastRefusedAt = refusedAt;
    }
    std::printf("a run over %zu paths makes %ld allocations\n", paths.size(), number - 1);
    EXPECT_GT(number, long(paths.size())) << "fewer allocations than paths: nothing was swept";
    EXPECT_EQ(lastRefusedAt, int(paths.size()) - 1) << "no refusal fell on the last path";

    // The usage line, swept the same way (it needs no allocation: the first run completes):
    // status 1 whenever the line is written, never 0, never a death.
    const std::string usageLine = "usage: zelvora-under-test <file(s)>" + NL;
    for (long usageNumber = 1;; ++usageNumber) {
        ASSERT_LT(usageNumber, Limit) << "the usage run never completed without a refusal";
        const RefusedRun usage = RunRefusingOnly(usageNumber, {"zelvora-under-test"});
        ASSERT_TRUE(usage.returned) << "usage, allocation " << usageNumber << ": the lister died, status "
                                    << usage.process.status << "; err:\n" << usage.process.err;
        EXPECT_EQ(usage.process.out, "");
        if (usage.process.err == usageLine) EXPECT_EQ(usage.status, 1) << "usage, allocation " << usageNumber;
        else EXPECT_NE(usage.status, 0) << "usage, allocation " << usageNumber;
        if (!usage.refused) {
            EXPECT_EQ(usage.process.err, usageLine);
            break;
        }
    }
}

#ifdef __SANITIZE_ADDRESS__
TEST(FaultOutOfMemory, RealProgramUnderAnAddressSpaceLimit)
{
    GTEST_SKIP() << "AddressSanitizer's program cannot run out of memory as a user's does: its "
                    "shadow memory takes terabytes of address space, and its operator new ends "
                    "the program instead of throwing std::bad_alloc";
}
#else
// 4 descriptors share one array of 150,000 thunks that all import ordinal 1: 600,000 entries,
// within the reader's budget (25 MB of its ceiling of 32 MiB) for a file of about 600 KB
// followed by zeros up to 4 MiB. Each entry is a short text kept inside its std::string, so
// the list's array is nearly all of its memory: growing it past 524,288 entries takes 16 MB
// (32-bit: 12) for the old array and 32 MB (24) for the new one at once.
std::vector<unsigned char> HugeListImage(std::size_t& entries)
{
    constexpr int Thunks = 150000;
    PeImage image = BuildPe32({{"HUGE.dll", std::vector<PeThunk>(Thunks, ByOrdinal(1))}, {"B.dll", {}},
                               {"C.dll", {}}, {"D.dll", {}}});
    const std::uint32_t sharedArray = image.RvaOf(image.layout.thunkArrays[0]);
    for (int d = 1; d < 4; ++d) image.Put32(image.layout.descriptors[d] + 16, sharedArray);
    entries = 4 * Thunks;
    image.bytes.resize(4 * 1024 * 1024);
    return image.bytes;
}

// 32 MiB of address space: enough for the program and the file's mapping, not for the
// list's arrays when it grows.
constexpr unsigned long AddressSpaceLimit = 32ul * 1024 * 1024;

#ifdef _WIN32
bool RunningUnderWine()
{
    return GetProcAddress(GetModuleHandleA("ntdll.dll"), "wine_get_version") != nullptr;
}
#endif

TEST(FaultOutOfMemory, RealProgramUnderAnAddressSpaceLimit)
{
#ifdef _WIN32
    if (sizeof(void*) == 8 && RunningUnderWine())
        GTEST_SKIP() << "a 64-bit address space is too large to fill under Wine, which marks every page "
                        "of a reservation: one of 64 TiB takes 18 s, and 128 TiB are to fill (the 32-bit "
                        "build runs this case)";
#endif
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

#ifdef _WIN32
    // Windows sets no address-space limit on a process (and Wine keeps no job memory limit):
    // the child run reserves all of zelvora's free address space but this much before
    // zelvora's first instruction.
    const ProcessResult run = RunProgram(
        ThisProgram(), {AddressSpaceLeftFlag, std::to_string(AddressSpaceLimit), zelvoraPath, huge, good});
#else
    const ProcessResult run = RunProgram(
        "/bin/sh", {"-c", "ulimit -v " + std::to_string(AddressSpaceLimit / 1024) + " && exec \"$0\" \"$@\"",
                    zelvoraPath, huge, good});
#endif
    EXPECT_EQ(run.status, 2) << run.err;
    EXPECT_EQ(run.out, HeaderLine(huge) + HeaderLine(good) + GoodEntries);
    EXPECT_EQ(run.err, OutOfMemory);
}
#endif

#ifdef _WIN32
// Reserves all of the (suspended) process's free address space that the system would hand
// out, then gives back `left` bytes in one piece: all that the process can still map or
// allocate. Empty, or what failed.
std::string ReserveAllBut(HANDLE process, SIZE_T left)
{
    SYSTEM_INFO system;
    GetSystemInfo(&system);
    struct Reservation {
        char* base;
        SIZE_T size;
    };
    std::vector<Reservation> reserved;
    // Largest first: each size as often as it is given, then half of it.
    for (SIZE_T size = SIZE_T(1) << (sizeof(void*) == 8 ? 46 : 30); size >= system.dwAllocationGranularity;
         size /= 2) {
        while (void* base = VirtualAllocEx(process, nullptr, size, MEM_RESERVE, PAGE_NOACCESS))
            reserved.push_back({static_cast<char*>(base), size});
    }
    const auto spare = std::find_if(reserved.begin(), reserved.end(),
                                    [&](const Reservation& reservation) { return reservation.size >= left; });
    if (spare == reserved.end()) return "no " + std::to_string(left) + " bytes of address space in one piece";
    if (!VirtualFreeEx(process, spare->base, 0, MEM_RELEASE) ||
        (spare->size > left &&
         !VirtualAllocEx(process, spare->base + left, spare->size - left, MEM_RESERVE, PAGE_NOACCESS)))
        return "the spare piece not given back, error " + std::to_string(GetLastError());
    return "";
}

// The child run of --address-space-left: `program` started suspended on this process's own
// standard streams, its address space filled, then let run.
int RunWithAddressSpaceLeft(SIZE_T left, const char* program, int argc, char** argv)
{
    std::string commandLine = "\"" + std::string(program) + "\"";
    for (int i = 0; i < argc; ++i) commandLine += " \"" + std::string(argv[i]) + "\"";
    STARTUPINFOA startup = {};
    startup.cb = sizeof startup;
    startup.dwFlags = STARTF_USESTDHANDLES;
    startup.hStdInput = GetStdHandle(STD_INPUT_HANDLE);
    startup.hStdOutput = GetStdHandle(STD_OUTPUT_HANDLE);
    startup.hStdError = GetStdHandle(STD_ERROR_HANDLE);
    PROCESS_INFORMATION child = {};
    if (!CreateProcessOrRetryWineStartup(program, commandLine.data(), TRUE, CREATE_SUSPENDED, nullptr, &startup,
                                         &child)) {
        std::fprintf(stderr, "%s: not started, error %lu\n", program, GetLastError());
        return 100;
    }
    const std::string failure = ReserveAllBut(child.hProcess, left);
    if (!failure.empty()) {
        TerminateProcess(child.hProcess, 101);
        std::fprintf(stderr, "%s: address space not filled: %s\n", program, failure.c_str());
        return 101;
    }
    ResumeThread(child.hThread);
    DWORD status = 102;
    if (WaitForSingleObject(child.hProcess, DWORD(WaitLimitSeconds()) * 1000) != WAIT_OBJECT_0) {
        TerminateProcess(child.hProcess, 102);
        std::fprintf(stderr, "%s: still running after %d s\n", program, WaitLimitSeconds());
    } else {
        GetExitCodeProcess(child.hProcess, &status);
    }
    return int(status);
}
#endif

}  // namespace

int main(int argc, char** argv)
{
    if (argc >= 2 && std::strcmp(argv[1], ListerFlag) == 0) {
        FailAllocationsOfAtLeast(LargeBlock);
        return RunConsoleLister(argc - 1, argv + 1);
    }
    if (argc >= 4 && std::strcmp(argv[1], RefuseOneFlag) == 0) {
        FailOnlyAllocation(std::strtol(argv[2], nullptr, 10));
        const int status = RunConsoleLister(argc - 3, argv + 3);
        const bool refused = AllocationWasRefused();
        StopFailingAllocations();
        return ReturnedFlag + status + (refused ? RefusedFlag : 0);
    }
#ifdef _WIN32
    if (argc >= 4 && std::strcmp(argv[1], AddressSpaceLeftFlag) == 0)
        return RunWithAddressSpaceLeft(std::strtoull(argv[2], nullptr, 10), argv[3], argc - 4, argv + 4);
#endif
    testing::InitGoogleTest(&argc, argv);
    if (argc != 2) {
        std::fprintf(stderr, "usage: %s PATH-OF-ZELVORA\n", argv[0]);
        return 2;
    }
    zelvoraPath = NativePath(argv[1]);
    return RUN_ALL_TESTS();
}
