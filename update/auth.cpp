#include "update/auth.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>

#include "platform/private_file.h"
#include "platform/user_dirs.h"
#include "update/digest.h"

namespace {

constexpr size_t MD5_SCHEME_NONCE_LENGTH = 32;

constexpr const char* PASSWORD_ENV = "QUIVO_AUTH_PASSWORD";
constexpr const char* PASSWORD_FILE = "/quivo-updater/auth-password";
// Only the first line is used. A longer one is refused, never cut: a cut password
// would only fail at the unit, far from its cause.
constexpr size_t PASSWORD_LINE_MAX = 4096;
// Enough to see where a line of the longest length ends, CR LF included.
constexpr size_t PASSWORD_FILE_MAX_READ = PASSWORD_LINE_MAX + 2;

std::string Md5HexOf(const std::string& text, const DIGEST_ERROR_REPORT& report)
{
    // A failed digest has shown its error box already; the reply still goes out,
    // carrying zeros in place of the digest so the unit refuses it.
    uint8_t abDigest[MD5_SIZE] = {};
    if (!Md5Buffer(reinterpret_cast<const uint8_t*>(text.data()), static_cast<uint32_t>(text.size()), abDigest, report))
        std::memset(abDigest, 0, sizeof(abDigest));
    char szHex[2 * MD5_SIZE + 1];
    DigestToHex(abDigest, szHex);
    return szHex;
}

} // namespace

void AnswerAuthChallenge(const char* pszNonce, const char* pszPath, uint32_t dwSize, const char* pszMd5,
                         const char* pszUnitAddr, const std::string& password, std::string* pClientNonce,
                         std::string* pResponse, const DIGEST_ERROR_REPORT& digestError)
{
    const std::string nonce = pszNonce;
    if (nonce.size() == MD5_SCHEME_NONCE_LENGTH) {
        // The client nonce source is built in a string: a long firmware path is
        // neither cut nor allowed to run past a fixed area.
        const std::string source = std::string(pszPath) + std::to_string(dwSize) + pszMd5 + pszUnitAddr;
        *pClientNonce = Md5HexOf(source, digestError);
        *pResponse = Md5HexOf(Md5HexOf(password, digestError) + ":" + nonce + ":" + *pClientNonce, digestError);
        return;
    }
    *pClientNonce = AUTH_FIXED_CLIENT_NONCE;
    *pResponse = BuildAuthResponse(password, *pClientNonce, nonce);
}

std::string BuildAuthResponse(std::string password, std::string clientNonce, std::string nonce)
{
    const std::string salt = nonce + ":" + clientNonce;
    // The PBKDF2 password is the 64-character hex text of the hash, not its bytes.
    const std::string passwordHash = Sha256Hex(password);
    const std::string derivedKey = Pbkdf2Hex(passwordHash, salt, AUTH_PBKDF2_ITERATIONS);
    return Sha256Hex(derivedKey + ":" + nonce + ":" + clientNonce);
}

std::string AuthPasswordFilePath()
{
    const std::string home = UserConfigDir();
    if (home.empty())
        return std::string();
    return home + PASSWORD_FILE;
}

bool LoadAuthPassword(std::string* pPassword, std::string* pError)
{
    pPassword->clear();
    pError->clear();
    if (const char* pszEnv = std::getenv(PASSWORD_ENV); pszEnv != nullptr) {
        *pPassword = pszEnv;
        return true;
    }
    const std::string path = AuthPasswordFilePath();
    if (path.empty())
        return true;

    std::string content;
    int nErrno = 0;
    switch (ReadPrivateFileHead(path, PASSWORD_FILE_MAX_READ, &content, &nErrno)) {
    case PRIVATE_FILE_OK:
        break;
    case PRIVATE_FILE_MISSING:
        return true;                      // no file: no password
    case PRIVATE_FILE_NOT_REGULAR:
        *pError = "認証パスワードのファイル " + path + " は通常のファイルではありません。";
        return false;
    case PRIVATE_FILE_SHARED:
        *pError = "認証パスワードのファイル " + path +
                  " はグループまたは他のユーザーが読み取れるため使いません。\n「chmod 600 " + path +
                  "」で所有者だけが読めるようにしてください。";
        return false;
    default:
        *pError = "認証パスワードのファイル " + path + " を読み取れません（" + std::strerror(nErrno) + "）。";
        return false;
    }
    std::string line = content.substr(0, content.find('\n'));
    if (!line.empty() && line.back() == '\r')
        line.pop_back();                  // a file saved with CRLF line ends
    if (line.size() > PASSWORD_LINE_MAX) {
        *pError = "認証パスワードのファイル " + path + " の1行目が長すぎます（" + std::to_string(PASSWORD_LINE_MAX) +
                  "バイトを超えています）。\nパスワードは1行目に" + std::to_string(PASSWORD_LINE_MAX) +
                  "バイト以内で書いてください。";
        return false;
    }
    *pPassword = std::move(line);
    return true;
}
