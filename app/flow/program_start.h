#pragma once
// quivo-updater from its arguments to its exit status, written once for both
// windows: the command line, the listen-port setting and its notice, and what
// each end of the window means for the exit status. A window's program hands
// in how it prints for the user who started it and how it runs its dialog.
#include <functional>
#include <string>

#include "app/flow/app_args.h"
#include "app/flow/dialog_flow.h"

// Where a text for the user who started the program goes.
enum : int {
    PRINT_OUT = 0,          // standard output (--help, --version)
    PRINT_ERROR = 1,        // standard error; a program without a console shows it in a box
    PRINT_ERROR_LINE = 2,   // standard error where there is one; nothing is shown otherwise
};

// The exit status of a window that could not be started.
constexpr int EXIT_WINDOW_FAILED = 1;
constexpr const char* PROGRAM_PREFIX = "quivo-updater: ";

struct PROGRAM_FRONT {
    PROGRAM_TEXTS texts;
    // The window's options before the command line and the settings add theirs.
    FLOW_OPTIONS options;
    // Text for the user who started the program (lines end with "\n"); nWhere is a PRINT_* value.
    std::function<void(int nWhere, const std::string& text)> print;
    // Runs the window until it has closed. notice, when not empty, is told in a
    // box before the window opens. Returns the window's end (INIT_OK once the
    // user has closed it, the INIT_* value that ended it in initialisation, or
    // WINDOW_FAILED with *pError saying why).
    std::function<int(const APP_ARGS& args, const FLOW_OPTIONS& options, const std::string& notice,
                      std::string* pError)>
        runWindow;
};

// argv: the program's arguments, without those its toolkit keeps.
// pszListenPort: the value of QUIVO_LISTEN_PORT, nullptr when unset.
int RunUpdaterProgram(int argc, const char* const* argv, const char* pszListenPort, const PROGRAM_FRONT& front);
