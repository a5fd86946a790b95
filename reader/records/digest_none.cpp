// A build without a digest library (ZELVORA_IMPORT_HASH=OFF): neither hash can be computed.
#include "digest.h"

#include <stdexcept>

namespace zelvora::detail {

namespace {

[[noreturn]] void NoDigests()
{
    throw std::runtime_error("Zelvora was built without the import hash (ZELVORA_IMPORT_HASH=OFF)");
}

}  // namespace

std::string Md5Hex(std::string_view)
{
    NoDigests();
}

std::string Sha256Hex(std::string_view)
{
    NoDigests();
}

}  // namespace zelvora::detail
