// Files by UTF-8 path on Windows: the path goes to the wide (UTF-16) calls, so
// names that the ANSI code page cannot hold work too.
#include <share.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <wchar.h>

#include "platform/file_io.h"
#include "platform/file_io_platform.h"
#include "platform/utf16_windows.h"

// A drive's ':' ends a path's first part too ("C:QZ_1.bin").
const char* const PATH_PART_SEPARATORS = "/\\:";

FILE_PTR OpenFileUtf8(const char* pszPath, const char* pszMode)
{
    if (pszPath == nullptr || pszMode == nullptr)
        return nullptr;
    return FILE_PTR(_wfopen(Utf8ToWide(pszPath).c_str(), Utf8ToWide(pszMode).c_str()));
}

FILE_PTR OpenFileUnsharedUtf8(const char* pszPath)
{
    if (pszPath == nullptr)
        return nullptr;
    return FILE_PTR(_wfsopen(Utf8ToWide(pszPath).c_str(), L"rb", _SH_DENYRW));
}

bool GetFileInfoUtf8(const char* pszPath, FILE_INFO* pInfo)
{
    *pInfo = FILE_INFO{};
    struct _stat64 st;
    if (pszPath == nullptr || _wstat64(Utf8ToWide(pszPath).c_str(), &st) != 0)
        return false;
    FillFileInfo(st, pInfo);
    return true;
}

bool GetOpenFileInfo(FILE* pFile, FILE_INFO* pInfo)
{
    *pInfo = FILE_INFO{};
    struct _stat64 st;
    if (pFile == nullptr || _fstat64(_fileno(pFile), &st) != 0)
        return false;
    FillFileInfo(st, pInfo);
    return true;
}
