#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

#include "platform/user_dirs.h"

namespace {

std::string HomeDir()
{
    const char* p = std::getenv("HOME");
    if (p != nullptr && p[0] == '/')
        return p;
    // No usable $HOME (a service, a stripped environment): the account's own.
    if (const passwd* pw = getpwuid(getuid()); pw != nullptr && pw->pw_dir != nullptr && pw->pw_dir[0] == '/')
        return pw->pw_dir;
    return std::string();
}

// The XDG variable when it holds an absolute path (relative ones are to be
// ignored), else the folder under the home.
std::string XdgDir(const char* pszVariable, const char* pszUnderHome)
{
    const char* p = std::getenv(pszVariable);
    std::string dir;
    if (p != nullptr && p[0] == '/') {
        dir = p;
    } else {
        std::string home = HomeDir();
        if (home.empty())
            return std::string();
        dir = home + "/" + pszUnderHome;
    }
    while (dir.size() > 1 && dir.back() == '/')
        dir.pop_back();
    return dir;
}

} // namespace

std::string UserHomeDir()
{
    return HomeDir();
}

std::string UserConfigDir()
{
    return XdgDir("XDG_CONFIG_HOME", ".config");
}

std::string UserStateDir()
{
    return XdgDir("XDG_STATE_HOME", ".local/state");
}

std::string UserStateFile(const std::string& folder, const std::string& file)
{
    const std::string dir = UserStateDir();
    return dir.empty() ? std::string() : dir + "/" + folder + "/" + file;
}
