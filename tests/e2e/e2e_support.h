#pragma once
// Shared pieces of the end-to-end tests: descriptor counts, images in a
// temporary folder, digests computed independently of the updater's code,
// and a clock.
#include <openssl/evp.h>
#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

namespace e2e {

using Clock = std::chrono::steady_clock;

inline double SecondsSince(Clock::time_point t0)
{
    return std::chrono::duration<double>(Clock::now() - t0).count();
}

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

// Threads of other components may still be closing their last descriptors when
// an operation returns: wait (bounded) until the count is back at nBaseline.
inline int SettledFdCount(int nBaseline, int nTimeoutMs = 3000)
{
    const auto tEnd = Clock::now() + std::chrono::milliseconds(nTimeoutMs);
    int n = CountOpenFds();
    while (n > nBaseline && Clock::now() < tEnd) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        n = CountOpenFds();
    }
    return n;
}

// Bytes that differ from block to block, so that a lost, repeated or shifted block shows.
inline std::vector<uint8_t> ImageBytes(size_t n, uint32_t seed)
{
    std::vector<uint8_t> v(n);
    uint32_t x = seed * 2654435761u + 977u;
    for (size_t i = 0; i < n; ++i) {
        x ^= x << 13;
        x ^= x >> 17;
        x ^= x << 5;
        v[i] = static_cast<uint8_t>(x >> 7);
    }
    return v;
}

inline std::string Md5Hex(const std::vector<uint8_t>& bytes)
{
    unsigned char ab[EVP_MAX_MD_SIZE];
    unsigned int n = 0;
    EVP_Digest(bytes.data(), bytes.size(), ab, &n, EVP_md5(), nullptr);
    std::string s;
    char sz[3];
    for (unsigned int i = 0; i < n; ++i) {
        std::snprintf(sz, sizeof(sz), "%02x", ab[i]);
        s += sz;
    }
    return s;
}

class CTempDir {
public:
    CTempDir()
    {
        char sz[] = "/tmp/quivo-e2e-XXXXXX";
        const char* p = mkdtemp(sz);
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

// The log texts of a run as one text with line feeds, for failure messages.
inline std::string Joined(const std::vector<std::string>& texts)
{
    std::string s;
    for (const std::string& t : texts)
        s += t;
    return s;
}

// A log text without its line end, for the printed table.
inline std::string Bare(std::string text)
{
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r'))
        text.pop_back();
    return text;
}

} // namespace e2e
