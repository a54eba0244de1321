/*
 * Takes an open stream from OpenPrivateFile, whose refusals it passes on unchanged, and collects
 * blocks until a line end, the limit or the file's end.
 */
#include "platform/private_file.h"

#include <cerrno>
#include <cstdio>

#include "platform/private_file_platform.h"

int ReadPrivateFileHead(const std::string& path, size_t nMaxBytes, std::string* pContent, int* pnErrno)
{
    pContent->clear();
    *pnErrno = 0;
    FILE_PTR file;
    if (const int nResult = OpenPrivateFile(path, &file, pnErrno); nResult != PRIVATE_FILE_OK)
        return nResult;
    char buf[512];
    while (pContent->size() < nMaxBytes) {
        // Cleared so that a failed fread that sets no errno is reported as EIO, not as an older
        // error.
        errno = 0;
        const size_t n = std::fread(buf, 1, sizeof(buf), file.get());
        if (n == 0) {
            if (std::ferror(file.get()) != 0) {
                *pnErrno = errno != 0 ? errno : EIO;
                pContent->clear();   // a secret read in part is no secret to use
                return PRIVATE_FILE_CANNOT_READ;
            }
            break;
        }
        pContent->append(buf, n);
        if (pContent->find('\n') != std::string::npos)
            break;
    }
    return PRIVATE_FILE_OK;
}
