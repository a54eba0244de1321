#include "net/text.h"

#include <cstring>

void CopyTextCut(char* pszDst, size_t nDstSize, std::string_view src)
{
    if (nDstSize == 0)
        return;
    size_t n = src.size();
    if (n >= nDstSize) {
        n = nDstSize - 1;
        // Step back over continuation bytes so that no character is cut in half.
        while (n > 0 && (static_cast<unsigned char>(src[n]) & 0xC0) == 0x80)
            --n;
    }
    std::memcpy(pszDst, src.data(), n);
    pszDst[n] = '\0';
}

namespace {

constexpr unsigned char ASCII_DEL = 0x7F;
constexpr char32_t C1_FIRST = 0x80;
constexpr char32_t C1_LAST = 0x9F;

// The length of the valid UTF-8 sequence at text[i] and its code point; 0 when
// the bytes there are not one (a stray continuation byte, an overlong form, a
// surrogate, a value past U+10FFFF, a sequence cut short).
size_t ValidSequenceAt(std::string_view text, size_t i, char32_t* pCp)
{
    const auto b0 = static_cast<unsigned char>(text[i]);
    size_t nLen = 0;
    char32_t cp = 0;
    unsigned char byLow = 0x80;   // the range the second byte must lie in
    unsigned char byHigh = 0xBF;
    if (b0 < 0x80) {
        *pCp = b0;
        return 1;
    } else if (b0 >= 0xC2 && b0 <= 0xDF) {
        nLen = 2;
        cp = b0 & 0x1F;
    } else if (b0 >= 0xE0 && b0 <= 0xEF) {
        nLen = 3;
        cp = b0 & 0x0F;
        if (b0 == 0xE0)
            byLow = 0xA0;     // overlong
        else if (b0 == 0xED)
            byHigh = 0x9F;    // surrogates
    } else if (b0 >= 0xF0 && b0 <= 0xF4) {
        nLen = 4;
        cp = b0 & 0x07;
        if (b0 == 0xF0)
            byLow = 0x90;     // overlong
        else if (b0 == 0xF4)
            byHigh = 0x8F;    // past U+10FFFF
    } else {
        return 0;
    }
    if (i + nLen > text.size())
        return 0;
    for (size_t k = 1; k < nLen; ++k) {
        const auto b = static_cast<unsigned char>(text[i + k]);
        const unsigned char lo = k == 1 ? byLow : 0x80;
        const unsigned char hi = k == 1 ? byHigh : 0xBF;
        if (b < lo || b > hi)
            return 0;
        cp = (cp << 6) | (b & 0x3F);
    }
    *pCp = cp;
    return nLen;
}

void AppendEscaped(std::string* pOut, unsigned char b)
{
    static constexpr char HEX[] = "0123456789abcdef";
    *pOut += "\\x";
    *pOut += HEX[b >> 4];
    *pOut += HEX[b & 0x0F];
}

} // namespace

std::string EscapeControls(std::string_view text)
{
    std::string out;
    out.reserve(text.size());
    for (size_t i = 0; i < text.size();) {
        char32_t cp = 0;
        const size_t nLen = ValidSequenceAt(text, i, &cp);
        const bool bControl = cp < 0x20 || cp == ASCII_DEL || (cp >= C1_FIRST && cp <= C1_LAST);
        if (nLen == 0) {
            AppendEscaped(&out, static_cast<unsigned char>(text[i]));
            ++i;
        } else if (bControl) {
            for (size_t k = 0; k < nLen; ++k)
                AppendEscaped(&out, static_cast<unsigned char>(text[i + k]));
            i += nLen;
        } else {
            out.append(text.substr(i, nLen));
            i += nLen;
        }
    }
    return out;
}
