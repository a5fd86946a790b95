/*
 * Gets a file's import list by mapping it and walking the mapped bytes, or walks a caller's buffer
 * directly; on a false return the list is left empty.
 */
#include "import_list.h"

#include "import_walk.h"
#include "mapped_image.h"

using namespace zelvora::detail;

bool GetImportList(const std::string& path, ImportList& list, ImportListMode mode)
{
    list.clear();
    MappedImage image;
    if (!OpenMappedImage(path, image)) return false;
    bool read = false;
    try {
        read = ReadImportDirectory(image.view, image.viewSize, list, mode);
    } catch (...) {
        CloseMappedImage(image);
        throw;
    }
    // Checked before the close: a walk over a mapping that was lost counts as failed even when it
    // passed.
    const bool lost = MappedImageLost(image);
    CloseMappedImage(image);
    if (read && !lost) return true;
    list.clear();
    return false;
}

bool GetImportListFromMemory(const unsigned char* bytes, std::size_t size, ImportList& list,
                             ImportListMode mode)
{
    return ReadImportDirectory(bytes, size, list, mode);
}
