#include "platform/private_file.h"

#include <sys/stat.h>
#include <sys/types.h>

#include <cerrno>
#include <cstdio>

#ifdef _WIN32
#include <wchar.h>
#include <windows.h>

#include "platform/utf16.h"
#else
#include <fcntl.h>
#include <unistd.h>
#endif

namespace {

bool Missing(int nErrno)
{
    return nErrno == ENOENT || nErrno == ENOTDIR;
}

} // namespace

#ifdef _WIN32

int ReadPrivateFileHead(const std::string& path, size_t nMaxBytes, std::string* pContent, int* pnErrno)
{
    pContent->clear();
    *pnErrno = 0;
    const std::u16string wide = Utf8ToUtf16(path);
    FILE* pFile = _wfopen(std::wstring(wide.begin(), wide.end()).c_str(), L"rb");
    if (pFile == nullptr) {
        *pnErrno = errno;
        if (Missing(errno))
            return PRIVATE_FILE_MISSING;
        // A folder cannot be opened as a file at all.
        const DWORD dwAttributes = GetFileAttributesW(std::wstring(wide.begin(), wide.end()).c_str());
        if (dwAttributes != INVALID_FILE_ATTRIBUTES && (dwAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0)
            return PRIVATE_FILE_NOT_REGULAR;
        return PRIVATE_FILE_CANNOT_READ;
    }
    // A device or pipe name can be opened: refused here.
    struct _stat64 st;
    if (_fstat64(_fileno(pFile), &st) != 0 || (st.st_mode & S_IFMT) != S_IFREG) {
        std::fclose(pFile);
        return PRIVATE_FILE_NOT_REGULAR;
    }
    char buf[512];
    while (pContent->size() < nMaxBytes) {
        const size_t n = std::fread(buf, 1, sizeof(buf), pFile);
        if (n == 0) {
            if (std::ferror(pFile) != 0) {
                *pnErrno = errno != 0 ? errno : EIO;
                std::fclose(pFile);
                return PRIVATE_FILE_CANNOT_READ;
            }
            break;
        }
        pContent->append(buf, n);
        if (pContent->find('\n') != std::string::npos)
            break;
    }
    std::fclose(pFile);
    return PRIVATE_FILE_OK;
}

#else

int ReadPrivateFileHead(const std::string& path, size_t nMaxBytes, std::string* pContent, int* pnErrno)
{
    pContent->clear();
    *pnErrno = 0;
    // Non-blocking, so a FIFO without a writer is refused below instead of waited for.
    const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
    if (fd < 0) {
        *pnErrno = errno;
        return Missing(errno) ? PRIVATE_FILE_MISSING : PRIVATE_FILE_CANNOT_READ;
    }
    struct stat st {};
    int nResult = PRIVATE_FILE_OK;
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode))
        nResult = PRIVATE_FILE_NOT_REGULAR;
    else if ((st.st_mode & (S_IRGRP | S_IROTH)) != 0)
        nResult = PRIVATE_FILE_SHARED;
    char buf[512];
    while (nResult == PRIVATE_FILE_OK && pContent->size() < nMaxBytes) {
        const ssize_t n = read(fd, buf, sizeof(buf));
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0) {
            *pnErrno = errno;
            nResult = PRIVATE_FILE_CANNOT_READ;
            break;
        }
        if (n == 0)
            break;
        pContent->append(buf, static_cast<size_t>(n));
        if (pContent->find('\n') != std::string::npos)
            break;
    }
    close(fd);
    if (nResult != PRIVATE_FILE_OK)
        pContent->clear();
    return nResult;
}

#endif
