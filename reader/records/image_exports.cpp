/*
 * Reads an image's exports from a path or from memory into ImageExports, and names machine codes
 * for display; on a failed walk the exports end as a new ImageExports.
 */
#include "image_exports.h"

#include "export_walk.h"
#include "image_reader.h"
#include "mapped_image.h"

using namespace zelvora::detail;

const char* ImageMachineName(std::uint16_t machine)
{
    switch (machine) {
    case MachineX86: return "x86";
    case MachineX64: return "x64";
    case MachineArm: return "ARM";
    case MachineArmNt: return "ARMNT";
    case MachineArm64: return "ARM64";
    case MachineArm64Ec: return "ARM64EC";
    case MachineArm64X: return "ARM64X";
    case MachineChpeX86: return "CHPE x86";
    default: return "";
    }
}

bool ReadImageExports(const std::string& path, ImageExports& exports, ImportListFailure& failure, int& openError)
{
    ClearImageExports(exports);  // the caller's room kept for the walk
    // The lambda's bytes pack fits one of the two WalkImageExports overloads, a pointer and size
    // or an ImageReader, and the text budget is derived from the file's size.
    WalkImageFile(path, failure, openError, [&](std::size_t size, const auto&... bytes) {
        return WalkImageExports(bytes..., exports, ImportTextBudget(size));
    });
    if (failure == ImportListFailure::None) return true;
    exports = ImageExports{};
    return false;
}

bool ReadImageExports(const std::string& path, ImageExports& exports, ImportListFailure& failure)
{
    int openError = 0;
    return ReadImageExports(path, exports, failure, openError);
}

bool ReadImageExportsFromMemory(const unsigned char* bytes, std::size_t size, ImageExports& exports,
                                ImportListFailure& failure)
{
    try {
        failure = WalkImageExports(bytes, size, exports, ImportTextBudget(size));
    } catch (...) {
        // Failure is set before the exception goes on, so a caller that catches it sees TooLarge
        // rather than a stale value.
        failure = ImportListFailure::TooLarge;
        throw;
    }
    return failure == ImportListFailure::None;
}
