// A build without a hash library (ZELVORA_IMPORT_HASH=OFF): the export hash cannot be computed.
#include "export_hash_sha256.h"

#include <stdexcept>

namespace zelvora::detail {

std::string Sha256Hex(std::string_view)
{
    throw std::runtime_error("Zelvora was built without the import hash (ZELVORA_IMPORT_HASH=OFF)");
}

}  // namespace zelvora::detail
