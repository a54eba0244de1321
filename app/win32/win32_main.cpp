// quivo-updater.exe: the window on Windows.
#include <winsock2.h>
#include <windows.h>
#include <commctrl.h>

#include "app/win32/win32_program.h"
#include "platform/program_entry.h"

int main(int argc, char** argv)
{
    CProgramEntry entry(argc, argv);
    // Version 2.0 of the socket library, as the units' protocols were written for.
    WSADATA wsa;
    WSAStartup(MAKEWORD(2, 0), &wsa);
    INITCOMMONCONTROLSEX icc{sizeof(icc), ICC_STANDARD_CLASSES | ICC_PROGRESS_CLASS};
    InitCommonControlsEx(&icc);
    return RunWin32Updater(entry.Argc(), entry.Argv(), FLOW_OPTIONS());
}
