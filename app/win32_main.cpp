// quivo-updater.exe: the window on Windows.
#include <windows.h>
#include <commctrl.h>

#include <cstdlib>
#include <string>

#include "app/app_args.h"
#include "app/win32_console.h"
#include "app/win32_dialog.h"
#include "app/win32_version.h"
#include "platform/program_entry.h"
#include "update/firewall.h"

int main(int argc, char** argv)
{
    CProgramEntry entry(argc, argv);
    APP_ARGS args;
    switch (ParseAppArgs(entry.Argc(), entry.Argv(), &args)) {
    case ARGS_HELP:
        ShowProgramText(AppUsageText(), false);
        return 0;
    case ARGS_VERSION:
        ShowProgramText(AppVersionText(), false);
        return 0;
    case ARGS_BAD:
        ShowProgramText("quivo-updater: " + args.strError + "\n\n" + AppUsageText(), true);
        return EXIT_USAGE_ERROR;
    default:
        break;
    }

    INITCOMMONCONTROLSEX icc{sizeof(icc), ICC_STANDARD_CLASSES | ICC_PROGRESS_CLASS};
    InitCommonControlsEx(&icc);

    FLOW_OPTIONS options;
    // The version text comes from the program file's own version resource;
    // without one it keeps the version compiled in.
    ReadFileVersion(std::wstring(), options.awFileVersion);
    std::string listenPortNotice;
    options.uploadOptions.wListenPort = ListenPortSetting(std::getenv(LISTEN_PORT_VARIABLE), &listenPortNotice);

    CWin32Dialog dlg(GetModuleHandleW(nullptr), options);
    // Told once, before the window opens; a write then goes on with a port the system chooses.
    if (!listenPortNotice.empty())
        dlg.Message(listenPortNotice);
    const int nResult = dlg.DoModal();
    if (nResult == INIT_RECORDS_UNREADABLE) {
        ShowProgramText(std::string("quivo-updater: ") + ADAPTER_RECORDS_UNREADABLE_TEXT + "\n", true);
        return ADAPTER_RECORDS_UNREADABLE_EXIT;
    }
    if (nResult == -1) {
        ShowProgramText("quivo-updater: the window could not be created\n", true);
        return 1;
    }
    return 0;
}
