#include "console_lister.h"

#include <iostream>
#include <new>
#include <string>

#include "import_list.h"

namespace {

constexpr int UsageStatus = 1;
// Output that never arrived, or a list that could not be built, is not a success.
constexpr int FaultStatus = 2;

// One line, flushed at once, so both streams interleave in the order they were written.
bool WriteLine(std::ostream& stream, const std::string& line)
{
    stream << line << '\n';
    stream.flush();
    return static_cast<bool>(stream);
}

int ReportLostOutput()
{
    WriteLine(std::cerr, "error: standard output could not be written");
    return FaultStatus;
}

}  // namespace

int RunConsoleLister(int argc, char** argv)
{
    // Nothing here writes through C stdio, so the C++ streams need not go through it: each
    // line then reaches the system as one write from the stream's own buffer, without the
    // stdio layer's locking and copying on every insertion. Text mode and the flush after
    // every line stay as they were.
    std::ios::sync_with_stdio(false);
    if (argc <= 1) {
        const std::string programName = (argc == 1 && argv[0] != nullptr) ? argv[0] : "";
        WriteLine(std::cerr, "usage: " + programName + " <file(s)>");
        return UsageStatus;
    }

    int status = 0;
    ImportList list;
    for (int index = 1; index < argc; ++index) {
        const std::string path = argv[index];
        if (!WriteLine(std::cout, "Imports for " + path + ":")) return ReportLostOutput();
        bool read = false;
        try {
            read = GetImportList(path, list, 1);
        } catch (const std::bad_alloc&) {
            ImportList().swap(list);  // give the memory back before going on
            WriteLine(std::cerr, "GetImportList() failed: out of memory");
            status = FaultStatus;
            continue;
        }
        if (!read) {
            WriteLine(std::cerr, "GetImportList() failed");
            continue;
        }
        for (const std::string& entry : list)
            if (!WriteLine(std::cout, entry)) return ReportLostOutput();
    }
    return status;
}
