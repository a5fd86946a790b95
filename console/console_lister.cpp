#include "console_lister.h"

#include <cerrno>
#include <cstring>
#include <initializer_list>
#include <new>
#include <string>
#include <string_view>

#ifdef _WIN32
#include <io.h>
#else
#include <unistd.h>
#endif

#include "import_list.h"

namespace {

constexpr int UsageStatus = 1;
// Output that never arrived, or memory that ran out while a list was built, is not a success.
// A file that cannot be read is reported on standard error and leaves the status as it was.
constexpr int FaultStatus = 2;

// The C run time's descriptors of the standard streams. On Windows they are in text mode:
// the run time turns each newline into CR LF as it writes.
constexpr int StandardOutput = 1;
constexpr int StandardError = 2;

// Lines shorter than this leave in one write together with their newline; a longer one (a
// crafted image can carry names of megabytes) leaves piece by piece and then its newline,
// without being copied.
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

// One line made of `pieces`, written at once with no buffer in between (the flush per line),
// so both streams interleave in the order they were written. Nothing here allocates: a line
// can still be written when memory has run out.
bool WriteLine(int descriptor, std::initializer_list<std::string_view> pieces)
{
    std::size_t length = 0;
    for (const std::string_view piece : pieces) length += piece.size();
    if (length >= LineBufferSize) {  // no room left in the buffer for the newline
        for (const std::string_view piece : pieces)
            if (!WriteBytes(descriptor, piece.data(), piece.size())) return false;
        return WriteBytes(descriptor, "\n", 1);
    }
    char buffer[LineBufferSize];
    std::size_t used = 0;
    for (const std::string_view piece : pieces) {
        std::memcpy(buffer + used, piece.data(), piece.size());
        used += piece.size();
    }
    buffer[used] = '\n';
    return WriteBytes(descriptor, buffer, used + 1);
}

int ReportLostOutput()
{
    WriteLine(StandardError, {"error: standard output could not be written"});
    return FaultStatus;
}

}  // namespace

int RunConsoleLister(int argc, char** argv)
{
    if (argc <= 1) {
        // Status 1 whether or not standard error takes the line; nothing here allocates.
        WriteLine(StandardError, {"usage: ", (argc == 1 && argv[0] != nullptr) ? argv[0] : "", " <file(s)>"});
        return UsageStatus;
    }

    int status = 0;
    ImportList list;
    for (int index = 1; index < argc; ++index) {
        const char* const path = argv[index];
        if (!WriteLine(StandardOutput, {"Imports for ", path, ":"})) return ReportLostOutput();
        bool read = false;
        try {
            // The reader takes its path as a std::string: the copy can run out of memory too.
            read = GetImportList(std::string(path), list, 1);
        } catch (const std::bad_alloc&) {
            ImportList().swap(list);  // give the memory back before going on
            WriteLine(StandardError, {"GetImportList() failed: out of memory"});
            status = FaultStatus;
            continue;
        }
        if (!read) {
            WriteLine(StandardError, {"GetImportList() failed"});
            continue;
        }
        for (const std::string& entry : list)
            if (!WriteLine(StandardOutput, {entry})) return ReportLostOutput();
    }
    return status;
}
