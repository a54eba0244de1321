#pragma once
// The command line of quivo-updater.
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

// Reads the arguments after the program's name. Qt's own options (-platform,
// -style, ...) are left to Qt and pass here unexamined.
int ParseAppArgs(int argc, const char* const* argv, APP_ARGS* pArgs);
std::string AppUsageText();
std::string AppVersionText();

// The listener's fixed port from QUIVO_LISTEN_PORT (pszValue: its value, nullptr
// when unset). 0 when unset or empty: the system chooses. A value that is not a
// port from 1 to 65535 is not used (0), and *pNotice says so, for the user to
// see once; it is empty otherwise.
uint16_t ListenPortSetting(const char* pszValue, std::string* pNotice);
