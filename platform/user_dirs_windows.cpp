/*
 * Finds the user's folders from environment variables, with the shell's known folders as a
 * fallback, and returns them as UTF-8. The public functions all rest on KnownDir(), which yields
 * an empty string when both sources fail.
 */
#include <windows.h>
#include <shlobj.h>

#include <string>

#include "platform/user_dirs.h"
#include "platform/utf16_windows.h"

namespace {

// The environment variable as the user's session sets it, else the shell's
// known folder (a stripped environment still finds the real one).
std::string KnownDir(const wchar_t* pszVariable, REFKNOWNFOLDERID folder)
{
    std::string dir;
    if (const wchar_t* p = _wgetenv(pszVariable); p != nullptr && p[0] != L'\0') {
        dir = WideToUtf8(p);
    } else {
        PWSTR pPath = nullptr;
        if (SHGetKnownFolderPath(folder, KF_FLAG_DEFAULT, nullptr, &pPath) == S_OK && pPath != nullptr)
            dir = WideToUtf8(pPath);
        // Needed whether or not the call succeeded; a null pointer is allowed.
        CoTaskMemFree(pPath);
    }
    // Stops at three characters to keep the root "C:\", since "C:" alone means the drive's current
    // folder.
    while (dir.size() > 3 && (dir.back() == '\\' || dir.back() == '/'))
        dir.pop_back();
    return dir;
}

} // namespace

std::string UserHomeDir()
{
    return KnownDir(L"USERPROFILE", FOLDERID_Profile);
}

std::string UserConfigDir()
{
    return KnownDir(L"APPDATA", FOLDERID_RoamingAppData);
}

std::string UserStateDir()
{
    return KnownDir(L"LOCALAPPDATA", FOLDERID_LocalAppData);
}

std::string UserStateFile(const std::string& folder, const std::string& file)
{
    std::string dir = UserStateDir();
    if (dir.empty())
        return dir;
    // Only a drive root still ends in a separator here.
    if (dir.back() != '\\' && dir.back() != '/')
        dir += '\\';
    return dir + folder + "\\" + file;
}
