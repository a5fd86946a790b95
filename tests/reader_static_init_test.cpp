// A program whose own globals call the reader while static initialisation is still under way,
// before the reader's own globals would be built in link order: this object comes before the
// library on the link line, so its initialisers run first unless the reader's are given an
// earlier priority. The calls must list exactly what they list in main.
#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>

#include <unistd.h>

#include "import_list.h"
#include "pe_builder.h"

namespace {

struct EarlyCall {
    std::string separator;  // ImportSeparator as a global initialiser reads it
    bool fromFile = false;
    ImportListFailure fileFailure = ImportListFailure::NotOpened;
    ImportList fileEntries;
    bool fromMemory = false;
    ImportList memoryEntries;
    ImportList modules;
};

std::vector<unsigned char> Image()
{
    return BuildPe32({{"KERNEL32.dll", {ByName("ExitProcess"), ByOrdinal(7)}}, {"USER32.dll", {ByName("MessageBoxA")}}})
        .bytes;
}

std::string ImagePath()
{
    const char* directory = std::getenv("TMPDIR");
    return std::string(directory != nullptr && *directory != '\0' ? directory : "/tmp") + "/zelvora-static-init-" +
           std::to_string(getpid()) + ".dll";
}

EarlyCall Call()
{
    EarlyCall call;
    call.separator = ImportSeparator;
    const std::vector<unsigned char> bytes = Image();
    const std::string path = ImagePath();
    std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()),
                                                std::streamsize(bytes.size()));
    call.fromFile = GetImportList(path, call.fileEntries, 1, call.fileFailure);
    std::remove(path.c_str());
    call.fromMemory = GetImportListFromMemory(bytes.data(), bytes.size(), call.memoryEntries, 1);
    GetImportListFromMemory(bytes.data(), bytes.size(), call.modules, 0);
    return call;
}

// Built during static initialisation, at default priority.
const EarlyCall AtStart = Call();

// At exit, after the main thread's thread-local objects have gone (the reader's blocks for
// files among them), a global's destructor calls the reader once more: it lists as in main.
// The test program's status says so: 0 only when it does.
struct LateCall {
    ~LateCall()
    {
        const EarlyCall atEnd = Call();
        if (!atEnd.fromFile || atEnd.fileEntries != AtStart.fileEntries || atEnd.memoryEntries != AtStart.memoryEntries) {
            std::fputs("a call from a global's destructor at exit did not list as in main\n", stderr);
            std::fflush(stderr);
            _exit(1);
        }
    }
} AtEnd;

TEST(ReaderStaticInit, CallsBeforeMainListWhatTheyListInMain)
{
    const EarlyCall inMain = Call();
    ASSERT_TRUE(inMain.fromFile);
    ASSERT_EQ(inMain.fileEntries.size(), 3u);
    EXPECT_EQ(inMain.fileEntries[0], "KERNEL32.dll: ExitProcess");
    EXPECT_EQ(AtStart.separator, ": ");
    EXPECT_EQ(AtStart.fromFile, inMain.fromFile);
    EXPECT_EQ(AtStart.fileFailure, ImportListFailure::None);
    EXPECT_EQ(AtStart.fileEntries, inMain.fileEntries);
    EXPECT_EQ(AtStart.fromMemory, inMain.fromMemory);
    EXPECT_EQ(AtStart.memoryEntries, inMain.memoryEntries);
    EXPECT_EQ(AtStart.modules, inMain.modules);
}

}  // namespace
