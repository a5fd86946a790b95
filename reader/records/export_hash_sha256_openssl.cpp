/*
 * Computes SHA-256 with OpenSSL's one-shot EVP_Digest and spells it as lowercase hex, throwing
 * std::bad_alloc when the digest call fails.
 */
#include "export_hash_sha256.h"

#include <openssl/evp.h>

#include <new>

namespace zelvora::detail {

std::string Sha256Hex(std::string_view text)
{
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    // EVP_Digest fails only when OpenSSL cannot allocate its context.
    if (EVP_Digest(text.data(), text.size(), digest, &length, EVP_sha256(), nullptr) != 1) throw std::bad_alloc();
    static const char hex[] = "0123456789abcdef";
    std::string out;
    out.reserve(2 * length);
    // For SHA-256 length is 32, so the result has 64 digits; a byte 0x3c becomes "3c".
    for (unsigned int index = 0; index < length; ++index) {
        out.push_back(hex[digest[index] >> 4]);
        out.push_back(hex[digest[index] & 15]);
    }
    return out;
}

}  // namespace zelvora::detail
