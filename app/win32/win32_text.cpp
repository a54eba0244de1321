/*
 * Asks Windows for the running program's path, trims it to the bare name in UTF-8 and converts
 * that back to wide text.
 */
#include "app/win32/win32_text.h"

#include <windows.h>

#include <vector>

#include "platform/file_io.h"

std::wstring ProgramFileTitle()
{
    std::vector<wchar_t> path(MAX_PATH);
    for (;;) {
        const DWORD n = GetModuleFileNameW(nullptr, path.data(), static_cast<DWORD>(path.size()));
        if (n == 0)
            return L"quivo-updater";
        // A count equal to the buffer size means the path was cut off.
        if (n < path.size()) {
            path.resize(n);
            break;
        }
        path.resize(path.size() * 2);     // a long path: ask again with room for it
    }
    std::string name = FileNameOfPath(WideToUtf8(std::wstring_view(path.data(), path.size())));
    // Only the last extension goes: "a.b.exe" gives "a.b", while ".exe" stays whole.
    const size_t nDot = name.find_last_of('.');
    if (nDot != std::string::npos && nDot > 0)
        name.erase(nDot);
    return Utf8ToWide(name);
}
