// Files by UTF-8 path: written and read back under names that no narrow code
// page holds, seen by the standard library under the same name.
#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "file_io_fixture.h"
#include "platform/file_io.h"
#include "platform/private_file.h"
#include "platform/temp_files.h"

namespace {

TEST_F(FileIoTest, WrittenAndReadBackByUtf8Name)
{
    // The names go from plain ASCII to a character outside the Basic Multilingual Plane, which
    // needs four UTF-8 bytes and, on Windows, a surrogate pair.
    for (const char* pszName : {"plain.bin", "ファームウェア QZ_1.bin", "Ünïcode-é.bin", "emoji-\xF0\x9F\x98\x80.bin"}) {
        const std::string path = In(pszName);
        // sizeof counts the literal's own terminator too, so 19 bytes are written. The CR LF pair
        // would show a text-mode translation, and the zero byte a length taken by strlen.
        const char abData[] = "firmware bytes\r\n\x00\xff";
        {
            // The inner block closes the file before its size is asked for; until then, bytes may
            // still sit in the stream's buffer.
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
        // The buffer is larger than the data, so a count of exactly 19 also shows that nothing was
        // added.
        char abBack[64] = {};
        ASSERT_EQ(std::fread(abBack, 1, sizeof(abBack), f.get()), sizeof(abData)) << "binary mode keeps every byte";
        EXPECT_EQ(std::memcmp(abBack, abData, sizeof(abData)), 0);
    }
}

// The image an upload sends is opened read-only and unshared; what that keeps
// out is each platform's (file_io_posix_test.cpp, file_io_windows_test.cpp).
TEST_F(FileIoTest, AnUnsharedFileIsReadAndFreeAgainWhenClosed)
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
    // The handle has to be closed first: on Windows the append below would be refused while it is
    // held.
    held.reset();
    EXPECT_TRUE(OpenFileUtf8(path.c_str(), "ab")) << "closed, the file is free again";
    // A missing file yields an empty pointer, so the unshared open does not create one.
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
    // Set to true beforehand, so that the check after the failed call proves that the call itself
    // cleared the field.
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
    // Readable by the user only (what POSIX asks of a private file; Windows has no such bits to look at).
    std::filesystem::permissions(PathOf(path),
                                 std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
    // Both outputs start with values that a successful read has to replace or leave behind, so
    // stale content cannot pass for the file's text.
    std::string content = "old";
    int nErrno = -1;
    ASSERT_EQ(ReadPrivateFileHead(path, 4096, &content, &nErrno), PRIVATE_FILE_OK);
    // rfind with position 0 can match only at the very start, which makes it a prefix test.
    EXPECT_EQ(content.rfind("secret\r\n", 0), 0u) << content;
    // At most as much as asked for.
    ASSERT_EQ(ReadPrivateFileHead(path, 3, &content, &nErrno), PRIVATE_FILE_OK);
    EXPECT_FALSE(content.empty());
    EXPECT_LE(content.size(), 512u);

    // A missing file and a missing parent folder give the same result, so callers need not tell
    // them apart.
    EXPECT_EQ(ReadPrivateFileHead(In("none"), 4096, &content, &nErrno), PRIVATE_FILE_MISSING);
    EXPECT_EQ(ReadPrivateFileHead(In("none/deeper"), 4096, &content, &nErrno), PRIVATE_FILE_MISSING);
    std::filesystem::create_directory(PathOf(In("フォルダ")));
    EXPECT_EQ(ReadPrivateFileHead(In("フォルダ"), 4096, &content, &nErrno), PRIVATE_FILE_NOT_REGULAR);
    // A refused read leaves no text from an earlier call in the output.
    EXPECT_TRUE(content.empty());
}

TEST_F(FileIoTest, NewFilesAreNeverOverwrittenAndALockFileHasOneHolder)
{
    const std::string path = In("サンプル.bin");
    const std::vector<uint8_t> data = {1, 2, 3, 0, 255};
    ASSERT_TRUE(WriteNewFile(path, data));
    // The second write would leave 1 byte instead of 5, so the size check below also shows that
    // the first content survived.
    EXPECT_FALSE(WriteNewFile(path, {9})) << "an existing file is left alone";
    FILE_INFO info;
    ASSERT_TRUE(GetFileInfoUtf8(path.c_str(), &info));
    EXPECT_EQ(info.qwSize, data.size());
    RemoveFileQuietly(path);
    EXPECT_FALSE(std::filesystem::exists(PathOf(path)));

    const std::string lock = In("ロック");
    CLockFile first;
    ASSERT_TRUE(first.TryLock(lock));
    // A second object in the same process is refused as well, so the lock works between objects
    // and not just between programs.
    CLockFile second;
    EXPECT_FALSE(second.TryLock(lock));
    EXPECT_FALSE(second.Held());
    // Ownership goes over to the new object. The old one stays in scope to the end of the test,
    // yet the lock is freed by releasing the new one.
    CLockFile moved = std::move(first);
    EXPECT_FALSE(second.TryLock(lock)) << "a moved lock is still held";
    moved.Release();
    // A failed TryLock leaves the object usable: the same one succeeds once the holder has let go.
    EXPECT_TRUE(second.TryLock(lock));
}

TEST_F(FileIoTest, TemporaryFoldersAreNewEachTime)
{
    // Both calls pass the same prefix, so the difference between the two paths must come from
    // MakeTempFolder itself.
    const std::string a = MakeTempFolder("quivo-platform-test-");
    const std::string b = MakeTempFolder("quivo-platform-test-");
    ASSERT_FALSE(a.empty());
    ASSERT_FALSE(b.empty());
    EXPECT_NE(a, b);
    EXPECT_EQ(a.rfind(TempFolderBase(), 0), 0u);
    FILE_INFO info;
    ASSERT_TRUE(GetFileInfoUtf8(a.c_str(), &info));
    EXPECT_TRUE(info.bDirectory);
    // The test removes the folders itself, since they lie under TempFolderBase and not in the
    // fixture's folder, which TearDown clears.
    RemoveFolderQuietly(a);
    RemoveFolderQuietly(b);
    EXPECT_FALSE(GetFileInfoUtf8(a.c_str(), &info));
}

TEST(FileNameOfPath, TakesThePartAfterTheLastSeparator)
{
    EXPECT_EQ(FileNameOfPath("/tmp/quivo/QZ_1.bin"), "QZ_1.bin");
    EXPECT_EQ(FileNameOfPath("QZ_1.bin"), "QZ_1.bin");
    // A path that ends in a separator has an empty file name; the folder's name is not returned in
    // its place.
    EXPECT_EQ(FileNameOfPath("dir/"), "");
}

} // namespace
