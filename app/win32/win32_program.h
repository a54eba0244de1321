#pragma once
// quivo-updater.exe from its arguments to its exit status: the shared program
// start with the Win32 window and the console (or the boxes) of a program
// that has none of its own.
#include "app/flow/dialog_flow.h"

// options: the window's options before the command line and the settings add
// theirs (the program passes the defaults; tests put fixture tables in).
int RunWin32Updater(int argc, const char* const* argv, const FLOW_OPTIONS& options);
