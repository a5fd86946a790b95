// A build without an MD5 library (ZELVORA_IMPORT_HASH=OFF): the import hash cannot be computed.
#include "import_hash_md5.h"

#include <stdexcept>

namespace zelvora::detail {

std::string Md5Hex(std::string_view)
{
    throw std::runtime_error("Zelvora was built without the import hash (ZELVORA_IMPORT_HASH=OFF)");
}

}  // namespace zelvora::detail
