// MD5 from the platform's own well-kept implementation: OpenSSL's libcrypto on POSIX,
// BCrypt on Windows.
#pragma once

#include <string>
#include <string_view>

namespace zelvora::detail {

// The MD5 of `text` as 32 lowercase hex digits. std::bad_alloc when the library cannot get
// the memory it needs.
std::string Md5Hex(std::string_view text);

}  // namespace zelvora::detail
