#include "update/auth.h"

#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "update/digest.h"

namespace {

constexpr size_t MD5_SCHEME_NONCE_LENGTH = 32;

constexpr const char* PASSWORD_ENV = "QUIVO_AUTH_PASSWORD";
constexpr const char* PASSWORD_FILE = "/quivo-updater/auth-password";
constexpr const char* DEFAULT_CONFIG_DIR = "/.config";
// Only the first line is used; a password file longer than this is not a password file.
constexpr size_t PASSWORD_FILE_MAX_READ = 4096;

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

std::string ConfigHome()
{
    // The XDG rule: a relative or empty XDG_CONFIG_HOME is ignored.
    const char* pszXdg = std::getenv("XDG_CONFIG_HOME");
    if (pszXdg != nullptr && pszXdg[0] == '/')
        return pszXdg;
    const char* pszHome = std::getenv("HOME");
    if (pszHome == nullptr || pszHome[0] == '\0') {
        const passwd* pw = getpwuid(getuid());
        pszHome = pw != nullptr ? pw->pw_dir : nullptr;
    }
    if (pszHome == nullptr || pszHome[0] == '\0')
        return std::string();
    return std::string(pszHome) + DEFAULT_CONFIG_DIR;
}

class CFd {
public:
    explicit CFd(int fd) : m_fd(fd) {}
    ~CFd()
    {
        if (m_fd >= 0)
            close(m_fd);
    }
    CFd(const CFd&) = delete;
    CFd& operator=(const CFd&) = delete;
    int Get() const { return m_fd; }

private:
    int m_fd;
};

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
    const std::string home = ConfigHome();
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

    CFd fd(open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK));
    if (fd.Get() < 0) {
        if (errno == ENOENT || errno == ENOTDIR)
            return true;                  // no file: no password
        *pError = "認証パスワードのファイル " + path + " を読み取れません（" + std::strerror(errno) + "）。";
        return false;
    }
    // The checks run on the opened file itself, so a swap after the check cannot slip through.
    struct stat st {};
    if (fstat(fd.Get(), &st) != 0 || !S_ISREG(st.st_mode)) {
        *pError = "認証パスワードのファイル " + path + " は通常のファイルではありません。";
        return false;
    }
    if ((st.st_mode & (S_IRGRP | S_IROTH)) != 0) {
        *pError = "認証パスワードのファイル " + path +
                  " はグループまたは他のユーザーが読み取れるため使いません。\n「chmod 600 " + path +
                  "」で所有者だけが読めるようにしてください。";
        return false;
    }

    std::string content;
    char buf[512];
    while (content.size() < PASSWORD_FILE_MAX_READ) {
        ssize_t n = read(fd.Get(), buf, sizeof(buf));
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0) {
            *pError = "認証パスワードのファイル " + path + " を読み取れません（" + std::strerror(errno) + "）。";
            return false;
        }
        if (n == 0)
            break;
        content.append(buf, static_cast<size_t>(n));
        if (content.find('\n') != std::string::npos)
            break;
    }
    std::string line = content.substr(0, content.find('\n'));
    if (!line.empty() && line.back() == '\r')
        line.pop_back();                  // a file saved with CRLF line ends
    *pPassword = std::move(line);
    return true;
}
