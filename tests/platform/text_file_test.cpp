// Named text files: the lines and their checks, and files that are not plain
// text files (a device, a FIFO without a writer, a directory, a huge file).
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "platform/text_file.h"
#include "support/test_files.h"

namespace {

std::string Repeat(const std::string& piece, size_t n)
{
    std::string s;
    for (size_t i = 0; i < n; ++i)
        s += piece;
    return s;
}

struct SPLIT_ROW {
    const char* pszName;
    std::string strBytes;
    int nResult;
    size_t nLine;                     // of the error
    std::vector<std::string> lines;   // when accepted
    std::string strText;              // part of the error's text
};

void PrintTo(const SPLIT_ROW& row, std::ostream* os)
{
    *os << row.pszName;
}

const std::string LONGEST = std::string(TEXT_FILE_MAX_LINE_CHARS, 'a');

const SPLIT_ROW SPLIT_ROWS[] = {
    {"Empty", "", TEXT_FILE_OK, 0, {}, ""},
    {"LineFeeds", "127.0.0.11\n127.0.0.12\n", TEXT_FILE_OK, 0, {"127.0.0.11", "127.0.0.12"}, ""},
    {"LastLineWithoutItsEnd", "a\nb", TEXT_FILE_OK, 0, {"a", "b"}, ""},
    {"CrLfFromWindows", "a\r\nb\r\n", TEXT_FILE_OK, 0, {"a", "b"}, ""},
    {"BlankLinesKept", "\n \n", TEXT_FILE_OK, 0, {"", " "}, ""},
    {"TabKept", "a\tb # c\n", TEXT_FILE_OK, 0, {"a\tb # c"}, ""},
    {"ByteOrderMarkDropped", "\xEF\xBB\xBF" "a\n", TEXT_FILE_OK, 0, {"a"}, ""},
    {"ByteOrderMarkOnlyAtTheStart", "a\n\xEF\xBB\xBF" "b", TEXT_FILE_OK, 0, {"a", "\xEF\xBB\xBF" "b"}, ""},
    {"Japanese", "# 倉庫の入口\n", TEXT_FILE_OK, 0, {"# 倉庫の入口"}, ""},
    {"NulAfterAnAddress", std::string("127.0.0.50\0junk\n", 16), TEXT_FILE_CONTROL_BYTE, 1, {}, "\\x00"},
    {"NulOnTheThirdLine", std::string("a\nb\nc\0\n", 7), TEXT_FILE_CONTROL_BYTE, 3, {}, "\\x00"},
    {"CrInsideALine", "a\rb\n", TEXT_FILE_CONTROL_BYTE, 1, {}, "\\x0d"},
    {"CrWithoutLineFeedAtTheEnd", "a\nb\r", TEXT_FILE_CONTROL_BYTE, 2, {}, "\\x0d"},
    {"TwoCrs", "a\r\r\n", TEXT_FILE_CONTROL_BYTE, 1, {}, "\\x0d"},
    {"EscapeSequence", "ok\n\x1b[2J\n", TEXT_FILE_CONTROL_BYTE, 2, {}, "\\x1b"},
    {"Delete", "a\x7f", TEXT_FILE_CONTROL_BYTE, 1, {}, "\\x7f"},
    {"LongestLine", LONGEST + "\n", TEXT_FILE_OK, 0, {LONGEST}, ""},
    {"LongestLineWithCrLf", LONGEST + "\r\n", TEXT_FILE_OK, 0, {LONGEST}, ""},
    {"LineOneTooLong", "a\n" + LONGEST + "b\n", TEXT_FILE_LINE_TOO_LONG, 2, {}, "longer than 255 characters"},
    {"LongestJapaneseLine", Repeat("あ", TEXT_FILE_MAX_LINE_CHARS), TEXT_FILE_OK, 0,
     {Repeat("あ", TEXT_FILE_MAX_LINE_CHARS)}, ""},
    {"JapaneseLineOneTooLong", Repeat("あ", TEXT_FILE_MAX_LINE_CHARS + 1), TEXT_FILE_LINE_TOO_LONG, 1, {}, "255"},
    {"StrayBytesCountOneEach", std::string(TEXT_FILE_MAX_LINE_CHARS + 1, '\x80'), TEXT_FILE_LINE_TOO_LONG, 1, {},
     "255"},
    {"MostLines", Repeat("\n", TEXT_FILE_MAX_LINES), TEXT_FILE_OK, 0,
     std::vector<std::string>(TEXT_FILE_MAX_LINES), ""},
    {"OneLineTooMany", Repeat("\n", TEXT_FILE_MAX_LINES) + "x", TEXT_FILE_TOO_MANY_LINES, 0, {}, "more than 4096 lines"},
    {"OneByteTooMany", std::string(TEXT_FILE_MAX_BYTES + 1, '\n'), TEXT_FILE_TOO_BIG, 0, {}, "larger than 1048576 bytes"},
};

class SplitTextLinesTest : public ::testing::TestWithParam<SPLIT_ROW> {};

TEST_P(SplitTextLinesTest, LinesOrTheFirstProblem)
{
    const SPLIT_ROW& row = GetParam();
    std::vector<std::string> lines = {"left over"};
    TEXT_FILE_ERROR error;
    EXPECT_EQ(SplitTextLines(row.strBytes, &lines, &error), row.nResult);
    EXPECT_EQ(error.nResult, row.nResult);
    EXPECT_EQ(error.nLine, row.nLine);
    EXPECT_EQ(lines, row.lines);
    if (row.nResult == TEXT_FILE_OK)
        EXPECT_EQ(error.strText, "");
    else
        EXPECT_NE(error.strText.find(row.strText), std::string::npos) << error.strText;
}

INSTANTIATE_TEST_SUITE_P(Rows, SplitTextLinesTest, ::testing::ValuesIn(SPLIT_ROWS),
                         [](const ::testing::TestParamInfo<SPLIT_ROW>& p) { return std::string(p.param.pszName); });

TEST(TextFileErrorText, NamesThePathAndTheLine)
{
    TEXT_FILE_ERROR error;
    error.nLine = 3;
    error.strText = "control byte \\x00";
    EXPECT_EQ(TextFileErrorText("units.txt", error), "units.txt:3: control byte \\x00");
    error.nLine = 0;
    error.strText = "a FIFO, not a regular file";
    EXPECT_EQ(TextFileErrorText("units.txt", error), "units.txt: a FIFO, not a regular file");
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

// The largest file that passes every bound at once: 4096 lines of 255 characters.
const std::string LARGEST = Repeat(LONGEST + "\n", TEXT_FILE_MAX_LINES);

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
