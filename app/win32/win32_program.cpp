/*
 * Fills a PROGRAM_FRONT with the fixed texts and the two callbacks for Windows, then leaves the
 * order of events to RunUpdaterProgram. The print callback routes text by its destination, and the
 * runWindow callback builds the dialog, gives out a notice if there is one and runs the window
 * until it ends. The window's result travels back as a number, with an error text added when no
 * window came up.
 */
#include "app/win32/win32_program.h"

#include <windows.h>

#include <cstdlib>
#include <string>

#include "app/flow/program_start.h"
#include "app/win32/win32_console.h"
#include "app/win32/win32_dialog.h"
#include "app/win32/win32_version.h"
#include "update/firewall.h"

namespace {

// The demo's simulated units each need a loopback address of their own.
constexpr const char* DEMO_NOT_BUILT_TEXT =
    "--demo is not part of the Windows build: its simulated units need a loopback address each";
constexpr const char* DEMO_NOT_BUILT_NOTE = "The demo with simulated units (--demo) is not part of the Windows build.";
constexpr const char* WINDOW_NOT_CREATED_TEXT = "the window could not be created";

} // namespace

int RunWin32Updater(int argc, const char* const* argv, const FLOW_OPTIONS& options)
{
    PROGRAM_FRONT front;
    front.texts.pszProgramFile = "quivo-updater.exe";
    front.texts.pszPasswordFile = "%APPDATA%\\quivo-updater\\auth-password";
    front.texts.pszNoDemoError = DEMO_NOT_BUILT_TEXT;
    front.texts.pszNoDemoNote = DEMO_NOT_BUILT_NOTE;
    front.options = options;
    // PRINT_ERROR_LINE goes to WriteProgramText; everything else goes to ShowProgramText, flagged
    // as an error for PRINT_ERROR alone.
    front.print = [](int nWhere, const std::string& text) {
        if (nWhere == PRINT_ERROR_LINE)
            WriteProgramText(text, true);
        else
            ShowProgramText(text, nWhere == PRINT_ERROR);
    };
    front.runWindow = [](const APP_ARGS&, const FLOW_OPTIONS& windowOptions, const std::string& notice,
                         std::string* pError) {
        // A copy, because the options arrive const and the version has to be in place before the
        // dialog is constructed.
        FLOW_OPTIONS withVersion = windowOptions;
        // The version text comes from the program file's own version resource;
        // without one it keeps the version compiled in.
        ReadFileVersion(std::wstring(), withVersion.awFileVersion);
        CWin32Dialog dlg(GetModuleHandleW(nullptr), withVersion);
        if (!notice.empty())
            dlg.Message(notice);
        const int nEnd = dlg.DoModal();
        // *pError is set for WINDOW_FAILED alone; other results are returned with it untouched.
        if (nEnd == WINDOW_FAILED)
            *pError = WINDOW_NOT_CREATED_TEXT;
        return nEnd;
    };
    return RunUpdaterProgram(argc, argv, std::getenv(LISTEN_PORT_VARIABLE), front);
}
