// Named text files on POSIX systems: what the programs are pointed at, from
// a file at the bounds to files that are not plain text files (a device, a FIFO
// without a writer, a directory, a huge file).
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "platform/text_file.h"
#include "support/test_files.h"

namespace {

// The longest line and the largest file that pass every bound at once: 4096
// lines of 255 characters.
const std::string LONGEST = std::string(TEXT_FILE_MAX_LINE_CHARS, 'a');

std::string Largest()
{
    std::string s;
    for (size_t i = 0; i < TEXT_FILE_MAX_LINES; ++i)
        s += LONGEST + "\n";
    return s;
}

// What the programs are pointed at: each is refused at once (the FIFO has no
// writer, so a reader that waited for one would hang here).
enum FILE_KIND : int { KIND_DEV_ZERO, KIND_FIFO, KIND_DIRECTORY, KIND_SPARSE_HUGE, KIND_MISSING, KIND_LARGEST,
                       KIND_ONE_BYTE_MORE, KIND_SYMLINK };

struct FILE_ROW {
    const char* pszName;
    FILE_KIND eKind;
    int nResult;
    std::string strText;
};

void PrintTo(const FILE_ROW& row, std::ostream* os)
{
    *os << row.pszName;
}

class ReadTextFileTest : public ::testing::TestWithParam<FILE_ROW> {};

const std::string LARGEST = Largest();

TEST_P(ReadTextFileTest, RegularFilesOnlyWithinTheBounds)
{
    const FILE_ROW& row = GetParam();
    CTempDir dir;
    ASSERT_FALSE(dir.Path().empty());
    std::string path = dir.Path() + "/units.txt";
    switch (row.eKind) {
    case KIND_DEV_ZERO:
        path = "/dev/zero";
        break;
    case KIND_FIFO:
        ASSERT_EQ(mkfifo(path.c_str(), 0600), 0);
        break;
    case KIND_DIRECTORY:
        path = dir.Path();
        break;
    case KIND_SPARSE_HUGE:
        dir.Write("units.txt", {});
        ASSERT_EQ(truncate(path.c_str(), 100LL * 1024 * 1024), 0);
        break;
    case KIND_MISSING:
        path = dir.Path() + "/none.txt";
        break;
    case KIND_LARGEST:
        dir.Write("units.txt", std::vector<uint8_t>(LARGEST.begin(), LARGEST.end()));
        break;
    case KIND_ONE_BYTE_MORE:
        dir.Write("units.txt", std::vector<uint8_t>(LARGEST.begin(), LARGEST.end()));
        {
            std::ofstream(path, std::ios::app) << "x";
        }
        break;
    case KIND_SYMLINK:
        dir.Write("real.txt", {'a', '\n'});
        ASSERT_EQ(symlink((dir.Path() + "/real.txt").c_str(), path.c_str()), 0);
        break;
    }

    std::vector<std::string> lines;
    TEXT_FILE_ERROR error;
    EXPECT_EQ(ReadTextFileLines(path, &lines, &error), row.nResult) << error.strText;
    EXPECT_EQ(error.nResult, row.nResult);
    EXPECT_NE(error.strText.find(row.strText), std::string::npos) << error.strText;
    if (row.eKind == KIND_LARGEST)
        EXPECT_EQ(lines, std::vector<std::string>(TEXT_FILE_MAX_LINES, LONGEST));
    else if (row.eKind == KIND_SYMLINK)
        EXPECT_EQ(lines, std::vector<std::string>{"a"});
    else
        EXPECT_TRUE(lines.empty());
}

INSTANTIATE_TEST_SUITE_P(
    Rows, ReadTextFileTest,
    ::testing::Values(FILE_ROW{"DevZero", KIND_DEV_ZERO, TEXT_FILE_NOT_REGULAR, "a device, not a regular file"},
                      FILE_ROW{"FifoWithoutWriter", KIND_FIFO, TEXT_FILE_NOT_REGULAR, "a FIFO, not a regular file"},
                      FILE_ROW{"Directory", KIND_DIRECTORY, TEXT_FILE_NOT_REGULAR, "a directory, not a regular file"},
                      FILE_ROW{"HundredMiBOfZeros", KIND_SPARSE_HUGE, TEXT_FILE_TOO_BIG, "larger than 1048576 bytes"},
                      FILE_ROW{"Missing", KIND_MISSING, TEXT_FILE_CANNOT_OPEN, "cannot read: "},
                      FILE_ROW{"LargestAccepted", KIND_LARGEST, TEXT_FILE_OK, ""},
                      FILE_ROW{"OneByteMore", KIND_ONE_BYTE_MORE, TEXT_FILE_TOO_BIG, "larger than"},
                      FILE_ROW{"SymlinkToAFile", KIND_SYMLINK, TEXT_FILE_OK, ""}),
    [](const ::testing::TestParamInfo<FILE_ROW>& p) { return std::string(p.param.pszName); });

} // namespace
