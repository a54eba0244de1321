// Files by path on POSIX systems, where a path is bytes and UTF-8 is what the
// user's names are in.
#include <sys/stat.h>
#include <sys/types.h>

#include "platform/file_io.h"
#include "platform/file_io_platform.h"

const char* const PATH_PART_SEPARATORS = "/";

FILE_PTR OpenFileUtf8(const char* pszPath, const char* pszMode)
{
    if (pszPath == nullptr || pszMode == nullptr)
        return nullptr;
    return FILE_PTR(std::fopen(pszPath, pszMode));
}

FILE_PTR OpenFileUnsharedUtf8(const char* pszPath)
{
    // No open keeps other programs out here; the reader checks what it read.
    if (pszPath == nullptr)
        return nullptr;
    return FILE_PTR(std::fopen(pszPath, "rb"));
}

bool GetFileInfoUtf8(const char* pszPath, FILE_INFO* pInfo)
{
    *pInfo = FILE_INFO{};
    struct stat st;
    if (pszPath == nullptr || stat(pszPath, &st) != 0)
        return false;
    FillFileInfo(st, pInfo);
    return true;
}

bool GetOpenFileInfo(FILE* pFile, FILE_INFO* pInfo)
{
    *pInfo = FILE_INFO{};
    struct stat st;
    if (pFile == nullptr || fstat(fileno(pFile), &st) != 0)
        return false;
    FillFileInfo(st, pInfo);
    return true;
}
