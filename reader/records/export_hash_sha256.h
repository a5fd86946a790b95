// SHA-256 from the platform's own well-kept implementation, as the import hash's MD5:
// OpenSSL's libcrypto on POSIX, BCrypt on Windows.
#pragma once

#include <string>
#include <string_view>

namespace zelvora::detail {

// The SHA-256 of `text` as 64 lowercase hex digits. std::bad_alloc when the library cannot
// get the memory it needs.
std::string Sha256Hex(std::string_view text);

}  // namespace zelvora::detail
