/*
 * Formats the version numbers as text, leaving out a zero revision.
 */
#include "app/flow/version_text.h"

#include <cstdio>

std::string FormatVersionText(uint16_t wMajor, uint16_t wMinor, uint16_t wBuild, uint16_t wRevision)
{
    // Four times 65535 gives 29 characters, so nothing is cut.
    char sz[64];
    if (wRevision != 0)
        std::snprintf(sz, sizeof(sz), "Version %d.%d%d%d", wMajor, wMinor, wBuild, wRevision);
    else
        std::snprintf(sz, sizeof(sz), "Version %d.%d%d", wMajor, wMinor, wBuild);
    return sz;
}
