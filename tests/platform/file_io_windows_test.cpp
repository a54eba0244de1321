// Files by UTF-8 path on Windows: what only this platform's files do.
#include <gtest/gtest.h>

#include <string>

#include "file_io_fixture.h"
#include "platform/file_io.h"

namespace {

// No other program can open the image to write while the upload holds it.
TEST_F(FileIoTest, AnUnsharedFileKeepsWritersOutOnWindows)
{
    const std::string path = In("ファームウェア QZ_2.bin");
    {
        FILE_PTR f = OpenFileUtf8(path.c_str(), "wb");
        ASSERT_TRUE(f);
    }
    FILE_PTR held = OpenFileUnsharedUtf8(path.c_str());
    ASSERT_TRUE(held);
    EXPECT_FALSE(OpenFileUtf8(path.c_str(), "ab")) << "another program could write the image while it is sent";
    held.reset();
    EXPECT_TRUE(OpenFileUtf8(path.c_str(), "ab"));
}

TEST(FileNameOfPath, BackslashesAndTheDriveLetterEndAWindowsFolder)
{
    EXPECT_EQ(FileNameOfPath("C:\\ファーム\\QZ_1.bin"), "QZ_1.bin");
    EXPECT_EQ(FileNameOfPath("C:QZ_1.bin"), "QZ_1.bin");
    EXPECT_EQ(FileNameOfPath("C:/ファーム/QZ_1.bin"), "QZ_1.bin");
}

} // namespace
