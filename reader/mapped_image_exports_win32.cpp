// The export walk over the open file's view: the exclusive open keeps it unchanged.
#include "mapped_image_exports.h"

#include "export_walk.h"
#include "import_walk.h"

namespace zelvora::detail {

ImportListFailure WalkMappedImageExports(const MappedImage& image, ImageExports& result)
{
    return WalkImageExports(image.view, image.size, result, ImportTextBudget(image.size));
}

}  // namespace zelvora::detail
