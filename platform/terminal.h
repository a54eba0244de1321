#pragma once
// The terminal (console) that an output stream writes to, if any.
#include <cstdio>

// True when the stream writes to a terminal or console, not to a file or pipe.
bool IsTerminalStream(FILE* pOut);
// The terminal's rows and columns; false (and zeros) where it does not say.
bool TerminalSize(FILE* pOut, unsigned* pnRows, unsigned* pnColumns);
