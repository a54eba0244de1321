#pragma once
// The command line of quivo-updater.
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
