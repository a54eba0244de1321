// quivo-updater.exe: the window on Windows.
#include <windows.h>
#include <commctrl.h>

#include "app/win32/win32_program.h"
#include "platform/program_entry.h"

// Registers the standard and progress bar control classes before any window exists, then passes
// the arguments held by entry to RunWin32Updater.
int main(int argc, char** argv)
{
    CProgramEntry entry(argc, argv);
    INITCOMMONCONTROLSEX icc{sizeof(icc), ICC_STANDARD_CLASSES | ICC_PROGRESS_CLASS};
    InitCommonControlsEx(&icc);
    return RunWin32Updater(entry.Argc(), entry.Argv(), FLOW_OPTIONS());
}
