// A private file on POSIX systems: a regular file that only its owner may read.
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

#include <cerrno>

#include "platform/fd_posix.h"
#include "platform/private_file_platform.h"

int OpenPrivateFile(const std::string& path, FILE_PTR* pFile, int* pnErrno)
{
    // Non-blocking, so a FIFO without a writer is refused below instead of waited for.
    CFd fd(open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK));
    if (fd.Get() < 0) {
        *pnErrno = errno;
        return MissingErrno(errno) ? PRIVATE_FILE_MISSING : PRIVATE_FILE_CANNOT_READ;
    }
    // The checks look at the opened file itself, so a swap after them changes nothing.
    struct stat st {};
    if (fstat(fd.Get(), &st) != 0 || !S_ISREG(st.st_mode))
        return PRIVATE_FILE_NOT_REGULAR;
    if ((st.st_mode & (S_IRGRP | S_IROTH)) != 0)
        return PRIVATE_FILE_SHARED;
    pFile->reset(fdopen(fd.Get(), "rb"));
    if (!*pFile) {
        *pnErrno = errno;
        return PRIVATE_FILE_CANNOT_READ;
    }
    fd.Release();   // the stream closes it now
    return PRIVATE_FILE_OK;
}
