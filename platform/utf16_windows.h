#pragma once
// The Win32 API's wide texts (wchar_t, UTF-16 on Windows) and the program's
// UTF-8, through the one conversion in utf16.cpp. Windows build only.
#include <string>
#include <string_view>

#include "platform/utf16.h"

static_assert(sizeof(wchar_t) == sizeof(char16_t), "the wide texts of the Win32 API are UTF-16");

inline std::wstring Utf8ToWide(std::string_view text)
{
    const std::u16string s = Utf8ToUtf16(text);
    return std::wstring(s.begin(), s.end());
}

inline std::string WideToUtf8(std::wstring_view text)
{
    return Utf16ToUtf8(std::u16string_view(reinterpret_cast<const char16_t*>(text.data()), text.size()));
}
