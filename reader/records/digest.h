// The hashes' digests from the platform's own well-kept implementations: OpenSSL's libcrypto
// on POSIX (digest_openssl.cpp), BCrypt on Windows (digest_bcrypt.cpp); a build without
// either (ZELVORA_IMPORT_HASH=OFF) has digest_none.cpp, whose functions throw.
#pragma once

#include <string>
#include <string_view>

namespace zelvora::detail {

// The MD5 of `text` as 32 lowercase hex digits (the import hash). std::bad_alloc when the
// library cannot get the memory it needs.
std::string Md5Hex(std::string_view text);

// The SHA-256 of `text` as 64 lowercase hex digits (the export hash); the same failures.
std::string Sha256Hex(std::string_view text);

}  // namespace zelvora::detail
