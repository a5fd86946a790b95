/*
 * Computes MD5 and SHA-256 digests with OpenSSL's one-shot EVP_Digest and spells each as lowercase
 * hex; both public functions share one helper that differs only in the algorithm it is given.
 */
#include "digest.h"

#include <openssl/evp.h>

#include <new>

namespace zelvora::detail {

namespace {

std::string HexDigest(const EVP_MD* algorithm, std::string_view text)
{
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    // EVP_Digest fails only when OpenSSL cannot allocate its context.
    if (EVP_Digest(text.data(), text.size(), digest, &length, algorithm, nullptr) != 1) throw std::bad_alloc();
    static const char hex[] = "0123456789abcdef";
    std::string out;
    out.reserve(2 * length);
    // Each byte gives two digits, high nibble first: 0x3c becomes "3c".
    for (unsigned int index = 0; index < length; ++index) {
        out.push_back(hex[digest[index] >> 4]);
        out.push_back(hex[digest[index] & 15]);
    }
    return out;
}

}  // namespace

std::string Md5Hex(std::string_view text)
{
    return HexDigest(EVP_md5(), text);
}

std::string Sha256Hex(std::string_view text)
{
    return HexDigest(EVP_sha256(), text);
}

}  // namespace zelvora::detail
