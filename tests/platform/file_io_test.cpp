// Files by UTF-8 path: written and read back under names that no narrow code
// page holds, seen by the standard library under the same name.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <string>

#include "platform/file_io.h"

namespace {

std::filesystem::path PathOf(const std::string& utf8)
{
    return std::filesystem::path(std::u8string(reinterpret_cast<const char8_t*>(utf8.data()), utf8.size()));
}

std::string Utf8Of(const std::filesystem::path& p)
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

TEST_F(FileIoTest, WrittenAndReadBackByUtf8Name)
{
    for (const char* pszName : {"plain.bin", "ファームウェア QZ_1.bin", "Ünïcode-é.bin", "emoji-\xF0\x9F\x98\x80.bin"}) {
        const std::string path = In(pszName);
        const char abData[] = "firmware bytes\r\n\x00\xff";
        {
            FILE_PTR f = OpenFileUtf8(path.c_str(), "wb");
            ASSERT_TRUE(f) << pszName;
            ASSERT_EQ(std::fwrite(abData, 1, sizeof(abData), f.get()), sizeof(abData));
        }
        EXPECT_TRUE(std::filesystem::exists(PathOf(path))) << "the system sees another name for " << pszName;

        FILE_INFO info;
        ASSERT_TRUE(GetFileInfoUtf8(path.c_str(), &info)) << pszName;
        EXPECT_TRUE(info.bExists);
        EXPECT_TRUE(info.bRegular);
        EXPECT_FALSE(info.bDirectory);
        EXPECT_EQ(info.qwSize, sizeof(abData));

        FILE_PTR f = OpenFileUtf8(path.c_str(), "rb");
        ASSERT_TRUE(f) << pszName;
        char abBack[64] = {};
        ASSERT_EQ(std::fread(abBack, 1, sizeof(abBack), f.get()), sizeof(abData)) << "binary mode keeps every byte";
        EXPECT_EQ(std::memcmp(abBack, abData, sizeof(abData)), 0);
    }
}

TEST_F(FileIoTest, FoldersAndMissingPaths)
{
    const std::string folder = In("フォルダ");
    ASSERT_TRUE(std::filesystem::create_directory(PathOf(folder)));
    FILE_INFO info;
    ASSERT_TRUE(GetFileInfoUtf8(folder.c_str(), &info));
    EXPECT_TRUE(info.bDirectory);
    EXPECT_FALSE(info.bRegular);
    EXPECT_EQ(info.qwSize, 0u);

    const std::string missing = In("missing.bin");
    info.bExists = true;
    EXPECT_FALSE(GetFileInfoUtf8(missing.c_str(), &info));
    EXPECT_FALSE(info.bExists);
    EXPECT_FALSE(OpenFileUtf8(missing.c_str(), "rb"));
    EXPECT_FALSE(OpenFileUtf8(nullptr, "rb"));
    EXPECT_FALSE(GetFileInfoUtf8(nullptr, &info));
}

} // namespace
