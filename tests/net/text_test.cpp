/*
 * Checks two text helpers: CopyTextCut, which copies into a fixed buffer and cuts between UTF-8
 * characters, and EscapeControls, which writes control and malformed bytes as \xNN text. One table
 * of rows feeds the parameterised test with input and expected output. A last test runs all 256
 * byte values through EscapeControls and checks the properties of the result instead of its exact
 * text.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "net/text.h"

TEST(CopyTextCut, FitsWhole)
{
    char buf[8];
    CopyTextCut(buf, sizeof(buf), "abc");
    EXPECT_STREQ(buf, "abc");
}

TEST(CopyTextCut, CutsAtCharacterBoundaryAndNeverOverruns)
{
    // Char arrays have no padding between them, so a write past buf lands in guard. "aネ" takes 4
    // bytes plus the terminator and fills buf exactly; "abネ" would need 6, so the whole last
    // character goes.
    struct {
        char buf[5];
        char guard[4];
    } g;
    std::memset(g.guard, 'G', sizeof(g.guard));
    CopyTextCut(g.buf, sizeof(g.buf), "aネb");     // 'a' + 3 bytes + 'b' = 5 bytes: does not fit
    EXPECT_STREQ(g.buf, "aネ");
    CopyTextCut(g.buf, sizeof(g.buf), "abネ");     // the character would straddle the end
    EXPECT_STREQ(g.buf, "ab");
    EXPECT_EQ(std::memcmp(g.guard, "GGGG", 4), 0);
}

struct ESCAPE_ROW {
    const char* pszName;
    std::string strIn;
    std::string strOut;
};

// GoogleTest finds this overload by the row's type and prints the row's name in failure messages.
void PrintTo(const ESCAPE_ROW& row, std::ostream* os)
{
    *os << row.pszName;
}

class EscapeControlsTest : public ::testing::TestWithParam<ESCAPE_ROW> {};

TEST_P(EscapeControlsTest, ShowsWhatATerminalWouldActOn)
{
    const ESCAPE_ROW& row = GetParam();
    EXPECT_EQ(EscapeControls(row.strIn), row.strOut);
}

// Some literals are split, as in "\x9b" "2J", because a hex escape would otherwise swallow the
// following hex digits. The row names become test names, so they must be unique and without
// spaces.
INSTANTIATE_TEST_SUITE_P(
    Rows, EscapeControlsTest,
    ::testing::Values(
        ESCAPE_ROW{"PlainAscii", "ERR 42 ok", "ERR 42 ok"},
        ESCAPE_ROW{"JapaneseStays", "正常終了。ファームウェア", "正常終了。ファームウェア"},
        ESCAPE_ROW{"FourByteCharacterStays", "\xF0\x9F\x98\x80", "\xF0\x9F\x98\x80"},
        ESCAPE_ROW{"LineEndsBecomeOneLine", "ERR\r\n正常終了", "ERR\\x0d\\x0a正常終了"},
        ESCAPE_ROW{"TabAndBell", "a\tb\x07", "a\\x09b\\x07"},
        ESCAPE_ROW{"NulInside", std::string("a\0b", 3), "a\\x00b"},
        ESCAPE_ROW{"EscapeSequences", "\x1b]0;owned\x07\x1b[2J\x1b[H", "\\x1b]0;owned\\x07\\x1b[2J\\x1b[H"},
        ESCAPE_ROW{"Delete", "x\x7fy", "x\\x7fy"},
        // C1 controls are valid UTF-8, yet some terminals act on them (U+009B is a CSI).
        ESCAPE_ROW{"C1AsUtf8", "\xC2\x9B" "2J\xC2\x80\xC2\x9F", "\\xc2\\x9b2J\\xc2\\x80\\xc2\\x9f"},
        ESCAPE_ROW{"FirstPrintableAfterC1", "\xC2\xA0\xC3\xA9", "\xC2\xA0\xC3\xA9"},
        ESCAPE_ROW{"RawC1Byte", "\x9b" "2J", "\\x9b2J"},
        ESCAPE_ROW{"StrayContinuation", "a\x80z", "a\\x80z"},
        ESCAPE_ROW{"CutShortAtTheEnd", "ok\xE3\x81", "ok\\xe3\\x81"},
        ESCAPE_ROW{"CutShortBeforeAscii", "\xE3\x81" "A", "\\xe3\\x81A"},
        ESCAPE_ROW{"Overlong", "\xC0\xAF\xE0\x80\xAF", "\\xc0\\xaf\\xe0\\x80\\xaf"},
        ESCAPE_ROW{"Surrogate", "\xED\xA0\x80", "\\xed\\xa0\\x80"},
        ESCAPE_ROW{"PastTheLastCodePoint", "\xF4\x90\x80\x80\xFF", "\\xf4\\x90\\x80\\x80\\xff"},
        ESCAPE_ROW{"Empty", "", ""}),
    [](const ::testing::TestParamInfo<ESCAPE_ROW>& p) { return std::string(p.param.pszName); });

// Whatever the bytes, the result holds no byte a terminal acts on and is valid UTF-8.
TEST(EscapeControls, EveryByteValueIsSafe)
{
    std::string all;
    for (int b = 0; b < 256; ++b)
        all += static_cast<char>(b);
    // In ascending order no lead byte is followed by a continuation byte, so the upper half is
    // malformed throughout; the two valid characters are added behind it.
    const std::string out = EscapeControls(all + "\xC2\x85\xE3\x81\x82");
    for (size_t i = 0; i < out.size(); ++i) {
        const auto c = static_cast<unsigned char>(out[i]);
        EXPECT_FALSE(c < 0x20 || c == 0x7F) << "byte " << static_cast<int>(c) << " at " << i;
        if (c == 0xC2 && i + 1 < out.size()) {
            const auto next = static_cast<unsigned char>(out[i + 1]);
            EXPECT_FALSE(next >= 0x80 && next <= 0x9F) << "a C1 control at " << i;
        }
    }
    // A second pass changes nothing only if backslashes pass through unescaped.
    EXPECT_EQ(EscapeControls(out), out) << "the result is valid UTF-8 without controls";
    EXPECT_NE(out.find("\\xc2\\x85\xE3\x81\x82"), std::string::npos);
}
