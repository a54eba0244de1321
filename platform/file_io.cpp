/*
 * Platform-neutral path splitting; each platform supplies its separators.
 */
#include "platform/file_io.h"

#include "platform/file_io_platform.h"

std::string FileNameOfPath(const std::string& path)
{
    const size_t nSep = path.find_last_of(PATH_PART_SEPARATORS);
    // A path ending in a separator, "a/b/", gives an empty name.
    return nSep == std::string::npos ? path : path.substr(nSep + 1);
}
