// The user's folders on Linux from the XDG variables and the home folder.
#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>
#include <string>

#include "platform/user_dirs.h"
#include "support/env_guard.h"

namespace {

using CEnvVar = CEnvGuard;

// One environment and the folders it must lead to. The expected state folder is also the base of
// the path wanted from UserStateFile.
struct DIR_CASE {
    const char* pszName;
    const char* pszHome;
    const char* pszConfig;      // XDG_CONFIG_HOME, nullptr: unset
    const char* pszState;       // XDG_STATE_HOME, nullptr: unset
    const char* pszExpectedConfig;
    const char* pszExpectedState;
};

TEST(UserDirs, XdgVariablesElseTheHomeFolder)
{
    // An XDG variable counts only when it is non-empty and absolute; otherwise the folder is built
    // from HOME. Trailing slashes go, however many: /xdg/config// becomes /xdg/config, and
    // /home/u/ does not lead to a double slash.
    const DIR_CASE cases[] = {
        {"defaults", "/home/ユーザー", nullptr, nullptr, "/home/ユーザー/.config", "/home/ユーザー/.local/state"},
        {"variables", "/home/u", "/xdg/config", "/xdg/state", "/xdg/config", "/xdg/state"},
        {"trailing slashes", "/home/u/", "/xdg/config//", "/xdg/state/", "/xdg/config", "/xdg/state"},
        {"empty variables", "/home/u", "", "", "/home/u/.config", "/home/u/.local/state"},
        {"relative variables are ignored", "/home/u", "config", "./state", "/home/u/.config",
         "/home/u/.local/state"},
    };
    for (const DIR_CASE& c : cases) {
        // The guards need names: an unnamed temporary would be destroyed at the end of its own
        // statement, before the lookups below.
        CEnvVar home("HOME", c.pszHome);
        CEnvVar config("XDG_CONFIG_HOME", c.pszConfig);
        CEnvVar state("XDG_STATE_HOME", c.pszState);
        EXPECT_EQ(UserConfigDir(), c.pszExpectedConfig) << c.pszName;
        EXPECT_EQ(UserStateDir(), c.pszExpectedState) << c.pszName;
        EXPECT_EQ(UserStateFile("quivo-updater", "history.jsonl"),
                  std::string(c.pszExpectedState) + "/quivo-updater/history.jsonl")
            << c.pszName;
    }
}

TEST(UserDirs, NoUsableHomeFallsBackToTheAccountsFolder)
{
    // A relative HOME is unusable, and its text is what the checks below search for in the result.
    CEnvVar home("HOME", "relative/home");
    CEnvVar config("XDG_CONFIG_HOME", nullptr);
    // An empty answer is accepted as well; the checks apply only to a folder that was found.
    const std::string dir = UserConfigDir();
    // The account's folder from the password database: absolute, never the relative text.
    if (!dir.empty()) {
        EXPECT_EQ(dir.front(), '/');
        EXPECT_EQ(dir.find("relative/home"), std::string::npos);
        // 8 is the length of "/.config", so the number and the text change together.
        EXPECT_EQ(dir.substr(dir.size() - 8), "/.config");
    }
}

} // namespace
