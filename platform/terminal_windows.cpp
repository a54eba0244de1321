// The console on Windows.
#include <io.h>
#include <windows.h>

#include "platform/terminal.h"

bool IsTerminalStream(FILE* pOut)
{
    return _isatty(_fileno(pOut)) != 0;
}

bool TerminalSize(FILE* pOut, unsigned* pnRows, unsigned* pnColumns)
{
    *pnRows = 0;
    *pnColumns = 0;
    const HANDLE h = reinterpret_cast<HANDLE>(_get_osfhandle(_fileno(pOut)));
    // srWindow is the visible part, not the whole scroll-back buffer. Its edges are inclusive, so
    // Left 0 and Right 79 make 80 columns, whatever the width of the buffer.
    CONSOLE_SCREEN_BUFFER_INFO info;
    if (h == INVALID_HANDLE_VALUE || GetConsoleScreenBufferInfo(h, &info) == 0)
        return false;
    *pnRows = static_cast<unsigned>(info.srWindow.Bottom - info.srWindow.Top + 1);
    *pnColumns = static_cast<unsigned>(info.srWindow.Right - info.srWindow.Left + 1);
    return true;
}
