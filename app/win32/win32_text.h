#pragma once
// Texts between the program (UTF-8) and the Win32 API (UTF-16 wchar_t).
#include <string>
#include <string_view>

std::wstring Utf8ToWide(std::string_view text);
std::string WideToUtf8(std::wstring_view text);

// The program file's name without its folder and extension ("quivo-updater"):
// the caption of the window's message boxes.
std::wstring ProgramFileTitle();
