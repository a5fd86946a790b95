// Many reader calls on good, malformed and missing files leave nothing behind: no open
// descriptor (POSIX; nothing is mapped there), no handle that keeps the file from being opened
// without sharing or deleted (Windows).
#include <gtest/gtest.h>

#include "import_list.h"
#include "mapped_image.h"
#include "pe_builder.h"
#include "test_support.h"

#ifdef _WIN32
#include <windows.h>
#else
#include <dirent.h>
#endif

// The reader's inner parts, which this tests below its interface.
using namespace zelvora::detail;

namespace {

struct FileCase {
    std::string name;
    std::vector<unsigned char> bytes;
    bool exists = true;
};

std::vector<FileCase> FileCases()
{
    const PeImage good = BuildPe32({{"KERNEL32.dll", {ByName("ExitProcess"), ByOrdinal(7)}},
                                    {"USER32.dll", {ByName("MessageBoxA")}}});
    std::vector<FileCase> cases;
    cases.push_back({"good.dll", good.bytes});
    cases.push_back({"no-imports.dll", BuildPe32({}).bytes});
    cases.push_back({"empty.dll", {}});
    cases.push_back({"text.dll", {'h', 'e', 'l', 'l', 'o'}});
    FileCase notMz{"not-mz.dll", good.bytes};
    notMz.bytes[0] = 'X';
    cases.push_back(notMz);
    FileCase noPe{"no-pe.dll", good.bytes};
    noPe.bytes[good.layout.ntHeaders] = 'X';
    cases.push_back(noPe);
    PeImage noSection = good;
    noSection.Put32(good.layout.ntHeaders + 128, 0x00500000);
    cases.push_back({"rva-in-no-section.dll", noSection.bytes});
    // Cut inside the thunk array: the walk runs out of bytes half-way.
    FileCase truncated{"truncated.dll", good.bytes};
    truncated.bytes.resize(good.layout.thunkArrays[0] + 2);
    cases.push_back(truncated);
    // The last module name has no terminating zero before the end of the file.
    PeImage unterminated = good;
    unterminated.bytes.resize(unterminated.layout.moduleNames[1] + 3);
    cases.push_back({"unterminated.dll", unterminated.bytes});
    cases.push_back({"missing.dll", {}, false});
    return cases;
}

#ifdef _WIN32
// The reader's open asks for no sharing: this open succeeds only when nobody else holds
// the file, and the delete only when no handle or mapped view is left on it.
bool OpenExclusivelyAndDelete(const std::string& path)
{
    HANDLE file = CreateFileA(path.c_str(), GENERIC_READ, 0, nullptr, OPEN_EXISTING, 0, nullptr);
    if (file == INVALID_HANDLE_VALUE) return false;
    CloseHandle(file);
    return DeleteFileA(path.c_str()) != 0;
}
#endif

// The probes above do see a file that is held: otherwise the test below proves nothing.
TEST(FaultDescriptors, ProbesSeeAnOpenImage)
{
    const std::string path = ScratchPath("held.dll");
    WriteBytes(path, FileCases()[0].bytes);
#ifndef _WIN32
    const int descriptorsBefore = OpenDescriptorCount();
    MappedImage image;
    ASSERT_TRUE(OpenMappedImage(path, image));
    EXPECT_EQ(OpenDescriptorCount(), descriptorsBefore + 1);
    CloseMappedImage(image);
    EXPECT_EQ(OpenDescriptorCount(), descriptorsBefore);
#else
    MappedImage image;
    ASSERT_TRUE(OpenMappedImage(path, image));
    EXPECT_FALSE(OpenExclusivelyAndDelete(path));
    CloseMappedImage(image);
    EXPECT_TRUE(OpenExclusivelyAndDelete(path));
#endif
}

TEST(FaultDescriptors, ManyCallsLeaveNothingOpen)
{
    const std::vector<FileCase> cases = FileCases();
    for (const FileCase& file : cases)
        if (file.exists) WriteBytes(ScratchPath(file.name), file.bytes);
#ifndef _WIN32
    const int descriptorsBefore = OpenDescriptorCount();
#endif
    ImportList list;
    for (int round = 0; round < 200; ++round) {
        const ImportListMode mode = round % 3 == 2 ? -1 : round % 3;
        for (const FileCase& file : cases) {
            const std::string path = ScratchPath(file.name);
            const bool read = GetImportList(path, list, mode);
            EXPECT_EQ(read, file.name == "good.dll" || file.name == "no-imports.dll") << path;
#ifdef _WIN32
            if (file.exists) {
                ASSERT_TRUE(OpenExclusivelyAndDelete(path)) << path << " is still held, round " << round;
                WriteBytes(path, file.bytes);
            }
#endif
        }
#ifndef _WIN32
        ASSERT_EQ(OpenDescriptorCount(), descriptorsBefore) << "round " << round;
#endif
    }
}

}  // namespace
