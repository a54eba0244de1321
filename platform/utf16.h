#pragma once
// UTF-8, the program's texts, and UTF-16, Windows' file names, arguments and
// adapter names. Invalid input never fails: each bad sequence becomes U+FFFD.
#include <string>
#include <string_view>

std::u16string Utf8ToUtf16(std::string_view text);
std::string Utf16ToUtf8(std::u16string_view text);
