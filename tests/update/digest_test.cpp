// The digests against the published vectors (RFC 1321, FIPS 180-4, RFC 4231,
// PBKDF2), on whichever provider the platform has; digest_openssl_test.cpp
// adds comparisons with OpenSSL's own HMAC and PBKDF2 on Linux.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "digest_test_support.h"
#include "update/digest.h"

namespace {

// Results are brought to lowercase hex and compared with published strings, so a failure prints
// two readable digests. The table tests come first, and later ones lean on them: Md5File is
// compared with Md5Buffer, and the PBKDF2 edge cases with HmacSha256. Other tests fix the contract
// at the edges, namely which arguments are refused and what a failed call leaves in the output
// buffer. The fixture near the end makes a chosen digest step fail through a switch that lives
// outside the fixture and has to be reset after each test.
struct TEXT_VECTOR {
    std::string input;
    const char* pszHex;
};

TEST(Md5, Rfc1321Vectors)
{
    // The block is 64 bytes and padding takes at least 9. The 62-character row reaches 71 and so
    // needs a second block for padding alone, while the 80-character row already crosses the block
    // with its data.
    const TEXT_VECTOR v[] = {
        {"", "d41d8cd98f00b204e9800998ecf8427e"},
        {"a", "0cc175b9c0f1b6a831c399e269772661"},
        {"abc", "900150983cd24fb0d6963f7d28e17f72"},
        {"message digest", "f96b697d7cb7938d525a2f31aaf161d0"},
        {"abcdefghijklmnopqrstuvwxyz", "c3fcd3d76192e4007dfb496cca67e13b"},
        {"ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789", "d174ab98d277d9f5a5611c2c9f419d9f"},
        {"12345678901234567890123456789012345678901234567890123456789012345678901234567890",
         "57edf4a22be3c955ac49da2e2107b67a"},
    };
    for (const TEXT_VECTOR& t : v)
        EXPECT_EQ(Md5Hex(t.input), t.pszHex) << '"' << t.input << '"';
}

TEST(Sha256, Fips180Vectors)
{
    // The 56-character row is the shortest length whose padding spills over: 56 + 9 = 65. A
    // million bytes are exactly 15625 blocks, so there the padding gets a block of its own.
    const TEXT_VECTOR v[] = {
        {"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
        {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
         "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
        {std::string(1000000, 'a'), "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"},
    };
    // The message is cut to 60 characters, or a failure of the last row would print a million of
    // them.
    for (const TEXT_VECTOR& t : v)
        EXPECT_EQ(Sha256Hex(t.input), t.pszHex) << t.input.substr(0, 60);
}

TEST(Sha256, EmptyBufferIsTheEmptyDigestButEmptyHexTextIsEmpty)
{
    uint8_t d[32];
    const uint8_t dummy = 0;
    // Length zero is valid input, but the pointer must still be real: the same call with nullptr
    // is refused below.
    ASSERT_TRUE(Sha256Buffer(&dummy, 0, d));
    EXPECT_EQ(ToHex(d, 32), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
    // The text helper answers empty text with an empty string, which is also its answer when a
    // digest step fails, so a caller cannot tell the two apart from the result alone.
    EXPECT_EQ(Sha256Hex(""), "");
    EXPECT_FALSE(Sha256Buffer(nullptr, 0, d));
    EXPECT_FALSE(Sha256Buffer(&dummy, 0, nullptr));
}

// Bytes from 0x80 up are negative when read as a signed char, and printing one with its sign
// extended would give ffffff80 in place of 80.
TEST(Hex, HighBytesAreTwoLowercaseDigits)
{
    uint8_t d[16];
    for (int i = 0; i < 16; ++i)
        d[i] = static_cast<uint8_t>(0x80 + i * 8 + (i == 15 ? 7 : 0));   // 0x80 ... 0xff
    char hex[33];
    // Filling with X shows that DigestToHex writes the terminator itself: 32 digits and a zero,
    // hence the 33 bytes.
    std::memset(hex, 'X', sizeof(hex));
    DigestToHex(d, hex);
    EXPECT_STREQ(hex, "80889098a0a8b0b8c0c8d0d8e0e8f0ff");
    EXPECT_EQ(hex[32], '\0');
}

// RFC 4231 test cases 1 to 4, 6 and 7 (case 5 truncates the output and says nothing new).
struct HMAC_VECTOR {
    // Key and data are hex text that FromHex turns into bytes before the call, so two characters
    // here are one byte of input.
    std::string keyHex;
    std::string dataHex;
    const char* pszMac;
};

TEST(HmacSha256, Rfc4231Vectors)
{
    // Turns the readable inputs into hex, so that every row can take the same way through FromHex.
    auto hexOf = [](const std::string& s) { return ToHex(reinterpret_cast<const uint8_t*>(s.data()), s.size()); };
    // A fill of one letter is a run of equal bytes: 40 times 'a' is 20 bytes of 0xaa, and 100
    // times 'd' is 50 bytes of 0xdd. 262 times 'a' is a key of 131 bytes, above the 64-byte block,
    // so it is hashed first.
    const HMAC_VECTOR v[] = {
        {std::string(40, '0').replace(0, 40, "0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b"), hexOf("Hi There"),
         "b0344c61d8db38535ca8afceaf0bf12b881dc200c9833da726e9376c2e32cff7"},
        {hexOf("Jefe"), hexOf("what do ya want for nothing?"),
         "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843"},
        {std::string(40, 'a'), std::string(100, 'd'),
         "773ea91e36800e46854db8ebd09181a72959098b3ef8c122d9635514ced565fe"},
        {"0102030405060708090a0b0c0d0e0f10111213141516171819", [] {
             // The fill constructor repeats a single character, so the two-digit pattern needs a
             // loop; it gives 50 bytes of 0xcd.
             std::string s;
             for (int i = 0; i < 50; ++i)
                 s += "cd";
             return s;
         }(),
         "82558a389a443c0ea4cc819899f2083a85f0faa3e578f8077a2e3ff46729665b"},
        {std::string(262, 'a'), hexOf("Test Using Larger Than Block-Size Key - Hash Key First"),
         "60e431591ee0b67f0d8a26aacbf5b77f8e0bc6213728c5140546040f0ee37f54"},
        {std::string(262, 'a'),
         hexOf("This is a test using a larger than block-size key and a larger than block-size data. The key needs to be "
               "hashed before being used by the HMAC algorithm."),
         "9b09ffa71b942fcb27635fbcd5b0e944bfdc63644f0713938a7f51535c3a35e2"},
    };
    for (const HMAC_VECTOR& t : v) {
        std::vector<uint8_t> key = FromHex(t.keyHex);
        std::vector<uint8_t> msg = FromHex(t.dataHex);
        uint8_t mac[32];
        ASSERT_TRUE(HmacSha256(key.data(), static_cast<uint32_t>(key.size()), msg.data(),
                               static_cast<uint32_t>(msg.size()), mac));
        EXPECT_EQ(ToHex(mac, 32), t.pszMac) << "key of " << key.size() << " bytes";
    }
}

TEST(HmacSha256, SixtyFiveByteKeyIsItsDigestPaddedWithZeros)
{
    std::vector<uint8_t> key65(65, 0x5a);
    std::vector<uint8_t> msg = Bytes("m");
    uint8_t keyDigest[32];
    ASSERT_TRUE(Sha256Buffer(key65.data(), 65, keyDigest));
    // Builds by hand what HMAC makes of a long key: the 32-byte digest followed by 32 zero bytes.
    // At exactly 64 bytes the result is used as it is, so both calls must agree; a key cut to 64
    // bytes instead would give another MAC.
    std::vector<uint8_t> key64(keyDigest, keyDigest + 32);
    key64.resize(64, 0);
    uint8_t a[32];
    uint8_t b[32];
    ASSERT_TRUE(HmacSha256(key65.data(), 65, msg.data(), 1, a));
    ASSERT_TRUE(HmacSha256(key64.data(), 64, msg.data(), 1, b));
    EXPECT_EQ(ToHex(a, 32), ToHex(b, 32));
}

TEST(HmacSha256, OutputMayAliasTheMessageAndNullPointersFail)
{
    std::vector<uint8_t> key = Bytes("key");
    uint8_t buf[32];
    for (int i = 0; i < 32; ++i)
        buf[i] = static_cast<uint8_t>(i);
    uint8_t expected[32];
    // The reference has to be computed first, because the next call overwrites its own message.
    ASSERT_TRUE(HmacSha256(key.data(), 3, buf, 32, expected));
    // Works only if the whole message is consumed before the MAC is written over it.
    ASSERT_TRUE(HmacSha256(key.data(), 3, buf, 32, buf));
    EXPECT_EQ(ToHex(buf, 32), ToHex(expected, 32));
    // Null is refused for key, message and output alike, even where the length is zero.
    EXPECT_FALSE(HmacSha256(nullptr, 0, buf, 0, buf));
    EXPECT_FALSE(HmacSha256(key.data(), 3, nullptr, 0, buf));
    EXPECT_FALSE(HmacSha256(key.data(), 3, buf, 0, nullptr));
}

TEST(Pbkdf2, KnownVectors)
{
    // One iteration is a single HMAC, two is the first case in which a further HMAC is XORed in,
    // and 4096 repeats that step many times.
    const struct {
        const char* pszPassword;
        const char* pszSalt;
        uint32_t dwIterations;
        const char* pszHex;
    } v[] = {
        {"password", "salt", 1, "1205e6fc161dddfb14f8287977a37bcd63783cab6d92f937beb974ae29ac28af"},
        {"password", "salt", 2, "ae47278a53b4057655595c429dcdabb20d3bd8ece4dcaa1d80193424c1e15c69"},
        {"password", "salt", 4096, "c5e99f135ad1f1ab1a7a8b1647f2e6c444cbc2788dc83cdd2b05aa5405d79f43"},
        {"passwordPASSWORDpassword", "saltSALTsaltSALTsaltSALTsaltSALTsalt", 4096,
         "348c89dbcbd32b2f32d814b8116e84cf2b17347ebc1800181c4e2a1fb8dd53e1"},
    };
    for (const auto& t : v)
        EXPECT_EQ(Pbkdf2Hex(t.pszPassword, t.pszSalt, t.dwIterations), t.pszHex) << t.dwIterations;
}

TEST(Pbkdf2, ZeroAndOneIterationAreTheFirstHmac)
{
    std::vector<uint8_t> pw = Bytes("pw");
    std::vector<uint8_t> salted = Bytes("salt");
    // PBKDF2 appends the block number to the salt as four big-endian bytes, so the first HMAC runs
    // over "salt" 00 00 00 01, eight bytes in all.
    salted.insert(salted.end(), {0, 0, 0, 1});
    uint8_t hmac[32];
    ASSERT_TRUE(HmacSha256(pw.data(), 2, salted.data(), static_cast<uint32_t>(salted.size()), hmac));
    // An iteration count of zero is treated as one, not as an error.
    EXPECT_EQ(Pbkdf2Hex("pw", "salt", 0), ToHex(hmac, 32));
    EXPECT_EQ(Pbkdf2Hex("pw", "salt", 1), ToHex(hmac, 32));
}

TEST(Pbkdf2, OnlyOneBlockIsOfferedAndFailuresLeaveTheOutputAlone)
{
    std::vector<uint8_t> pw = Bytes("pw");
    std::vector<uint8_t> salt = Bytes("salt");
    // A digest is 32 bytes: 16 would be part of a block, 64 would need two, and 0 is none. All
    // three are refused.
    for (uint32_t len : {16u, 64u, 0u}) {
        // The buffer is as long as the largest length asked for, so any byte written before the
        // refusal shows up against the fill.
        std::vector<uint8_t> out(64, 0xEE);
        EXPECT_FALSE(Pbkdf2HmacSha256(pw.data(), 2, salt.data(), 4, 1, out.data(), len));
        EXPECT_EQ(out, std::vector<uint8_t>(64, 0xEE));
    }
    // An empty password or an empty salt gives an empty string, not a key.
    EXPECT_EQ(Pbkdf2Hex("", "salt", 1), "");
    EXPECT_EQ(Pbkdf2Hex("pw", "", 1), "");
}

TEST(Md5File, EmptyMissingAndLargeFiles)
{
    uint8_t d[16];
    // The fill differs from zero, so zeros found afterwards were written by the failing call
    // itself. It is renewed before each further failure for the same reason.
    std::memset(d, 0xCC, sizeof(d));
    {
        TempFile empty({});
        // An empty file counts as a failure, whether the read size is zero or larger than the
        // file.
        EXPECT_FALSE(Md5File(empty.Path(), d, CALG_MD5, 0));
        EXPECT_EQ(ToHex(d, 16), std::string(32, '0'));
        std::memset(d, 0xCC, sizeof(d));
        EXPECT_FALSE(Md5File(empty.Path(), d, CALG_MD5, 1024));
        EXPECT_EQ(ToHex(d, 16), std::string(32, '0'));
    }
    std::memset(d, 0xCC, sizeof(d));
    EXPECT_FALSE(Md5File("/nonexistent/quivo/firmware.bin", d, CALG_MD5, 100));
    EXPECT_EQ(ToHex(d, 16), std::string(32, '0'));

    // Sizes around the 64 KiB working buffer and around 4 MiB (an image that the
    // old design read in one call), read with the file size as the read size (as
    // the upload does) and with a small read size. The reference is the digest
    // of the whole content in one piece, itself checked against RFC 1321 above.
    for (size_t size : {size_t{1}, size_t{65535}, size_t{65536}, size_t{65537}, size_t{4194304}, size_t{4194305},
                        size_t{9 * 1024 * 1024 + 3}}) {
        std::vector<uint8_t> content(size);
        // The low byte of i * 131 repeats every 256 bytes; the XOR with i >> 12 shifts the pattern
        // each 4096 bytes. Byte 0 is 0 and byte 4096 is 1, so neighbouring stretches differ and a
        // part read twice, skipped or swapped with its neighbour changes the digest.
        for (size_t i = 0; i < size; ++i)
            content[i] = static_cast<uint8_t>((i * 131) ^ (i >> 12));
        TempFile f(content);
        uint8_t ref[16];
        ASSERT_TRUE(Md5Buffer(content.data(), static_cast<uint32_t>(content.size()), ref));
        // A read size of 1000 does not divide 65537: 65 such reads leave 537 bytes, so a short
        // last part is covered too.
        for (uint32_t readSize : {static_cast<uint32_t>(size), 1000u}) {
            ASSERT_TRUE(Md5File(f.Path(), d, CALG_MD5, readSize)) << size;
            EXPECT_EQ(ToHex(d, 16), ToHex(ref, 16)) << size << " read " << readSize;
        }
    }
}

TEST(Md5File, NonAsciiPathsAreOpened)
{
    // UTF-8 paths reach the file whatever the system's narrow code page is.
    const std::vector<uint8_t> content = Bytes("abc");
    // The last name holds a character outside the 16-bit range, which takes two UTF-16 units on
    // Windows. Its final hex escape ends at the dot; a hex digit there would be swallowed into the
    // escape.
    for (const char* pszName : {"ファームウェア QZ_1.bin", "Ünïcode-é.bin", "emoji-\xF0\x9F\x98\x80.bin"}) {
        TempFile f(content, pszName);
        uint8_t d[16];
        ASSERT_TRUE(Md5File(f.Path(), d, CALG_MD5, 3)) << pszName;
        EXPECT_EQ(ToHex(d, 16), "900150983cd24fb0d6963f7d28e17f72") << pszName;
    }
}

TEST(Md5File, OtherAlgorithmsDoNotOverrunTheSixteenBytes)
{
    TempFile f(Bytes("abc"));
    // Byte arrays need no padding between them, so guard directly follows d. A 32-byte SHA-256
    // digest written to d would land in guard, whose 0x77 bytes print as 32 sevens.
    struct {
        uint8_t d[16];
        uint8_t guard[16];
    } g;
    std::memset(g.guard, 0x77, sizeof(g.guard));
    EXPECT_FALSE(Md5File(f.Path(), g.d, CALG_SHA_256, 3));
    EXPECT_EQ(ToHex(g.guard, 16), std::string(32, '7'));
    // d was never filled here, so the zeros come from the refused call.
    EXPECT_EQ(ToHex(g.d, 16), std::string(32, '0'));
}

class Md5BufferBoxes : public ::testing::Test {
protected:
    // The fault outlives the test that set it and would break later digest calls in the same
    // process. TearDown also runs after a failed assertion.
    void TearDown() override { SetDigestFaultForTest(DIGEST_STEP_NONE); }

    std::vector<std::string> m_boxes;
    // The callback holds this, so it must not be used after the fixture is gone. Each test gets a
    // fixture of its own and starts with no boxes.
    const DIGEST_ERROR_REPORT m_report = [this](const std::string& text) { m_boxes.push_back(text); };
};

TEST_F(Md5BufferBoxes, OneBoxNamingTheFailedCallAndNoneOnSuccess)
{
    const std::pair<DIGEST_STEP, const char*> steps[] = {
        {DIGEST_STEP_ACQUIRE, "CryptAcquireContext"},
        {DIGEST_STEP_CREATE, "CryptCreateHash"},
        {DIGEST_STEP_HASH, "CryptHashData"},
        {DIGEST_STEP_GET, "CryptGetHashParam"},
    };
    const uint8_t data[] = {'x'};
    uint8_t d[16];
    for (const auto& [step, pszText] : steps) {
        m_boxes.clear();
        SetDigestFaultForTest(step);
        EXPECT_FALSE(Md5Buffer(data, 1, d, m_report));
        // Comparing with a one-element list checks the text and the count together: a second box
        // for the same failure would fail here too.
        EXPECT_EQ(m_boxes, std::vector<std::string>{pszText});
    }
    // With the fault lifted the same call must succeed, so an injected failure leaves nothing
    // behind.
    SetDigestFaultForTest(DIGEST_STEP_NONE);
    m_boxes.clear();
    EXPECT_TRUE(Md5Buffer(data, 1, d, m_report));
    EXPECT_TRUE(m_boxes.empty());
}

TEST_F(Md5BufferBoxes, FailingStepsAreSilentElsewhere)
{
    SetDigestFaultForTest(DIGEST_STEP_HASH);
    TempFile f(Bytes("abc"));
    uint8_t d[16];
    EXPECT_FALSE(Md5File(f.Path(), d, CALG_MD5, 3));
    EXPECT_EQ(ToHex(d, 16), std::string(32, '0'));
    // These two helpers return text and no status, so a failed step comes out as an empty string.
    EXPECT_EQ(Sha256Hex("abc"), "");
    EXPECT_EQ(Pbkdf2Hex("a", "b", 2), "");
    EXPECT_TRUE(m_boxes.empty());
}

} // namespace
