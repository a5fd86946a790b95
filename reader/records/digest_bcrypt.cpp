#include "digest.h"

#include <windows.h>
#include <bcrypt.h>

#include <algorithm>
#include <cstddef>
#include <new>

namespace zelvora::detail {

namespace {

// A failure of BCrypt's hash comes down to its memory: the provider is the system's own.
bool Hash(BCRYPT_ALG_HANDLE algorithm, std::string_view text, unsigned char* digest, ULONG digestSize)
{
    BCRYPT_HASH_HANDLE hash = nullptr;
    if (BCryptCreateHash(algorithm, &hash, nullptr, 0, nullptr, 0, 0) != 0) return false;
    bool hashed = true;
    for (std::size_t at = 0; hashed && at < text.size();) {  // ULONG pieces: a text may pass 4 GiB
        const std::size_t piece = std::min<std::size_t>(text.size() - at, 0x40000000u);
        hashed = BCryptHashData(hash, reinterpret_cast<PUCHAR>(const_cast<char*>(text.data() + at)), ULONG(piece),
                                0) == 0;
        at += piece;
    }
    hashed = hashed && BCryptFinishHash(hash, digest, digestSize, 0) == 0;
    BCryptDestroyHash(hash);
    return hashed;
}

template <std::size_t DigestSize>
std::string HexDigest(LPCWSTR algorithmName, std::string_view text)
{
    // A provider per call, so that the library keeps no state between calls.
    BCRYPT_ALG_HANDLE algorithm = nullptr;
    if (BCryptOpenAlgorithmProvider(&algorithm, algorithmName, nullptr, 0) != 0) throw std::bad_alloc();
    unsigned char digest[DigestSize];
    const bool hashed = Hash(algorithm, text, digest, ULONG(DigestSize));
    BCryptCloseAlgorithmProvider(algorithm, 0);
    if (!hashed) throw std::bad_alloc();
    static const char hex[] = "0123456789abcdef";
    std::string out;
    out.reserve(2 * DigestSize);
    for (unsigned char byte : digest) {
        out.push_back(hex[byte >> 4]);
        out.push_back(hex[byte & 15]);
    }
    return out;
}

}  // namespace

std::string Md5Hex(std::string_view text)
{
    return HexDigest<16>(BCRYPT_MD5_ALGORITHM, text);
}

std::string Sha256Hex(std::string_view text)
{
    return HexDigest<32>(BCRYPT_SHA256_ALGORITHM, text);
}

}  // namespace zelvora::detail
