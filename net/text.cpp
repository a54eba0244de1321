#include "net/text.h"

#include <cstring>

void CopyTextCut(char* pszDst, size_t nDstSize, std::string_view src)
{
    if (nDstSize == 0)
        return;
    size_t n = src.size();
    if (n >= nDstSize) {
        n = nDstSize - 1;
        // Step back over continuation bytes so that no character is cut in half.
        while (n > 0 && (static_cast<unsigned char>(src[n]) & 0xC0) == 0x80)
            --n;
    }
    std::memcpy(pszDst, src.data(), n);
    pszDst[n] = '\0';
}
