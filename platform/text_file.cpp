/*
 * Reads a text file into memory in chunks and cuts it into checked lines. ReadTextFileLines() has
 * the platform's OpenTextFile() open the file, gathers the bytes and passes them to
 * SplitTextLines(), which can also be used alone on bytes from elsewhere. Both clear their results
 * first, and each failure goes through Fail(), so the returned code and the one in the error
 * agree. TextFileErrorText() later joins that error with the path.
 */
#include "platform/text_file.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <system_error>

#include "platform/text_file_platform.h"

namespace {

constexpr std::string_view UTF8_BOM = "\xEF\xBB\xBF";
constexpr unsigned char ASCII_TAB = 0x09;
constexpr unsigned char ASCII_CR = 0x0D;
constexpr unsigned char ASCII_DEL = 0x7F;

int Fail(TEXT_FILE_ERROR* pError, int nResult, size_t nLine, std::string text)
{
    pError->nResult = nResult;
    pError->nLine = nLine;
    pError->strText = std::move(text);
    return nResult;
}

// The byte as an escape that can be printed: 0x1B gives the four characters \x1b.
std::string ByteText(unsigned char b)
{
    static constexpr char HEX[] = "0123456789abcdef";
    return std::string("\\x") + HEX[b >> 4] + HEX[b & 0x0F];
}

// Characters of a line: a byte counts unless it continues the UTF-8 sequence
// that the byte before began, so a character is never more than 4 bytes and
// bytes that are not UTF-8 count one each.
size_t CharCount(std::string_view line)
{
    size_t nChars = 0;
    int nPending = 0;
    for (const char ch : line) {
        const auto b = static_cast<unsigned char>(ch);
        if ((b & 0xC0) == 0x80 && nPending > 0) {
            --nPending;
            continue;
        }
        ++nChars;
        // The continuation bytes this lead byte may claim. E2 82 AC counts once, as E2 sets 2 and
        // the others use them up; a second 82 after it would count by itself. C0, C1 and F5 to FF
        // begin no sequence.
        nPending = b >= 0xC2 && b <= 0xDF ? 1 : b >= 0xE0 && b <= 0xEF ? 2 : b >= 0xF0 && b <= 0xF4 ? 3 : 0;
    }
    return nChars;
}

} // namespace

int SplitTextLines(std::string_view bytes, std::vector<std::string>* pLines, TEXT_FILE_ERROR* pError)
{
    pLines->clear();
    *pError = TEXT_FILE_ERROR{};
    if (bytes.size() > TEXT_FILE_MAX_BYTES)
        return Fail(pError, TEXT_FILE_TOO_BIG, 0, "larger than " + std::to_string(TEXT_FILE_MAX_BYTES) + " bytes");
    if (bytes.substr(0, UTF8_BOM.size()) == UTF8_BOM)
        bytes.remove_prefix(UTF8_BOM.size());

    // Lines gather here and move to *pLines only at the end, so a failure midway leaves the
    // caller's list empty.
    std::vector<std::string> lines;
    size_t nLine = 0;
    // A line feed at the very end opens no further line: "a\n" is one line, "a\n\nb" is three, and
    // empty input gives none.
    for (size_t nStart = 0; nStart < bytes.size();) {
        ++nLine;
        if (nLine > TEXT_FILE_MAX_LINES) {
            return Fail(pError, TEXT_FILE_TOO_MANY_LINES, 0,
                        "more than " + std::to_string(TEXT_FILE_MAX_LINES) + " lines");
        }
        const size_t nLf = bytes.find('\n', nStart);
        const size_t nEnd = nLf == std::string_view::npos ? bytes.size() : nLf;
        std::string_view line = bytes.substr(nStart, nEnd - nStart);
        nStart = nLf == std::string_view::npos ? bytes.size() : nLf + 1;
        // Files edited on Windows end their lines with CR LF.
        if (nLf != std::string_view::npos && !line.empty() && static_cast<unsigned char>(line.back()) == ASCII_CR)
            line.remove_suffix(1);

        for (const char ch : line) {
            const auto b = static_cast<unsigned char>(ch);
            // Bytes from 0x80 up pass, whether or not they form valid UTF-8. A CR still here was
            // not directly before a line feed and is refused.
            if ((b < 0x20 && b != ASCII_TAB) || b == ASCII_DEL) {
                return Fail(pError, TEXT_FILE_CONTROL_BYTE, nLine,
                            "control byte " + ByteText(b) +
                                " (a line holds text, tabs and at most a CR before its line feed)");
            }
        }
        if (CharCount(line) > TEXT_FILE_MAX_LINE_CHARS) {
            return Fail(pError, TEXT_FILE_LINE_TOO_LONG, nLine,
                        "line longer than " + std::to_string(TEXT_FILE_MAX_LINE_CHARS) + " characters");
        }
        lines.emplace_back(line);
    }
    *pLines = std::move(lines);
    return TEXT_FILE_OK;
}

std::string TextFileErrorText(const std::string& path, const TEXT_FILE_ERROR& error)
{
    if (error.nLine == 0)
        return path + ": " + error.strText;
    return path + ":" + std::to_string(error.nLine) + ": " + error.strText;
}

int FailTextFile(TEXT_FILE_ERROR* pError, int nResult, std::string text)
{
    return Fail(pError, nResult, 0, std::move(text));
}

std::string CannotReadText(int nErrno)
{
    return "cannot read: " + std::generic_category().message(nErrno);
}

int ReadTextFileLines(const std::string& path, std::vector<std::string>* pLines, TEXT_FILE_ERROR* pError)
{
    pLines->clear();
    *pError = TEXT_FILE_ERROR{};
    FILE_PTR file;
    if (const int nResult = OpenTextFile(path, &file, pError); nResult != TEXT_FILE_OK)
        return nResult;

    // At most one byte past the bound: enough to tell a file that is too big.
    std::string bytes;
    char abChunk[16 * 1024];
    while (bytes.size() <= TEXT_FILE_MAX_BYTES) {
        // The last request shrinks so that bytes never exceeds the bound plus one; that extra byte
        // makes SplitTextLines() report the file as too big.
        const size_t nWant = std::min(sizeof(abChunk), TEXT_FILE_MAX_BYTES + 1 - bytes.size());
        // fread need not set errno, so it is cleared here to keep an older value out of the
        // message; EIO stands in when it stays 0.
        errno = 0;
        const size_t n = std::fread(abChunk, 1, nWant, file.get());
        if (n == 0) {
            if (std::ferror(file.get()) != 0)
                return FailTextFile(pError, TEXT_FILE_READ_FAILED, CannotReadText(errno != 0 ? errno : EIO));
            break;
        }
        // A short read is not taken for the end; only a read of 0 bytes stops the loop.
        bytes.append(abChunk, n);
    }
    return SplitTextLines(bytes, pLines, pError);
}
