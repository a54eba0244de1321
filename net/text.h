#pragma once
// Copying texts into fixed fields without ever overrunning them, and showing
// texts that others chose on a terminal.
#include <cstddef>
#include <string>
#include <string_view>

// Copies src into dst (capacity nDstSize bytes, NUL included), cutting it at a
// UTF-8 character boundary when it does not fit. dst is always terminated.
void CopyTextCut(char* pszDst, size_t nDstSize, std::string_view src);

// A text that a unit, a file or a client chose, made safe for a terminal: C0
// controls (TAB, CR and LF included), DEL, C1 controls and every byte that is
// not part of valid UTF-8 become "\xNN" (lowercase hex), one escape per byte.
// Valid UTF-8 otherwise stays as it is, so the result is one line of valid UTF-8.
std::string EscapeControls(std::string_view text);
