#include "console_lister.h"

#include <cerrno>
#include <cstring>
#include <initializer_list>
#include <new>
#include <string>
#include <string_view>
#include <utility>

#ifdef _WIN32
#include <io.h>
#include <windows.h>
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
bool WriteRawLine(int descriptor, std::initializer_list<std::string_view> pieces)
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

bool IsControlByte(unsigned char byte)
{
    return byte < 0x20 || byte == 0x7F;
}

// The same line for a terminal: each control byte of it shows as \xHH, so that a file's names
// can neither start a line of their own nor send the terminal a command. Written through the
// buffer, as many times as it fills.
bool WriteShownLine(int descriptor, std::initializer_list<std::string_view> pieces)
{
    constexpr char Digits[] = "0123456789ABCDEF";
    constexpr std::size_t Widest = 4;  // \xHH
    char buffer[LineBufferSize];
    std::size_t used = 0;
    for (const std::string_view piece : pieces) {
        for (const char character : piece) {
            if (used + Widest > LineBufferSize) {
                if (!WriteBytes(descriptor, buffer, used)) return false;
                used = 0;
            }
            const auto byte = static_cast<unsigned char>(character);
            if (!IsControlByte(byte)) {
                buffer[used++] = character;
                continue;
            }
            buffer[used++] = '\\';
            buffer[used++] = 'x';
            buffer[used++] = Digits[byte >> 4];
            buffer[used++] = Digits[byte & 0xF];
        }
    }
    if (used == LineBufferSize && !WriteBytes(descriptor, buffer, std::exchange(used, 0))) return false;
    buffer[used] = '\n';
    return WriteBytes(descriptor, buffer, used + 1);
}

// A standard stream that shows on a terminal (on Windows, a console) gets its lines shown
// safely; a file or a pipe gets them byte for byte.
struct Stream {
    int descriptor;
    bool terminal;
};

bool ShowsOnATerminal(int descriptor)
{
#ifdef _WIN32
    // _isatty holds for every character device (NUL, a serial port); only a console shows.
    const intptr_t handle = _get_osfhandle(descriptor);
    DWORD mode = 0;
    return handle != -1 && GetConsoleMode(reinterpret_cast<HANDLE>(handle), &mode) != 0;
#else
    return isatty(descriptor) == 1;
#endif
}

bool WriteLine(const Stream& stream, std::initializer_list<std::string_view> pieces)
{
    return stream.terminal ? WriteShownLine(stream.descriptor, pieces) : WriteRawLine(stream.descriptor, pieces);
}

int ReportLostOutput(const Stream& error)
{
    WriteLine(error, {"error: standard output could not be written"});
    return FaultStatus;
}

}  // namespace

int RunConsoleLister(int argc, char** argv)
{
    const Stream output{StandardOutput, ShowsOnATerminal(StandardOutput)};
    const Stream error{StandardError, ShowsOnATerminal(StandardError)};
    if (argc <= 1) {
        // Status 1 whether or not standard error takes the line; nothing here allocates.
        WriteLine(error, {"usage: ", (argc == 1 && argv[0] != nullptr) ? argv[0] : "", " <file(s)>"});
        return UsageStatus;
    }

    int status = 0;
    ImportList list;
    for (int index = 1; index < argc; ++index) {
        const char* const path = argv[index];
        if (!WriteLine(output, {"Imports for ", path, ":"})) return ReportLostOutput(error);
        bool read = false;
        try {
            // The reader takes its path as a std::string: the copy can run out of memory too.
            read = GetImportList(std::string(path), list, 1);
        } catch (const std::bad_alloc&) {
            ImportList().swap(list);  // give the memory back before going on
            WriteLine(error, {"GetImportList() failed: out of memory"});
            status = FaultStatus;
            continue;
        }
        if (!read) {
            WriteLine(error, {"GetImportList() failed"});
            continue;
        }
        for (const std::string& entry : list)
            if (!WriteLine(output, {entry})) return ReportLostOutput(error);
    }
    return status;
}
