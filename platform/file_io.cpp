#include "platform/file_io.h"

#include <sys/stat.h>
#include <sys/types.h>

#ifdef _WIN32
#include <share.h>
#include <wchar.h>

#include "platform/utf16.h"
#endif

namespace {

#ifdef _WIN32
std::wstring Wide(const char* psz)
{
    std::u16string s = Utf8ToUtf16(psz);
    return std::wstring(s.begin(), s.end());
}
#endif

} // namespace

FILE_PTR OpenFileUtf8(const char* pszPath, const char* pszMode)
{
    if (pszPath == nullptr || pszMode == nullptr)
        return nullptr;
#ifdef _WIN32
    return FILE_PTR(_wfopen(Wide(pszPath).c_str(), Wide(pszMode).c_str()));
#else
    return FILE_PTR(std::fopen(pszPath, pszMode));
#endif
}

FILE_PTR OpenFileUnsharedUtf8(const char* pszPath)
{
    if (pszPath == nullptr)
        return nullptr;
#ifdef _WIN32
    return FILE_PTR(_wfsopen(Wide(pszPath).c_str(), L"rb", _SH_DENYRW));
#else
    return FILE_PTR(std::fopen(pszPath, "rb"));
#endif
}

namespace {

template <typename STAT>
void FillInfo(const STAT& st, FILE_INFO* pInfo)
{
    pInfo->bExists = true;
    pInfo->bRegular = (st.st_mode & S_IFMT) == S_IFREG;
    pInfo->bDirectory = (st.st_mode & S_IFMT) == S_IFDIR;
    if (pInfo->bRegular && st.st_size > 0)
        pInfo->qwSize = static_cast<uint64_t>(st.st_size);
}

} // namespace

bool GetFileInfoUtf8(const char* pszPath, FILE_INFO* pInfo)
{
    *pInfo = FILE_INFO{};
    if (pszPath == nullptr)
        return false;
#ifdef _WIN32
    struct _stat64 st;
    if (_wstat64(Wide(pszPath).c_str(), &st) != 0)
        return false;
#else
    struct stat st;
    if (stat(pszPath, &st) != 0)
        return false;
#endif
    FillInfo(st, pInfo);
    return true;
}

bool GetOpenFileInfo(FILE* pFile, FILE_INFO* pInfo)
{
    *pInfo = FILE_INFO{};
    if (pFile == nullptr)
        return false;
#ifdef _WIN32
    struct _stat64 st;
    if (_fstat64(_fileno(pFile), &st) != 0)
        return false;
#else
    struct stat st;
    if (fstat(fileno(pFile), &st) != 0)
        return false;
#endif
    FillInfo(st, pInfo);
    return true;
}

std::string FileNameOfPath(const std::string& path)
{
#ifdef _WIN32
    const size_t nSep = path.find_last_of("/\\:");
#else
    const size_t nSep = path.rfind('/');
#endif
    return nSep == std::string::npos ? path : path.substr(nSep + 1);
}
