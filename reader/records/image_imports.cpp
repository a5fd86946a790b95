#include "image_imports.h"

#include "image_walk.h"
#include "image_reader.h"
#include "mapped_image.h"

using namespace zelvora::detail;

namespace {

// Empty lists that keep their capacity: a caller reading many files in turn into one
// ImageImports reuses its memory.
void Clear(ImageImports& image)
{
    image.layout = ImageLayout::Pe32;
    image.machine = 0;
    image.isDll = false;
    image.imports.clear();
    image.delayImports.clear();
    image.delayImportsFailure = ImportListFailure::None;
}

}  // namespace

bool ReadImageImports(const std::string& path, ImageImports& image, ImportListFailure& failure, int& openError)
{
    Clear(image);
    WalkImageFile(path, failure, openError, [&](std::size_t size, const auto&... bytes) {
        return WalkImageImports(bytes..., image, ImportTextBudget(size));
    });
    if (failure == ImportListFailure::None) return true;
    Clear(image);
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
        failure = ImportListFailure::TooLarge;
        throw;
    }
    return failure == ImportListFailure::None;
}
