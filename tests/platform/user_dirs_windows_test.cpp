// The user's folders on Windows from %APPDATA% and %LOCALAPPDATA%, else the
// shell's known folders.
#include <gtest/gtest.h>
#include <windows.h>

#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>

#include "platform/user_dirs.h"

namespace {

// Sets (or clears, with nullptr) a variable for one test and puts it back after.
class CEnvVar {
public:
    // The old value is copied before the variable is overwritten, because the pointer from
    // _wgetenv refers to the runtime's own environment, which _wputenv_s may change.
    CEnvVar(const wchar_t* pszName, const wchar_t* pszValue) : m_name(pszName)
    {
        if (const wchar_t* p = _wgetenv(pszName))
            m_previous = p;
        // An empty value removes the variable in the Windows runtime, so L"" serves for clearing
        // here and for restoring an unset variable in the destructor.
        _wputenv_s(pszName, pszValue != nullptr ? pszValue : L"");
    }
    ~CEnvVar() { _wputenv_s(m_name.c_str(), m_previous ? m_previous->c_str() : L""); }
    // A copy would restore the variable a second time, possibly over a later guard's value.
    CEnvVar(const CEnvVar&) = delete;
    CEnvVar& operator=(const CEnvVar&) = delete;

private:
    std::wstring m_name;
    std::optional<std::wstring> m_previous;
};

TEST(UserDirs, EnvironmentVariablesAsUtf8)
{
    CEnvVar roaming(L"APPDATA", L"C:\\Users\\ユーザー\\AppData\\Roaming\\");
    CEnvVar local(L"LOCALAPPDATA", L"D:\\データ\\Local");
    EXPECT_EQ(UserConfigDir(), "C:\\Users\\ユーザー\\AppData\\Roaming");
    EXPECT_EQ(UserStateDir(), "D:\\データ\\Local");
    EXPECT_EQ(UserStateFile("quivo-updater", "history.jsonl"), "D:\\データ\\Local\\quivo-updater\\history.jsonl");
    // Stacks on the guard above. Destruction runs in reverse, so D: comes back first and then the
    // original value.
    CEnvVar root(L"LOCALAPPDATA", L"E:\\");
    // A drive root already ends in a backslash, which must not be doubled when the path is joined.
    EXPECT_EQ(UserStateFile("quivo-updater", "history.jsonl"), "E:\\quivo-updater\\history.jsonl");
}

TEST(UserDirs, WithoutTheVariablesTheKnownFoldersAnswer)
{
    CEnvVar roaming(L"APPDATA", nullptr);
    CEnvVar local(L"LOCALAPPDATA", nullptr);
    for (const std::string& dir : {UserConfigDir(), UserStateDir()}) {
        ASSERT_FALSE(dir.empty());
        // A path made from plain char would be read in the ANSI code page; char8_t marks the bytes
        // as UTF-8.
        EXPECT_TRUE(std::filesystem::is_directory(std::filesystem::path(
            std::u8string(reinterpret_cast<const char8_t*>(dir.data()), dir.size()))))
            << dir;
    }
    EXPECT_NE(UserConfigDir(), UserStateDir());
}

} // namespace
