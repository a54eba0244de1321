// Files by path on POSIX systems: what only this platform's files do.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <string>

#include "file_io_fixture.h"
#include "platform/file_io.h"
#include "platform/private_file.h"

namespace {

// No open keeps other programs from writing here: the upload checks what it read instead.
TEST_F(FileIoTest, AnUnsharedFileLeavesWritersInOnPosix)
{
    const std::string path = In("ファームウェア QZ_2.bin");
    {
        FILE_PTR f = OpenFileUtf8(path.c_str(), "wb");
        ASSERT_TRUE(f);
    }
    FILE_PTR held = OpenFileUnsharedUtf8(path.c_str());
    ASSERT_TRUE(held);
    EXPECT_TRUE(OpenFileUtf8(path.c_str(), "ab"));
}

// Readable by the group or by others: not a secret any more, and not read.
TEST_F(FileIoTest, APrivateFileThatOthersMayReadIsRefused)
{
    const std::string path = In("パスワード");
    {
        FILE_PTR f = OpenFileUtf8(path.c_str(), "wb");
        ASSERT_TRUE(f);
        std::fputs("secret\n", f.get());
    }
    std::string content = "old";
    int nErrno = -1;
    for (const mode_t mode : {0640, 0604}) {
        ASSERT_EQ(chmod(path.c_str(), mode), 0);
        EXPECT_EQ(ReadPrivateFileHead(path, 4096, &content, &nErrno), PRIVATE_FILE_SHARED) << std::oct << mode;
        EXPECT_TRUE(content.empty());
    }
    ASSERT_EQ(chmod(path.c_str(), 0600), 0);
    EXPECT_EQ(ReadPrivateFileHead(path, 4096, &content, &nErrno), PRIVATE_FILE_OK);
    EXPECT_EQ(content, "secret\n");
}

TEST(FileNameOfPath, ABackslashIsPartOfAPosixName)
{
    EXPECT_EQ(FileNameOfPath("odd\\name.bin"), "odd\\name.bin");
    EXPECT_EQ(FileNameOfPath("/tmp/C:QZ_1.bin"), "C:QZ_1.bin");
}

} // namespace
