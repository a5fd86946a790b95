/*
 * Reads an image file's import list, by path or from bytes already in memory, and turns a failure
 * reason into text. The path overloads clear the list and hand the file to WalkImageFile, whose
 * callback runs the import walk with a text budget derived from the file's size. The shorter
 * overloads supply their own failure and open-error values and drop them. Every overload returns
 * true only when the failure is None, and the path version leaves the list empty otherwise.
 */
#include "import_list.h"

#include "import_walk.h"
#include "mapped_image.h"

using namespace zelvora::detail;

namespace {

// The reason left when std::bad_alloc passes on: the texts did not fit, here into memory.
constexpr ImportListFailure OutOfMemoryFailure = ImportListFailure::TooLarge;

}  // namespace

bool GetImportList(const std::string& path, ImportList& list, ImportListMode mode, ImportListFailure& failure,
                   int& openError)
{
    // Cleared first so that a failure before the walk starts, such as a file that cannot be
    // opened, still leaves no earlier entries.
    list.clear();
    // The pack `bytes...` lets one callback forward whatever arguments the file walker passes to
    // the matching WalkImportDirectory overload.
    WalkImageFile(path, failure, openError, [&](std::size_t size, const auto&... bytes) {
        return WalkImportDirectory(bytes..., list, mode, ImportTextBudget(size));
    });
    if (failure == ImportListFailure::None) return true;
    list.clear();
    return false;
}

bool GetImportList(const std::string& path, ImportList& list, ImportListMode mode, ImportListFailure& failure)
{
    // The open error lives only for this call, so callers of this overload cannot read it.
    int openError = 0;
    return GetImportList(path, list, mode, failure, openError);
}

bool GetImportList(const std::string& path, ImportList& list, ImportListMode mode)
{
    ImportListFailure failure = ImportListFailure::None;
    return GetImportList(path, list, mode, failure);
}

bool GetImportListFromMemory(const unsigned char* bytes, std::size_t size, ImportList& list,
                             ImportListMode mode, ImportListFailure& failure)
{
    try {
        failure = WalkImportDirectory(bytes, size, list, mode, ImportTextBudget(size));
    } catch (...) {
        // Set before rethrowing, so a caller that catches the exception still has a reason to
        // report.
        failure = OutOfMemoryFailure;
        throw;
    }
    return failure == ImportListFailure::None;
}

bool GetImportListFromMemory(const unsigned char* bytes, std::size_t size, ImportList& list,
                             ImportListMode mode)
{
    ImportListFailure failure = ImportListFailure::None;
    return GetImportListFromMemory(bytes, size, list, mode, failure);
}

const char* DescribeImportListFailure(ImportListFailure failure)
{
    switch (failure) {
    case ImportListFailure::None: return "read";
    case ImportListFailure::NotOpened: return "the file could not be opened";
#ifdef _WIN32
    case ImportListFailure::NotMapped: return "empty, or the file could not be mapped";
#else
    case ImportListFailure::NotMapped: return "empty, or not a regular file";
#endif
    case ImportListFailure::NoDosSignature: return "no MZ signature";
    case ImportListFailure::NoPeSignature: return "no PE signature";
    case ImportListFailure::Pe32PlusImage: return "a 64-bit (PE32+) image";
    case ImportListFailure::NoImportDirectory: return "no import directory";
    case ImportListFailure::OutsideFile: return "a structure lies past the end of the file";
    case ImportListFailure::Changed: return "the file changed, or failed to read, during the call";
    case ImportListFailure::TooLarge: return "the import texts exceed the budget for its size (or memory ran out)";
    }
    // Reached only for a value outside the enumerators listed above.
    return "unknown failure";
}
