/*
 * Converts between UTF-8 and UTF-16 one code point at a time, without ever failing: what cannot be
 * decoded becomes U+FFFD. Each direction decodes to a char32_t first and then encodes it, so the
 * encoders see only valid code points.
 */
#include "platform/utf16.h"

#include <cstdint>

namespace {

constexpr char32_t REPLACEMENT = 0xFFFD;

void AppendUtf8(std::string* pOut, char32_t c)
{
    if (c < 0x80) {
        pOut->push_back(static_cast<char>(c));
    } else if (c < 0x800) {
        pOut->push_back(static_cast<char>(0xC0 | (c >> 6)));
        pOut->push_back(static_cast<char>(0x80 | (c & 0x3F)));
    } else if (c < 0x10000) {
        pOut->push_back(static_cast<char>(0xE0 | (c >> 12)));
        pOut->push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
        pOut->push_back(static_cast<char>(0x80 | (c & 0x3F)));
    } else {
        pOut->push_back(static_cast<char>(0xF0 | (c >> 18)));
        pOut->push_back(static_cast<char>(0x80 | ((c >> 12) & 0x3F)));
        pOut->push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
        pOut->push_back(static_cast<char>(0x80 | (c & 0x3F)));
    }
}

// One code point from UTF-8 at text[*pi], advancing *pi. Stray continuation
// bytes, cut sequences, overlong forms, surrogates and values above U+10FFFF
// give U+FFFD; a cut sequence consumes only the bytes before the cut.
char32_t NextUtf8(std::string_view text, size_t* pi)
{
    const auto b0 = static_cast<uint8_t>(text[*pi]);
    ++*pi;
    if (b0 < 0x80)
        return b0;
    int nMore;
    char32_t c;
    // The smallest value that needs this length. C0 80 would decode to 0, below 0x80, and is
    // refused as overlong.
    char32_t lowest;
    if ((b0 & 0xE0) == 0xC0) {
        nMore = 1;
        c = b0 & 0x1F;
        lowest = 0x80;
    } else if ((b0 & 0xF0) == 0xE0) {
        nMore = 2;
        c = b0 & 0x0F;
        lowest = 0x800;
    } else if ((b0 & 0xF8) == 0xF0) {
        nMore = 3;
        c = b0 & 0x07;
        lowest = 0x10000;
    } else {
        // A stray continuation byte or F8 to FF; only this one byte is consumed.
        return REPLACEMENT;
    }
    for (int k = 0; k < nMore; ++k) {
        // The byte that breaks the sequence is left for the next call: E2 41 gives U+FFFD and then
        // "A".
        if (*pi >= text.size() || (static_cast<uint8_t>(text[*pi]) & 0xC0) != 0x80)
            return REPLACEMENT;
        c = (c << 6) | (static_cast<uint8_t>(text[*pi]) & 0x3F);
        ++*pi;
    }
    if (c < lowest || c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF))
        return REPLACEMENT;
    return c;
}

} // namespace

std::u16string Utf8ToUtf16(std::string_view text)
{
    std::u16string out;
    // Enough for any input, as no sequence gives more units than it has bytes.
    out.reserve(text.size());
    size_t i = 0;
    while (i < text.size()) {
        char32_t c = NextUtf8(text, &i);
        if (c >= 0x10000) {
            // Splits the 20 bits left into two halves of 10: U+1F600 becomes 0xF600, then D83D and
            // DE00.
            c -= 0x10000;
            out.push_back(static_cast<char16_t>(0xD800 + (c >> 10)));
            out.push_back(static_cast<char16_t>(0xDC00 + (c & 0x3FF)));
        } else {
            out.push_back(static_cast<char16_t>(c));
        }
    }
    return out;
}

std::string Utf16ToUtf8(std::u16string_view text)
{
    std::string out;
    // Only a lower bound; text beyond ASCII makes the string grow.
    out.reserve(text.size());
    for (size_t i = 0; i < text.size(); ++i) {
        char32_t c = text[i];
        if (c >= 0xD800 && c <= 0xDBFF && i + 1 < text.size() && text[i + 1] >= 0xDC00 && text[i + 1] <= 0xDFFF) {
            // Undoes the split: D83D DE00 gives 0x10000 + 0xF400 + 0x200, which is U+1F600.
            c = 0x10000 + ((c - 0xD800) << 10) + (text[i + 1] - 0xDC00);
            // The low half is used up too, or it would come round again as a lone one.
            ++i;
        } else if (c >= 0xD800 && c <= 0xDFFF) {
            c = REPLACEMENT;   // a lone half of a pair
        }
        AppendUtf8(&out, c);
    }
    return out;
}
