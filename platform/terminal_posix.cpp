// The terminal on POSIX systems.
#include <sys/ioctl.h>
#include <unistd.h>

#include "platform/terminal.h"

bool IsTerminalStream(FILE* pOut)
{
    return isatty(fileno(pOut)) != 0;
}

bool TerminalSize(FILE* pOut, unsigned* pnRows, unsigned* pnColumns)
{
    *pnRows = 0;
    *pnColumns = 0;
    winsize ws{};
    // Fails when the stream is no terminal. Some terminals answer but report 0 by 0, which is
    // passed on as success.
    if (ioctl(fileno(pOut), TIOCGWINSZ, &ws) != 0)
        return false;
    *pnRows = ws.ws_row;
    *pnColumns = ws.ws_col;
    return true;
}
