// The challenge-response of an upload: both schemes against the simulated unit's
// own check, the reply on the wire, the response computed independently with
// OpenSSL, and where the password comes from.
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>

#include "support/upload_support.h"
#include "update/auth.h"

namespace {

// Two lowercase digits for each byte, so 0x0a comes out as "0a" and n bytes give 2n characters.
std::string Hex(const unsigned char* p, size_t n)
{
    std::string s;
    char sz[3];
    for (size_t i = 0; i < n; ++i) {
        std::snprintf(sz, sizeof(sz), "%02x", p[i]);
        s += sz;
    }
    return s;
}

std::string DigestHex(const EVP_MD* md, const std::string& text)
{
    unsigned char ab[EVP_MAX_MD_SIZE];
    unsigned int n = 0;
    // EVP_Digest hashes in one call and sets n to the length it wrote: 16 bytes for MD5, 32 for
    // SHA-256. The text goes in by size, so a line feed in it counts.
    EVP_Digest(text.data(), text.size(), ab, &n, md, nullptr);
    return Hex(ab, n);
}

std::string Md5Hex(const std::string& text)
{
    return DigestHex(EVP_md5(), text);
}

// SHA-256 as the scheme defines its text helper: an empty text gives an empty text.
std::string Sha256HexOrEmpty(const std::string& text)
{
    return text.empty() ? std::string() : DigestHex(EVP_sha256(), text);
}

// 10000 rounds of PBKDF2 with HMAC-SHA-256 give 32 bytes, written as 64 digits. An empty password
// or salt skips the derivation and gives an empty text.
std::string Pbkdf2HexOrEmpty(const std::string& password, const std::string& salt)
{
    if (password.empty() || salt.empty())
        return std::string();
    unsigned char ab[32];
    PKCS5_PBKDF2_HMAC(password.data(), static_cast<int>(password.size()),
                      reinterpret_cast<const unsigned char*>(salt.data()), static_cast<int>(salt.size()), 10000,
                      EVP_sha256(), 32, ab);
    return Hex(ab, 32);
}

// The password's digest, then the derivation, then the outer digest. Each step takes the hex text
// of the step before, not its raw bytes, so PBKDF2 gets 64 characters for any password that is not
// empty. The unit's nonce comes before the client's in both the salt and the outer text; swapping
// them in either place changes the response. The salt holds at least the colon, so only an empty
// password leaves the derived part empty.
std::string ExpectedSha256Response(const std::string& password, const std::string& clientNonce,
                                   const std::string& nonce)
{
    const std::string derived = Pbkdf2HexOrEmpty(Sha256HexOrEmpty(password), nonce + ":" + clientNonce);
    return Sha256HexOrEmpty(derived + ":" + nonce + ":" + clientNonce);
}

bool IsLowerHex(const std::string& s, size_t nLen)
{
    return s.size() == nLen &&
           std::all_of(s.begin(), s.end(), [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

// Its length of 32 characters is what selects the MD5 scheme. NONCE64 and the table of upload rows
// are built from it, so it has to stay above them: objects in one file are initialised from top to
// bottom.
const std::string NONCE32 = "0123456789abcdef0123456789abcdef";
const std::string NONCE64 = NONCE32 + "fedcba9876543210fedcba9876543210";

// ---- the computation alone ----

const std::string SECRET = "Secret-99";

class AuthComputationTest : public ::testing::Test {
protected:
    // The computation takes the password it is given; the setting must not count.
    void SetUp() override { setenv("QUIVO_AUTH_PASSWORD", "not-the-password", 1); }
};

TEST_F(AuthComputationTest, FixedClientNonceIs64LowercaseHexDigits)
{
    EXPECT_TRUE(IsLowerHex(AUTH_FIXED_CLIENT_NONCE, 64));
}

TEST_F(AuthComputationTest, BuildAuthResponseAgreesWithAnIndependentComputation)
{
    // Three passwords by three nonces, nine pairs. The nonce with a line feed shows that the line
    // feed is hashed along with the rest; the empty one leaves a salt of ":" and the client nonce.
    for (const std::string& password : {std::string("Secret-99"), std::string("x"), std::string(100, 'p')}) {
        for (const std::string& nonce : {NONCE64, NONCE32 + "\n", std::string()}) {
            EXPECT_EQ(BuildAuthResponse(password, AUTH_FIXED_CLIENT_NONCE, nonce),
                      ExpectedSha256Response(password, AUTH_FIXED_CLIENT_NONCE, nonce));
        }
    }
}

TEST_F(AuthComputationTest, EmptyPasswordLeavesOnlyTheOuterDigest)
{
    // With no password both inner steps give an empty text, so the outer text starts with the
    // colon.
    EXPECT_EQ(BuildAuthResponse("", AUTH_FIXED_CLIENT_NONCE, NONCE64),
              DigestHex(EVP_sha256(), ":" + NONCE64 + ":" + AUTH_FIXED_CLIENT_NONCE));
}

TEST_F(AuthComputationTest, ThirtyTwoCharactersSelectMd5AndEveryOtherLengthSha256)
{
    const std::string path = "/srv/firmware/QUIVOWiFi_1.bin";
    const std::string md5 = "00112233445566778899aabbccddeeff";
    // Lengths 32, 31, 33, 64 and 0. The neighbours 31 and 33 show that MD5 is chosen for exactly
    // 32 and not for a range, and that a line feed at the end counts as a character.
    for (const std::string& nonce : {NONCE32, NONCE32.substr(0, 31), NONCE32 + "\n", NONCE64, std::string()}) {
        SCOPED_TRACE("nonce length " + std::to_string(nonce.size()));
        std::string clientNonce;
        std::string response;
        AnswerAuthChallenge(nonce.c_str(), path.c_str(), 2500, md5.c_str(), "127.0.0.11", SECRET, &clientNonce,
                            &response);
        if (nonce.size() == 32) {
            // Path, size in decimal, the image's MD5 and the unit's address are joined with no
            // separator, so the text runs "QUIVOWiFi_1.bin2500" and on. The response below does
            // put colons between its parts.
            const std::string expectedClient = Md5Hex(path + "2500" + md5 + "127.0.0.11");
            EXPECT_EQ(clientNonce, expectedClient);
            EXPECT_EQ(response, Md5Hex(Md5Hex(SECRET) + ":" + nonce + ":" + expectedClient));
        } else {
            EXPECT_EQ(clientNonce, AUTH_FIXED_CLIENT_NONCE);
            EXPECT_EQ(response, ExpectedSha256Response(SECRET, AUTH_FIXED_CLIENT_NONCE, nonce));
        }
    }
}

TEST_F(AuthComputationTest, Md5ClientNonceCoversALongPathWhole)
{
    // Far past a 256-byte working area: nothing may be cut or overrun.
    const std::string path = "/" + std::string(400, 'd') + "/QUIVOWiFi.bin";
    const std::string md5 = "ffeeddccbbaa99887766554433221100";
    std::string clientNonce;
    std::string response;
    // The path alone is 415 characters. The size is the largest 32-bit value and has to be written
    // unsigned: as a signed number it would read "-1" and change the digest.
    AnswerAuthChallenge(NONCE32.c_str(), path.c_str(), 4294967295u, md5.c_str(), "127.0.0.11", SECRET, &clientNonce,
                        &response);
    EXPECT_EQ(clientNonce, Md5Hex(path + "4294967295" + md5 + "127.0.0.11"));
}

TEST_F(AuthComputationTest, Md5ClientNonceDependsOnPathAndUnit)
{
    // The second call changes only the folder in the path and the third only the unit. Password,
    // nonce, size and MD5 stay the same, so a response that differs gets its difference from the
    // client nonce hashed into it.
    const char* pszMd5 = "00112233445566778899aabbccddeeff";
    std::string c1, r1, c2, r2, c3, r3;
    AnswerAuthChallenge(NONCE32.c_str(), "/a/QZ.bin", 10, pszMd5, "127.0.0.11", SECRET, &c1, &r1);
    AnswerAuthChallenge(NONCE32.c_str(), "/b/QZ.bin", 10, pszMd5, "127.0.0.11", SECRET, &c2, &r2);
    AnswerAuthChallenge(NONCE32.c_str(), "/a/QZ.bin", 10, pszMd5, "127.0.0.12", SECRET, &c3, &r3);
    EXPECT_NE(c1, c2);
    EXPECT_NE(r1, r2);
    EXPECT_NE(c1, c3);
    EXPECT_NE(r1, r3);
}

// ---- both schemes against the unit ----

struct AUTH_ROW {
    const char* pszName;
    SIM_AUTH eAuth;
    std::string strAnswer;         // the unit's answer as it stands; empty: built from eAuth
    std::string strUnitPassword;
    std::string strPcPassword;
    int nExpected;
    std::string strScheme;         // the scheme the unit checked; empty: no reply expected
};

// GoogleTest finds this by argument lookup and prints the row's name in place of its raw bytes.
void PrintTo(const AUTH_ROW& row, std::ostream* os)
{
    *os << row.pszName;
}

// The rows with an answer of their own show how a challenge is read. It must begin with "AUTH" in
// capitals; one character after that is skipped, and the rest is the nonce. So "AUTH-" with 32
// digits selects MD5, while "AUTH" and "AUTH " both leave an empty nonce and a line feed after 32
// digits makes 33 characters; these three go to SHA-256. "auth" is no challenge, and no reply is
// sent.
const AUTH_ROW AUTH_ROWS[] = {
    {"Md5Accepted", SIM_AUTH_MD5, "", "Unit-Pass9", "Unit-Pass9", RESULT_OK, "MD5"},
    {"Md5WrongPassword", SIM_AUTH_MD5, "", "Unit-Pass9", "Unit-Pass8", RESULT_COMM_ERROR, "MD5"},
    {"Sha256Accepted", SIM_AUTH_SHA256, "", "Unit-Pass9", "Unit-Pass9", RESULT_OK, "SHA-256"},
    {"Sha256WrongPassword", SIM_AUTH_SHA256, "", "Unit-Pass9", "unit-pass9", RESULT_COMM_ERROR, "SHA-256"},
    {"Nonce32WithLineFeedIsSha256", SIM_AUTH_NONE, "AUTH " + NONCE32 + "\n", "Unit-Pass9", "Unit-Pass9", RESULT_OK,
     "SHA-256"},
    {"BareChallenge", SIM_AUTH_NONE, "AUTH", "Unit-Pass9", "Unit-Pass9", RESULT_OK, "SHA-256"},
    {"OneCharacterAfterAuth", SIM_AUTH_NONE, "AUTH ", "Unit-Pass9", "Unit-Pass9", RESULT_OK, "SHA-256"},
    {"HyphenBeforeNonce", SIM_AUTH_NONE, "AUTH-" + NONCE32, "Unit-Pass9", "Unit-Pass9", RESULT_OK, "MD5"},
    {"EmptyPasswordMd5", SIM_AUTH_MD5, "", "", "", RESULT_OK, "MD5"},
    {"EmptyPasswordSha256", SIM_AUTH_SHA256, "", "", "", RESULT_OK, "SHA-256"},
    {"LowerCaseAuthIsBadAnswer", SIM_AUTH_NONE, "auth " + NONCE32, "Unit-Pass9", "Unit-Pass9", RESULT_COMM_ERROR,
     ""},
};

class AuthUploadTest : public ::testing::TestWithParam<AUTH_ROW> {
protected:
    void SetUp() override
    {
        ASSERT_FALSE(m_dir.Path().empty());
        ASSERT_TRUE(m_bench.Reserve());
    }
    CTempDir m_dir;
    CUnitBench m_bench;
};

TEST_P(AuthUploadTest, TheUnitChecksTheReplyItsOwnWay)
{
    const AUTH_ROW& row = GetParam();
    // The upload answers with the password it is handed, never with the setting.
    setenv("QUIVO_AUTH_PASSWORD", "not-the-password", 1);
    const std::vector<uint8_t> bytes = ImageBytes(2100, 5);
    const std::string path = m_dir.Write("QUIVO_D_1.bin", bytes);
    SIM_UPDATE_CONFIG config;
    config.eAuth = row.eAuth;
    config.strAnswer = row.strAnswer;
    config.strPassword = row.strUnitPassword;
    ASSERT_EQ(m_bench.Start(config), 0);

    WRITE_TARGET target = m_bench.Target();
    target.strPassword = row.strPcPassword;
    UPLOAD_RUN run = m_bench.Upload(path, target, m_bench.Options());
    // Only an accepted reply is followed by a transfer; the failing rows have none to wait for.
    if (row.nExpected == RESULT_OK) {
        ASSERT_TRUE(m_bench.Service().WaitForTransfers(1, 10000));
    }
    m_bench.Stop();
    const SIM_UPDATE_RECORD rec = m_bench.Service().Record();
    EXPECT_EQ(run.nResult, row.nExpected) << run.Joined();
    // An empty text is found at position 0 of any string, so without this condition the rows with
    // an empty password would fail.
    if (!row.strPcPassword.empty()) {
        EXPECT_EQ(run.Joined().find(row.strPcPassword), std::string::npos) << "the password reached the log";
    }

    if (row.strScheme.empty()) {
        EXPECT_EQ(rec.datagrams.size(), 1u) << "no authentication reply may be sent";
        EXPECT_EQ(run.Last(), "Bad Answer: " + row.strAnswer + "\r\n");
        return;
    }
    // Fatal, because the reply is read from index 1 below.
    ASSERT_EQ(rec.datagrams.size(), 2u);
    EXPECT_EQ(rec.strAuthScheme, row.strScheme);
    EXPECT_EQ(rec.nAuthAccepted, row.nExpected == RESULT_OK ? 1 : 0);

    // "200 <client nonce> <response>\n": one line feed at the end, no zero byte.
    const std::string& reply = rec.datagrams[1];
    const size_t nHex = row.strScheme == "MD5" ? 32 : 64;
    // "200 ", two hex texts, the space between them and the line feed: 4 + 32 + 1 + 32 + 1 = 70,
    // and 4 + 64 + 1 + 64 + 1 = 134.
    EXPECT_EQ(reply.size(), row.strScheme == "MD5" ? 70u : 134u);
    EXPECT_EQ(reply.rfind("200 ", 0), 0u);
    EXPECT_EQ(reply.back(), '\n');
    EXPECT_EQ(std::count(reply.begin(), reply.end(), '\n'), 1);
    EXPECT_EQ(reply.find('\0'), std::string::npos);
    // The client nonce begins after "200 " and the response one space after its end: at 37 for
    // MD5, at 69 for SHA-256.
    const std::string clientNonce = reply.substr(4, nHex);
    const std::string response = reply.substr(5 + nHex, nHex);
    EXPECT_TRUE(IsLowerHex(clientNonce, nHex)) << reply;
    EXPECT_TRUE(IsLowerHex(response, nHex)) << reply;
    if (!row.strPcPassword.empty()) {
        EXPECT_EQ(reply.find(row.strPcPassword), std::string::npos);
    }
    if (row.strScheme == "SHA-256") {
        EXPECT_EQ(clientNonce, AUTH_FIXED_CLIENT_NONCE);
    } else {
        const std::string md5 = Md5Hex(std::string(bytes.begin(), bytes.end()));
        EXPECT_EQ(clientNonce, Md5Hex(path + "2100" + md5 + m_bench.Unit()));
    }

    // The whole log of the authentication path.
    uint16_t wPort = 0;
    int nCommand = 0;
    int nPort = 0;
    // The port is taken from the first datagram, whose first two numbers are the command and the
    // port, to build the expected head of the log.
    std::sscanf(rec.datagrams[0].c_str(), "%d %d", &nCommand, &nPort);
    wPort = static_cast<uint16_t>(nPort);
    std::vector<std::string> expected =
        ExpectedHead(m_bench.Pc(), bytes.size(), Md5Hex(std::string(bytes.begin(), bytes.end())), wPort);
    expected.push_back("AUTHが帰ってきたときは認証パスワードをエンコードして他にもいろいろやって送る。\r\n");
    expected.push_back("recv: \"AUTH\"\r\n");
    expected.push_back("Authenticating...\r\n");
    expected.push_back("sendto message: " + reply + "\r\n");
    // These two entries have no line end: the result that follows completes the line as an entry
    // of its own.
    expected.push_back("recvfrom: ");
    expected.push_back("done: ");
    if (row.nExpected == RESULT_OK) {
        expected.push_back("OK\r\n");
        for (const std::string& s : ExpectedTransfer(3))
            expected.push_back(s);
        EXPECT_TRUE(rec.image == bytes);
    } else {
        expected.push_back("FAIL\r\n");
    }
    EXPECT_EQ(run.log, expected);
}

INSTANTIATE_TEST_SUITE_P(Table, AuthUploadTest, ::testing::ValuesIn(AUTH_ROWS),
                         [](const ::testing::TestParamInfo<AUTH_ROW>& p) { return p.param.pszName; });

// ---- the password setting ----

// The password as LoadAuthPassword hands it out: empty when the setting is refused.
std::string LoadedPassword()
{
    std::string password;
    std::string error;
    LoadAuthPassword(&password, &error);
    return password;
}

class PasswordSettingTest : public ::testing::Test {
protected:
    // The variable is removed because earlier tests in the same process may have left it set, and
    // it would win over the file. The configuration folder is made inside this test's own
    // directory, but not the file, so a test starts with no password at all.
    void SetUp() override
    {
        unsetenv("QUIVO_AUTH_PASSWORD");
        setenv("XDG_CONFIG_HOME", m_dir.Path().c_str(), 1);
        std::filesystem::create_directories(m_dir.Path() + "/quivo-updater");
        m_file = m_dir.Path() + "/quivo-updater/auth-password";
    }
    // The temporary stream closes at the end of its statement, so the content is written before
    // the mode changes. chmod is needed each time: rewriting an existing file keeps its old mode,
    // and a new one gets its mode through the umask.
    void WriteFile(const std::string& content, mode_t mode) const
    {
        std::ofstream(m_file, std::ios::binary) << content;
        chmod(m_file.c_str(), mode);
    }
    CTempDir m_dir;
    std::string m_file;
};

TEST_F(PasswordSettingTest, NoEnvironmentAndNoFileMeansNoPassword)
{
    // Both start as "x", so the empty values below show that the call cleared them. A missing file
    // is a success, not a refusal.
    std::string password = "x";
    std::string error = "x";
    EXPECT_TRUE(LoadAuthPassword(&password, &error));
    EXPECT_EQ(password, "");
    EXPECT_EQ(error, "");
    EXPECT_EQ(AuthPasswordFilePath(), m_file);
}

TEST_F(PasswordSettingTest, FirstLineOfAPrivateFile)
{
    // LF and CR LF both end the line and neither is kept. An empty first line gives an empty
    // password; the reading does not go on to the second line.
    struct CASE {
        const char* pszContent;
        const char* pszPassword;
    } cases[] = {
        {"Unit-Pass9\nsecond line\n", "Unit-Pass9"},
        {"Unit-Pass9\r\n", "Unit-Pass9"},
        {"Unit-Pass9", "Unit-Pass9"},
        {"\nUnit-Pass9\n", ""},
    };
    for (const CASE& c : cases) {
        WriteFile(c.pszContent, 0600);
        std::string password;
        std::string error;
        EXPECT_TRUE(LoadAuthPassword(&password, &error)) << error;
        EXPECT_EQ(password, c.pszPassword);
        EXPECT_EQ(LoadedPassword(), c.pszPassword);
    }
}

// A first line longer than the limit is refused, never cut: a cut password would
// only fail at the unit. Its line end is no part of it.
TEST_F(PasswordSettingTest, AFirstLineLongerThanTheLimitIsRefused)
{
    // Counted in bytes before the line end: 4096 followed by CR LF is taken, 4097 is refused with
    // or without an end.
    constexpr size_t LIMIT = 4096;
    const std::string longest(LIMIT, 'p');
    struct CASE {
        const char* pszName;
        std::string content;
        bool bTaken;
    } cases[] = {
        {"the longest line", longest + "\n", true},
        {"the longest line with CR LF", longest + "\r\nsecond\n", true},
        {"the longest line without an end", longest, true},
        {"one byte more", longest + "p\n", false},
        {"one byte more without an end", longest + "p", false},
        {"one byte more with CR LF", longest + "p\r\n", false},
        {"far longer", std::string(3 * LIMIT, 'p') + "\n", false},
    };
    for (const CASE& c : cases) {
        SCOPED_TRACE(c.pszName);
        WriteFile(c.content, 0600);
        std::string password = "x";
        std::string error;
        EXPECT_EQ(LoadAuthPassword(&password, &error), c.bTaken) << error;
        if (c.bTaken) {
            EXPECT_EQ(password, longest);
            EXPECT_EQ(error, "");
        } else {
            EXPECT_EQ(password, "");
            EXPECT_NE(error.find(m_file), std::string::npos) << error;
            EXPECT_NE(error.find("長すぎます"), std::string::npos) << error;
            EXPECT_EQ(error.find("pppp"), std::string::npos) << "the password is never shown";
        }
    }
}

TEST_F(PasswordSettingTest, TheEnvironmentComesFirst)
{
    WriteFile("from-file\n", 0600);
    setenv("QUIVO_AUTH_PASSWORD", "from-env", 1);
    EXPECT_EQ(LoadedPassword(), "from-env");
    // Set but empty still counts as set: the result is no password, and "from-file" is not used
    // instead.
    setenv("QUIVO_AUTH_PASSWORD", "", 1);
    EXPECT_EQ(LoadedPassword(), "");
}

TEST_F(PasswordSettingTest, AFileOthersCanReadIsRefusedWithoutShowingThePassword)
{
    // Read permission for the group, for others and for both: any one of them is enough to refuse
    // the file.
    for (mode_t mode : {0640, 0604, 0644}) {
        WriteFile("Unit-Pass9\n", mode);
        std::string password;
        std::string error;
        EXPECT_FALSE(LoadAuthPassword(&password, &error));
        EXPECT_EQ(password, "");
        EXPECT_NE(error.find(m_file), std::string::npos) << error;
        EXPECT_NE(error.find("chmod 600"), std::string::npos) << error;
        EXPECT_EQ(error.find("Unit-Pass9"), std::string::npos);
        EXPECT_EQ(LoadedPassword(), "");
    }
}

TEST_F(PasswordSettingTest, AFolderInPlaceOfTheFileIsRefused)
{
    // A folder is not the same as a missing file: it is refused with a message, where nothing at
    // that path would mean success without a password.
    std::filesystem::create_directories(m_file);
    std::string password;
    std::string error;
    EXPECT_FALSE(LoadAuthPassword(&password, &error));
    EXPECT_NE(error.find(m_file), std::string::npos);
}

TEST_F(PasswordSettingTest, ARelativeConfigHomeFallsBackToTheHomeFolder)
{
    // The XDG rules allow only absolute paths in this variable, so a relative one is passed over
    // and the path is built from HOME and ".config".
    setenv("XDG_CONFIG_HOME", "relative/dir", 1);
    setenv("HOME", m_dir.Path().c_str(), 1);
    EXPECT_EQ(AuthPasswordFilePath(), m_dir.Path() + "/.config/quivo-updater/auth-password");
    std::filesystem::create_directories(m_dir.Path() + "/.config/quivo-updater");
    std::ofstream(m_dir.Path() + "/.config/quivo-updater/auth-password") << "home-pass\n";
    chmod((m_dir.Path() + "/.config/quivo-updater/auth-password").c_str(), 0600);
    EXPECT_EQ(LoadedPassword(), "home-pass");
}

} // namespace
