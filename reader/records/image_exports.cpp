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
    exports = ImageExports{};
    MappedImage file;
    if (!OpenMappedImage(path, file, failure, openError)) return false;
    try {
        failure = WalkOpenImage(file, [&](const auto&... bytes) {
            return WalkImageExports(bytes..., exports, ImportTextBudget(file.size));
        });
    } catch (...) {
        // Only std::bad_alloc comes here: the reader throws nothing of its own.
        failure = ImportListFailure::TooLarge;
        CloseMappedImage(file);
        throw;
    }
    // What the walk read is void if the file changed under it, whatever the walk concluded.
    if (MappedImageChanged(file)) failure = ImportListFailure::Changed;
    CloseMappedImage(file);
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
        failure = ImportListFailure::TooLarge;
        throw;
    }
    return failure == ImportListFailure::None;
}
