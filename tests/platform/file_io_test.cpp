// Files by UTF-8 path: written and read back under names that no narrow code
// page holds, seen by the standard library under the same name.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "platform/file_io.h"
#include "platform/private_file.h"
#include "platform/temp_files.h"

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

// The image an upload sends is opened read-only and unshared: on Windows no other
// program can open it to write while the upload holds it (Linux has no such open).
TEST_F(FileIoTest, AnUnsharedFileIsReadAndKeepsWritersOutOnWindows)
{
    const std::string path = In("ファームウェア QZ_2.bin");
    {
        FILE_PTR f = OpenFileUtf8(path.c_str(), "wb");
        ASSERT_TRUE(f);
        ASSERT_EQ(std::fwrite("image", 1, 5, f.get()), 5u);
    }
    FILE_PTR held = OpenFileUnsharedUtf8(path.c_str());
    ASSERT_TRUE(held);
    char abBack[8] = {};
    EXPECT_EQ(std::fread(abBack, 1, sizeof(abBack), held.get()), 5u);
    FILE_PTR writer = OpenFileUtf8(path.c_str(), "ab");
#ifdef _WIN32
    EXPECT_FALSE(writer) << "another program could write the image while it is sent";
#else
    EXPECT_TRUE(writer);
#endif
    held.reset();
    EXPECT_TRUE(OpenFileUtf8(path.c_str(), "ab")) << "closed, the file is free again";
    EXPECT_FALSE(OpenFileUnsharedUtf8(In("missing.bin").c_str()));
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

TEST_F(FileIoTest, APrivateFileIsReadFromItsStartAndOnlyWhenItIsARegularFile)
{
    const std::string path = In("パスワード");
    {
        FILE_PTR f = OpenFileUtf8(path.c_str(), "wb");
        ASSERT_TRUE(f);
        std::fputs("secret\r\nsecond line\n", f.get());
    }
#ifndef _WIN32
    ASSERT_EQ(chmod(path.c_str(), 0600), 0);
#endif
    std::string content = "old";
    int nErrno = -1;
    ASSERT_EQ(ReadPrivateFileHead(path, 4096, &content, &nErrno), PRIVATE_FILE_OK);
    EXPECT_EQ(content.rfind("secret\r\n", 0), 0u) << content;
    // At most as much as asked for.
    ASSERT_EQ(ReadPrivateFileHead(path, 3, &content, &nErrno), PRIVATE_FILE_OK);
    EXPECT_FALSE(content.empty());
    EXPECT_LE(content.size(), 512u);

    EXPECT_EQ(ReadPrivateFileHead(In("none"), 4096, &content, &nErrno), PRIVATE_FILE_MISSING);
    EXPECT_EQ(ReadPrivateFileHead(In("none/deeper"), 4096, &content, &nErrno), PRIVATE_FILE_MISSING);
    std::filesystem::create_directory(PathOf(In("フォルダ")));
    EXPECT_EQ(ReadPrivateFileHead(In("フォルダ"), 4096, &content, &nErrno), PRIVATE_FILE_NOT_REGULAR);
    EXPECT_TRUE(content.empty());
#ifndef _WIN32
    // Readable by the group or by others: not a secret any more, and not read.
    ASSERT_EQ(chmod(path.c_str(), 0640), 0);
    EXPECT_EQ(ReadPrivateFileHead(path, 4096, &content, &nErrno), PRIVATE_FILE_SHARED);
    EXPECT_TRUE(content.empty());
#endif
}

TEST_F(FileIoTest, NewFilesAreNeverOverwrittenAndALockFileHasOneHolder)
{
    const std::string path = In("サンプル.bin");
    const std::vector<uint8_t> data = {1, 2, 3, 0, 255};
    ASSERT_TRUE(WriteNewFile(path, data));
    EXPECT_FALSE(WriteNewFile(path, {9})) << "an existing file is left alone";
    FILE_INFO info;
    ASSERT_TRUE(GetFileInfoUtf8(path.c_str(), &info));
    EXPECT_EQ(info.qwSize, data.size());
    RemoveFileQuietly(path);
    EXPECT_FALSE(std::filesystem::exists(PathOf(path)));

    const std::string lock = In("ロック");
    CLockFile first;
    ASSERT_TRUE(first.TryLock(lock));
    CLockFile second;
    EXPECT_FALSE(second.TryLock(lock));
    EXPECT_FALSE(second.Held());
    CLockFile moved = std::move(first);
    EXPECT_FALSE(second.TryLock(lock)) << "a moved lock is still held";
    moved.Release();
    EXPECT_TRUE(second.TryLock(lock));
}

TEST_F(FileIoTest, TemporaryFoldersAreNewEachTime)
{
    const std::string a = MakeTempFolder("quivo-platform-test-");
    const std::string b = MakeTempFolder("quivo-platform-test-");
    ASSERT_FALSE(a.empty());
    ASSERT_FALSE(b.empty());
    EXPECT_NE(a, b);
    EXPECT_EQ(a.rfind(TempFolderBase(), 0), 0u);
    FILE_INFO info;
    ASSERT_TRUE(GetFileInfoUtf8(a.c_str(), &info));
    EXPECT_TRUE(info.bDirectory);
    RemoveFolderQuietly(a);
    RemoveFolderQuietly(b);
    EXPECT_FALSE(GetFileInfoUtf8(a.c_str(), &info));
}

TEST(FileNameOfPath, TakesThePartAfterTheLastSeparator)
{
    EXPECT_EQ(FileNameOfPath("/tmp/quivo/QZ_1.bin"), "QZ_1.bin");
    EXPECT_EQ(FileNameOfPath("QZ_1.bin"), "QZ_1.bin");
    EXPECT_EQ(FileNameOfPath("dir/"), "");
#ifdef _WIN32
    EXPECT_EQ(FileNameOfPath("C:\\ファーム\\QZ_1.bin"), "QZ_1.bin");
    EXPECT_EQ(FileNameOfPath("C:QZ_1.bin"), "QZ_1.bin");
#else
    EXPECT_EQ(FileNameOfPath("odd\\name.bin"), "odd\\name.bin") << "a backslash is part of a Linux name";
#endif
}

} // namespace
