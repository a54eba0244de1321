// UTF-8 and UTF-16 both ways, with the invalid forms that must not slip through.
#include <gtest/gtest.h>

#include <string>

#include "platform/utf16.h"

namespace {

// Checks Utf8ToUtf16 and Utf16ToUtf8 against tables of literal texts. Valid texts must survive in
// both directions, while malformed input must still convert, with U+FFFD in place of the bad part
// and the good text around it kept.
struct ROUND_TRIP {
    const char* pszName;
    std::string utf8;
    std::u16string utf16;
};

TEST(Utf16, ValidTextsConvertBothWays)
{
    // U+1F600 is four bytes in UTF-8 and the pair D83D DE00 in UTF-16. The last row gives its
    // length of 3, since a plain literal would stop at the zero.
    const ROUND_TRIP cases[] = {
        {"empty", "", u""},
        {"ascii", "eth0 (LAN)", u"eth0 (LAN)"},
        {"two bytes", "Ünïcode", u"Ünïcode"},
        {"japanese", "ネットワークエラー:10060", u"ネットワークエラー:10060"},
        {"full width", "ＭＳ Ｐゴシック", u"ＭＳ Ｐゴシック"},
        {"surrogate pair", "a\xF0\x9F\x98\x80z", u"a\U0001F600z"},
        {"highest", "\xF4\x8F\xBF\xBF", u"\U0010FFFF"},
        {"zero inside", std::string("a\0b", 3), std::u16string(u"a\0b", 3)},
    };
    for (const ROUND_TRIP& c : cases) {
        EXPECT_EQ(Utf8ToUtf16(c.utf8), c.utf16) << c.pszName;
        EXPECT_EQ(Utf16ToUtf8(c.utf16), c.utf8) << c.pszName;
    }
}

struct BAD_UTF8 {
    const char* pszName;
    std::string input;
    std::u16string expected;
};

TEST(Utf16, InvalidUtf8BecomesReplacementCharacters)
{
    // A malformed sequence yields one replacement, not one per byte: E3 83 before x gives a single
    // U+FFFD, and x survives. C0 AF and E0 80 AF are longer spellings of the slash, 2F, and must
    // not decode to it.
    const BAD_UTF8 cases[] = {
        {"stray continuation", "a\x80z", u"a\uFFFDz"},
        {"invalid lead byte", "\xFF", u"\uFFFD"},
        {"cut at the end", "ok\xE3\x83", u"ok\uFFFD"},
        {"cut before ascii", "\xE3\x83x", u"\uFFFDx"},
        {"overlong slash", "\xC0\xAF", u"\uFFFD"},
        {"overlong three bytes", "\xE0\x80\xAF", u"\uFFFD"},
        {"encoded surrogate", "\xED\xA0\x80", u"\uFFFD"},
        {"above the last code point", "\xF4\x90\x80\x80", u"\uFFFD"},
    };
    for (const BAD_UTF8& c : cases)
        EXPECT_EQ(Utf8ToUtf16(c.input), c.expected) << c.pszName;
}

TEST(Utf16, LoneSurrogatesBecomeReplacementCharacters)
{
    // These bytes are U+FFFD in UTF-8. Here each unpaired unit gets its own, so two units in the
    // wrong order give two.
    const std::string replacement = "\xEF\xBF\xBD";
    EXPECT_EQ(Utf16ToUtf8(std::u16string{0xD800, u'x'}), replacement + "x");
    EXPECT_EQ(Utf16ToUtf8(std::u16string{u'x', 0xDC00}), "x" + replacement);
    EXPECT_EQ(Utf16ToUtf8(std::u16string{0xDBFF}), replacement);
    // A low half before a high one is not a pair.
    EXPECT_EQ(Utf16ToUtf8(std::u16string{0xDC00, 0xD800}), replacement + replacement);
}

} // namespace
