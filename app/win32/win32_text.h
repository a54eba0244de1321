#pragma once
// Texts between the program (UTF-8) and the Win32 API (UTF-16 wchar_t): the
// conversions are platform/'s.
#include <string>

#include "platform/utf16_windows.h"

// The program file's name without its folder and extension ("quivo-updater"):
// the caption of the window's message boxes.
std::wstring ProgramFileTitle();
