// A list of units named on the command line (quivo write --units, quivo-unit-sim
// --file): any bytes, split into lines as the programs read them, and every
// line and the whole input made visible as they print such texts.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz_check.h"
#include "net/text.h"
#include "platform/text_file.h"

namespace {

// What a terminal would act on: C0, DEL, a C1 control in UTF-8.
bool HasControl(const std::string& text)
{
    for (size_t i = 0; i < text.size(); ++i) {
        const auto c = static_cast<unsigned char>(text[i]);
        if (c < 0x20 || c == 0x7F)
            return true;
        if (c == 0xC2 && i + 1 < text.size() && (static_cast<unsigned char>(text[i + 1]) & 0xE0) == 0x80)
            return true;
    }
    return false;
}

void CheckVisible(std::string_view text)
{
    const std::string shown = EscapeControls(text);
    FUZZ_CHECK(!HasControl(shown));
    FUZZ_CHECK(Utf8Structured(shown.data(), shown.size()));
    FUZZ_CHECK(EscapeControls(shown) == shown);
    // Each byte stays or becomes one escape of four characters.
    FUZZ_CHECK(shown.size() >= text.size() && shown.size() <= text.size() * 4);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const std::string_view bytes(reinterpret_cast<const char*>(data), size);
    CheckVisible(bytes);

    std::vector<std::string> lines;
    TEXT_FILE_ERROR error;
    const int nResult = SplitTextLines(bytes, &lines, &error);
    FUZZ_CHECK(nResult == error.nResult);
    if (nResult != TEXT_FILE_OK) {
        FUZZ_CHECK(lines.empty());
        FUZZ_CHECK(!error.strText.empty());
        FUZZ_CHECK(!HasControl(error.strText));
        const bool bPerLine = nResult == TEXT_FILE_CONTROL_BYTE || nResult == TEXT_FILE_LINE_TOO_LONG;
        FUZZ_CHECK(bPerLine == (error.nLine > 0));
        FUZZ_CHECK(error.nLine <= TEXT_FILE_MAX_LINES);
        return 0;
    }
    FUZZ_CHECK(lines.size() <= TEXT_FILE_MAX_LINES);

    // The lines put back together are the input, less a byte order mark at its
    // start, the CR of each CR LF and the last line feed.
    std::string joined;
    for (size_t k = 0; k < lines.size(); ++k) {
        const std::string& line = lines[k];
        FUZZ_CHECK(line.size() <= TEXT_FILE_MAX_LINE_CHARS * 4);
        FUZZ_CHECK(line.find('\n') == std::string::npos && line.find('\r') == std::string::npos);
        for (const char ch : line) {
            const auto c = static_cast<unsigned char>(ch);
            FUZZ_CHECK(c == '\t' || (c >= 0x20 && c != 0x7F));
        }
        CheckVisible(line);
        joined += line;
        if (k + 1 < lines.size())
            joined += '\n';
    }
    std::string expected(bytes);
    if (expected.rfind("\xEF\xBB\xBF", 0) == 0)
        expected.erase(0, 3);
    for (size_t at; (at = expected.find("\r\n")) != std::string::npos;)
        expected.erase(at, 1);
    if (!expected.empty() && expected.back() == '\n')
        expected.pop_back();
    FUZZ_CHECK(joined == expected);
    return 0;
}
