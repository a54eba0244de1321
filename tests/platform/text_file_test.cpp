// Named text files: the lines of their bytes and the checks on them, the same
// on every platform.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/text_file.h"

namespace {

// Runs a table of byte strings through SplitTextLines and checks the result code, the lines and
// the reported error of each, then checks how TextFileErrorText words an error filled in by hand.
// Repeat and LONGEST build the inputs at and just past the bounds from the TEXT_FILE_MAX
// constants. The expected messages spell the same bounds as digits, so a changed constant needs
// those texts changed too.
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
    // Counted from 1. It is 0 for accepted input and for errors that concern the whole file, such
    // as too many lines or too many bytes.
    size_t nLine;                     // of the error
    std::vector<std::string> lines;   // when accepted
    std::string strText;              // part of the error's text
};

// GoogleTest finds this by argument-dependent lookup and prints the name instead of the whole row,
// whose bytes can exceed a megabyte.
void PrintTo(const SPLIT_ROW& row, std::ostream* os)
{
    *os << row.pszName;
}

// Must stay above SPLIT_ROWS: globals of one source file are initialized in order of definition,
// and the rows copy this string.
const std::string LONGEST = std::string(TEXT_FILE_MAX_LINE_CHARS, 'a');

// Rows with a zero byte pass an explicit length, 16 for 10 + 1 + 4 + 1 bytes, because a plain
// literal would end at the zero. Line length counts characters: 255 of あ are 765 bytes and pass,
// while 256 stray bytes count one each and fail. The last row breaks both the line and the byte
// bound, and the byte bound is the one reported.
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
    // Starts non-empty so that a refused input, whose row lists no lines, also proves that the
    // output is cleared.
    std::vector<std::string> lines = {"left over"};
    TEXT_FILE_ERROR error;
    EXPECT_EQ(SplitTextLines(row.strBytes, &lines, &error), row.nResult);
    EXPECT_EQ(error.nResult, row.nResult);
    EXPECT_EQ(error.nLine, row.nLine);
    EXPECT_EQ(lines, row.lines);
    // An empty strText would be found in any message, so accepted rows need the exact comparison.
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

} // namespace
