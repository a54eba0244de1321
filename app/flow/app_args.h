#pragma once
// The command line of quivo-updater. The window's toolkit keeps its own
// options: a view passes only the arguments it has left to the program.
#include <cstdint>
#include <string>

enum : int {
    ARGS_RUN = 0,        // open the window
    ARGS_HELP = 1,       // print the usage and end
    ARGS_VERSION = 2,    // print the version and end
    ARGS_BAD = 3,        // print the error and the usage, end with EXIT_USAGE_ERROR
};

constexpr int EXIT_USAGE_ERROR = 64;

struct APP_ARGS {
    bool bDemo = false;
    std::string strError;      // for ARGS_BAD
};

// What the usage text says differently in each build of the program.
struct PROGRAM_TEXTS {
    const char* pszProgramFile = "quivo-updater";       // as the user types it
    // The update password's file, as the user writes its place.
    const char* pszPasswordFile = "$XDG_CONFIG_HOME/quivo-updater/auth-password";
    // A build without the demo: why --demo is refused, and the usage's note on
    // it. Both nullptr when the build has the demo.
    const char* pszNoDemoError = nullptr;
    const char* pszNoDemoNote = nullptr;
};

// Reads the arguments after the program's name.
int ParseAppArgs(int argc, const char* const* argv, const PROGRAM_TEXTS& texts, APP_ARGS* pArgs);
std::string AppUsageText(const PROGRAM_TEXTS& texts);
std::string AppVersionText();

// The listener's fixed port from QUIVO_LISTEN_PORT (pszValue: its value, nullptr
// when unset). 0 when unset or empty: the system chooses. A value that is not a
// port from 1 to 65535 is not used (0), and *pNotice says so, for the user to
// see once; it is empty otherwise.
uint16_t ListenPortSetting(const char* pszValue, std::string* pNotice);
