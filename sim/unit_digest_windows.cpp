/*
 * Passes the digest calls on to the digest library; MD5 alone works on raw bytes there and is
 * turned into hex here.
 */
#include "sim/unit_digest.h"

#include <cstdint>

#include "update/digest.h"

std::string UnitMd5Hex(const std::string& data)
{
    uint8_t ab[MD5_SIZE];
    if (!Md5Buffer(reinterpret_cast<const uint8_t*>(data.data()), static_cast<uint32_t>(data.size()), ab))
        return std::string();
    // Two digits per byte and the terminating zero.
    char sz[2 * MD5_SIZE + 1];
    DigestToHex(ab, sz);
    return sz;
}

std::string UnitSha256Hex(const std::string& text)
{
    return Sha256Hex(text);
}

std::string UnitPbkdf2Hex(const std::string& password, const std::string& salt, int nIterations)
{
    return Pbkdf2Hex(password, salt, static_cast<uint32_t>(nIterations));
}
