/*
 * Computes MD5, SHA-256 and PBKDF2 through OpenSSL and returns each result as hex text. Both plain
 * digests share one helper, while the key derivation calls the library itself. Where an OpenSSL
 * call fails, the caller gets an empty text.
 */
#include "sim/unit_digest.h"

#include <openssl/evp.h>

namespace {

constexpr int PBKDF2_KEY_SIZE = 32;

std::string Hex(const unsigned char* p, size_t n)
{
    static const char kDigits[] = "0123456789abcdef";
    std::string s;
    for (size_t i = 0; i < n; ++i) {
        // High half first: the byte 0x4F becomes "4f".
        s += kDigits[p[i] >> 4];
        s += kDigits[p[i] & 0x0F];
    }
    return s;
}

std::string DigestHex(const EVP_MD* md, const std::string& text)
{
    unsigned char ab[EVP_MAX_MD_SIZE];
    unsigned int n = 0;
    if (EVP_Digest(text.data(), text.size(), ab, &n, md, nullptr) != 1)
        return std::string();
    // OpenSSL has set n to the digest's real length, 16 bytes for MD5 and 32 for SHA-256, so the
    // text has 32 or 64 characters.
    return Hex(ab, n);
}

} // namespace

std::string UnitMd5Hex(const std::string& data)
{
    return DigestHex(EVP_md5(), data);
}

std::string UnitSha256Hex(const std::string& text)
{
    return text.empty() ? std::string() : DigestHex(EVP_sha256(), text);
}

std::string UnitPbkdf2Hex(const std::string& password, const std::string& salt, int nIterations)
{
    if (password.empty() || salt.empty())
        return std::string();
    unsigned char ab[PBKDF2_KEY_SIZE];
    if (PKCS5_PBKDF2_HMAC(password.data(), static_cast<int>(password.size()),
                          reinterpret_cast<const unsigned char*>(salt.data()), static_cast<int>(salt.size()),
                          nIterations, EVP_sha256(), PBKDF2_KEY_SIZE, ab) != 1)
        return std::string();
    return Hex(ab, PBKDF2_KEY_SIZE);
}
