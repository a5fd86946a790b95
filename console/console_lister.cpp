#include "console_lister.h"

#include <cerrno>
#include <cstring>
#include <new>
#include <string>

#ifdef _WIN32
#include <io.h>
#else
#include <unistd.h>
#endif

#include "import_list.h"

namespace {

constexpr int UsageStatus = 1;
// Output that never arrived, or a list that could not be built, is not a success.
constexpr int FaultStatus = 2;

// The C run time's descriptors of the standard streams. On Windows they are in text mode:
// the run time turns each newline into CR LF as it writes.
constexpr int StandardOutput = 1;
constexpr int StandardError = 2;

// Lines up to this length leave in one write together with their newline; a longer one (a
// crafted image can carry names of megabytes) leaves in two, without being copied.
constexpr std::size_t LineBufferSize = 4096;

bool WriteBytes(int descriptor, const char* bytes, std::size_t size)
{
    while (size > 0) {
#ifdef _WIN32
        const int written = _write(descriptor, bytes, size > (1u << 30) ? (1u << 30) : unsigned(size));
#else
        const ssize_t written = write(descriptor, bytes, size);
        if (written < 0 && errno == EINTR) continue;
#endif
        if (written <= 0) return false;
        bytes += written;
        size -= std::size_t(written);
    }
    return true;
}

// One line, written at once with no buffer in between (the flush per line), so both
// streams interleave in the order they were written.
bool WriteLine(int descriptor, const std::string& line)
{
    if (line.size() >= LineBufferSize)
        return WriteBytes(descriptor, line.data(), line.size()) && WriteBytes(descriptor, "\n", 1);
    char buffer[LineBufferSize];
    std::memcpy(buffer, line.data(), line.size());
    buffer[line.size()] = '\n';
    return WriteBytes(descriptor, buffer, line.size() + 1);
}

int ReportLostOutput()
{
    WriteLine(StandardError, "error: standard output could not be written");
    return FaultStatus;
}

}  // namespace

int RunConsoleLister(int argc, char** argv)
{
    if (argc <= 1) {
        const std::string programName = (argc == 1 && argv[0] != nullptr) ? argv[0] : "";
        WriteLine(StandardError, "usage: " + programName + " <file(s)>");
        return UsageStatus;
    }

    int status = 0;
    ImportList list;
    for (int index = 1; index < argc; ++index) {
        const std::string path = argv[index];
        if (!WriteLine(StandardOutput, "Imports for " + path + ":")) return ReportLostOutput();
        bool read = false;
        try {
            read = GetImportList(path, list, 1);
        } catch (const std::bad_alloc&) {
            ImportList().swap(list);  // give the memory back before going on
            WriteLine(StandardError, "GetImportList() failed: out of memory");
            status = FaultStatus;
            continue;
        }
        if (!read) {
            WriteLine(StandardError, "GetImportList() failed");
            continue;
        }
        for (const std::string& entry : list)
            if (!WriteLine(StandardOutput, entry)) return ReportLostOutput();
    }
    return status;
}
