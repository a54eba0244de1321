// The digests beside OpenSSL's own SHA-256, HMAC and PBKDF2, over tables of
// inputs that the published vectors do not cover (Linux, where OpenSSL is).
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <string>
#include <vector>

#include "digest_test_support.h"
#include "update/digest.h"

namespace {

// Each test gives one input to the helpers and to OpenSSL and compares both results as lowercase
// hex. The expected value is computed at run time, so a new row needs only its inputs.
TEST(Hex, EveryByteValueThroughTheSha256HexPath)
{
    for (int c = 0; c < 256; ++c) {
        // For c = 0 this is a string of length one holding a zero byte, so the hash has to go by
        // the size, not by a terminator.
        std::string text(1, static_cast<char>(c));
        uint8_t ref[32];
        unsigned int n = 0;
        EVP_Digest(text.data(), 1, ref, &n, EVP_sha256(), nullptr);
        ASSERT_EQ(Sha256Hex(text), ToHex(ref, 32)) << c;
    }
}

TEST(HmacSha256, AgreesWithOpenSslForEveryKeyLengthAroundTheBlock)
{
    std::vector<uint8_t> msg = Bytes("the quick brown fox");
    // HmacSha256 refuses a null message even at length zero, so the empty message needs a real
    // address.
    const uint8_t empty = 0;
    // SHA-256 works in 64-byte blocks: keys up to 64 bytes are padded with zeros, and from 65 on
    // the key is hashed first.
    for (uint32_t keyLen : {0u, 1u, 31u, 32u, 63u, 64u, 65u, 100u, 128u, 129u}) {
        // The spare byte keeps data() non-null for length 0; keyLen, not key.size(), is what both
        // sides receive.
        std::vector<uint8_t> key(keyLen + 1);
        for (uint32_t i = 0; i < keyLen; ++i)
            key[i] = static_cast<uint8_t>(i * 7 + 1);
        for (bool bEmptyMsg : {false, true}) {
            const uint8_t* pMsg = bEmptyMsg ? &empty : msg.data();
            size_t nMsg = bEmptyMsg ? 0 : msg.size();
            uint8_t ours[32];
            uint8_t ref[32];
            unsigned int n = 0;
            ASSERT_TRUE(HmacSha256(key.data(), keyLen, pMsg, static_cast<uint32_t>(nMsg), ours));
            HMAC(EVP_sha256(), key.data(), static_cast<int>(keyLen), pMsg, nMsg, ref, &n);
            EXPECT_EQ(ToHex(ours, 32), ToHex(ref, 32)) << "key " << keyLen << " empty message " << bEmptyMsg;
        }
    }
}

TEST(Pbkdf2, AgreesWithOpenSslOverATableOfInputs)
{
    // 64 hex digits fill the HMAC block exactly, so this password is used unhashed, while the rows
    // of 65 and 200 characters are hashed first.
    const std::string hash64 = Sha256Hex("secret-pass");   // the key length the units' scheme uses
    const struct {
        std::string password;
        std::string salt;
        uint32_t dwIterations;
    } v[] = {
        {"p", "s", 1}, {hash64, "nonce:client", 1}, {hash64, "nonce:client", 2}, {hash64, ":" + hash64, 10000},
        {std::string(65, 'k'), "salt", 3}, {std::string(200, 'x'), std::string(300, 'y'), 17},
    };
    for (const auto& t : v) {
        uint8_t ref[32];
        // OpenSSL returns 1 on success; the assertion keeps an unset ref out of the comparison.
        ASSERT_EQ(PKCS5_PBKDF2_HMAC(t.password.data(), static_cast<int>(t.password.size()),
                                    reinterpret_cast<const unsigned char*>(t.salt.data()),
                                    static_cast<int>(t.salt.size()), static_cast<int>(t.dwIterations), EVP_sha256(),
                                    32, ref),
                  1);
        EXPECT_EQ(Pbkdf2Hex(t.password, t.salt, t.dwIterations), ToHex(ref, 32))
            << t.password.size() << "/" << t.salt.size() << "/" << t.dwIterations;
    }
}

} // namespace
