/*
 * Tells whether a stream reaches a terminal and how large that is, with one half for Windows and
 * one for POSIX, chosen when compiling. Both clear the sizes before asking the system, so a
 * failure leaves zeros.
 */
#include "platform/terminal.h"

#ifdef _WIN32
#include <io.h>
#include <windows.h>
#else
#include <sys/ioctl.h>
#include <unistd.h>
#endif

#ifdef _WIN32

bool IsTerminalStream(FILE* pOut)
{
    return _isatty(_fileno(pOut)) != 0;
}

bool TerminalSize(FILE* pOut, unsigned* pnRows, unsigned* pnColumns)
{
    *pnRows = 0;
    *pnColumns = 0;
    const HANDLE h = reinterpret_cast<HANDLE>(_get_osfhandle(_fileno(pOut)));
    CONSOLE_SCREEN_BUFFER_INFO info;
    // The edges in srWindow are inclusive, hence the + 1 below: Top 0 and Bottom 29 make 30 rows.
    if (h == INVALID_HANDLE_VALUE || GetConsoleScreenBufferInfo(h, &info) == 0)
        return false;
    *pnRows = static_cast<unsigned>(info.srWindow.Bottom - info.srWindow.Top + 1);
    *pnColumns = static_cast<unsigned>(info.srWindow.Right - info.srWindow.Left + 1);
    return true;
}

#else

bool IsTerminalStream(FILE* pOut)
{
    return isatty(fileno(pOut)) != 0;
}

bool TerminalSize(FILE* pOut, unsigned* pnRows, unsigned* pnColumns)
{
    *pnRows = 0;
    *pnColumns = 0;
    winsize ws{};
    if (ioctl(fileno(pOut), TIOCGWINSZ, &ws) != 0)
        return false;
    *pnRows = ws.ws_row;
    *pnColumns = ws.ws_col;
    return true;
}

#endif
