/*
 * Asks Windows for the running program's path and cuts folder and extension off the wide text
 * directly, without a conversion.
 */
#include "app/win32_text.h"

#include <windows.h>

#include <vector>

std::wstring ProgramFileTitle()
{
    std::vector<wchar_t> path(MAX_PATH);
    for (;;) {
        const DWORD n = GetModuleFileNameW(nullptr, path.data(), static_cast<DWORD>(path.size()));
        if (n == 0)
            return L"quivo-updater";
        // Equality would mean a truncated path, so only a smaller count ends the loop.
        if (n < path.size()) {
            path.resize(n);
            break;
        }
        path.resize(path.size() * 2);     // a long path: ask again with room for it
    }
    std::wstring name(path.begin(), path.end());
    // Without a separator the whole text counts as the name.
    const size_t nSlash = name.find_last_of(L"\\/");
    if (nSlash != std::wstring::npos)
        name.erase(0, nSlash + 1);
    // Searched after the folder is gone, so a dot in a folder name cannot cut the result; a
    // leading dot is kept.
    const size_t nDot = name.find_last_of(L'.');
    if (nDot != std::wstring::npos && nDot > 0)
        name.erase(nDot);
    return name;
}
