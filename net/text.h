#pragma once
// Copying texts into fixed fields without ever overrunning them.
#include <cstddef>
#include <string_view>

// Copies src into dst (capacity nDstSize bytes, NUL included), cutting it at a
// UTF-8 character boundary when it does not fit. dst is always terminated.
void CopyTextCut(char* pszDst, size_t nDstSize, std::string_view src);
