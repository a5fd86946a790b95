/*
 * Reads an image's import list from a path or from memory in the same way as the exports reader; a
 * failed read from a path leaves the imports cleared.
 */
#include "image_imports.h"

#include "image_walk.h"
#include "image_reader.h"
#include "mapped_image.h"

using namespace zelvora::detail;

bool ReadImageImports(const std::string& path, ImageImports& image, ImportListFailure& failure, int& openError)
{
    ClearImageImports(image);
    WalkImageFile(path, failure, openError, [&](std::size_t size, const auto&... bytes) {
        return WalkImageImports(bytes..., image, ImportTextBudget(size));
    });
    if (failure == ImportListFailure::None) return true;
    // A failed walk may have filled part of the list, so it is cleared again before returning
    // false.
    ClearImageImports(image);
    return false;
}

bool ReadImageImports(const std::string& path, ImageImports& image, ImportListFailure& failure)
{
    int openError = 0;
    return ReadImageImports(path, image, failure, openError);
}

bool ReadImageImportsFromMemory(const unsigned char* bytes, std::size_t size, ImageImports& image,
                                ImportListFailure& failure)
{
    try {
        failure = WalkImageImports(bytes, size, image, ImportTextBudget(size));
    } catch (...) {
        // Failure is set before rethrowing, so it never keeps a stale value.
        failure = ImportListFailure::TooLarge;
        throw;
    }
    return failure == ImportListFailure::None;
}
