#pragma once
// A folder of the test's own for the tests of files by UTF-8 path, removed at
// the end, and the standard library's view of a UTF-8 name.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <string>

inline std::filesystem::path PathOf(const std::string& utf8)
{
    return std::filesystem::path(std::u8string(reinterpret_cast<const char8_t*>(utf8.data()), utf8.size()));
}

inline std::string Utf8Of(const std::filesystem::path& p)
{
    const std::u8string s = p.u8string();
    return std::string(reinterpret_cast<const char*>(s.data()), s.size());
}

class FileIoTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        static std::atomic<unsigned> s_nSerial{0};
        m_dir = std::filesystem::temp_directory_path()
            / ("quivo-platform-" + std::to_string(std::chrono::steady_clock::now().time_since_epoch().count()) + "-"
               + std::to_string(s_nSerial++));
        ASSERT_TRUE(std::filesystem::create_directories(m_dir));
    }
    void TearDown() override
    {
        std::error_code ec;
        std::filesystem::remove_all(m_dir, ec);
    }
    std::string In(const std::string& name) const { return Utf8Of(m_dir) + "/" + name; }

    std::filesystem::path m_dir;
};
