#pragma once
// Pieces that tests of several subsystems share: a temporary folder for images,
// image bytes, an MD5 computed independently of the updater's own digest code,
// and the count of open descriptors.
#include <openssl/evp.h>
#include <stdlib.h>

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

// A folder under /tmp, removed with everything in it at the end of the test.
class CTempDir {
public:
    explicit CTempDir(const char* pszPrefix = "quivo-test")
    {
        std::string tmpl = std::string("/tmp/") + pszPrefix + "-XXXXXX";
        const char* p = mkdtemp(tmpl.data());
        m_path = p != nullptr ? p : "";
    }
    ~CTempDir()
    {
        std::error_code ec;
        if (!m_path.empty())
            std::filesystem::remove_all(m_path, ec);
    }
    CTempDir(const CTempDir&) = delete;
    CTempDir& operator=(const CTempDir&) = delete;

    const std::string& Path() const { return m_path; }
    std::string Write(const std::string& name, const std::vector<uint8_t>& bytes) const
    {
        const std::string path = m_path + "/" + name;
        std::ofstream f(path, std::ios::binary);
        f.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
        return path;
    }

private:
    std::string m_path;
};

// Bytes that differ from block to block, so that a lost, repeated or shifted block shows.
inline std::vector<uint8_t> ImageBytes(size_t n, uint32_t seed = 1)
{
    std::vector<uint8_t> v(n);
    uint32_t x = seed * 2654435761u + 12345u;
    for (size_t i = 0; i < n; ++i) {
        x ^= x << 13;
        x ^= x >> 17;
        x ^= x << 5;
        v[i] = static_cast<uint8_t>(x);
    }
    return v;
}

// The hex digest of bytes as OpenSSL computes it, apart from the updater's own
// digest code.
inline std::string DigestHex(const std::vector<uint8_t>& bytes, const EVP_MD* pMd)
{
    unsigned char ab[EVP_MAX_MD_SIZE];
    unsigned int n = 0;
    EVP_Digest(bytes.data(), bytes.size(), ab, &n, pMd, nullptr);
    std::string s;
    char sz[3];
    for (unsigned int i = 0; i < n; ++i) {
        std::snprintf(sz, sizeof(sz), "%02x", ab[i]);
        s += sz;
    }
    return s;
}

inline std::string Md5Hex(const std::vector<uint8_t>& bytes) { return DigestHex(bytes, EVP_md5()); }
inline std::string Sha256Hex(const std::vector<uint8_t>& bytes) { return DigestHex(bytes, EVP_sha256()); }

// The entries of /proc/self/fd: every socket, file and pipe this process holds.
inline int CountOpenFds()
{
    int n = 0;
    std::error_code ec;
    for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd", ec)) {
        (void)entry;
        ++n;
    }
    return n;
}
