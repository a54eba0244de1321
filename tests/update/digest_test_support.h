#pragma once
// Small pieces of the digest tests: byte and hex conversions, and a temporary
// file by UTF-8 name (written and removed through std::filesystem, so the
// digest's own file opening is what is tested).
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "update/digest.h"

inline std::vector<uint8_t> Bytes(const std::string& s)
{
    return std::vector<uint8_t>(s.begin(), s.end());
}

inline std::vector<uint8_t> FromHex(const std::string& hex)
{
    std::vector<uint8_t> out;
    for (size_t i = 0; i + 1 < hex.size(); i += 2)
        out.push_back(static_cast<uint8_t>(std::stoul(hex.substr(i, 2), nullptr, 16)));
    return out;
}

inline std::string ToHex(const uint8_t* p, size_t n)
{
    std::string s;
    char b[3];
    for (size_t i = 0; i < n; ++i) {
        std::snprintf(b, sizeof(b), "%02x", p[i]);
        s += b;
    }
    return s;
}

inline std::string Md5Hex(const std::string& text)
{
    uint8_t d[16];
    EXPECT_TRUE(Md5Buffer(reinterpret_cast<const uint8_t*>(text.data()), static_cast<uint32_t>(text.size()), d));
    char hex[33];
    DigestToHex(d, hex);
    return hex;
}

// A file in a folder of its own under the system's temporary folder, removed
// with the folder at the end of the test.
class TempFile {
public:
    explicit TempFile(const std::vector<uint8_t>& content, const char* pszName = "image.bin")
    {
        static std::atomic<unsigned> s_nSerial{0};
        const auto tick = std::chrono::steady_clock::now().time_since_epoch().count();
        m_dir = std::filesystem::temp_directory_path()
            / ("quivo-digest-" + std::to_string(tick) + "-" + std::to_string(s_nSerial++));
        std::filesystem::create_directories(m_dir);
        const std::filesystem::path file = m_dir / std::u8string(reinterpret_cast<const char8_t*>(pszName));
        std::ofstream out(file, std::ios::binary);
        out.write(reinterpret_cast<const char*>(content.data()), static_cast<std::streamsize>(content.size()));
        out.close();
        EXPECT_TRUE(out.good()) << "cannot write the test file";
        const std::u8string u8 = file.u8string();
        m_path.assign(reinterpret_cast<const char*>(u8.data()), u8.size());
    }
    ~TempFile()
    {
        std::error_code ec;
        std::filesystem::remove_all(m_dir, ec);
    }
    TempFile(const TempFile&) = delete;
    TempFile& operator=(const TempFile&) = delete;
    const char* Path() const { return m_path.c_str(); }

private:
    std::filesystem::path m_dir;
    std::string m_path;
};
