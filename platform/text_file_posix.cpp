// Opening a named text file on POSIX systems: without waiting, then looked at.
#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "platform/fd_posix.h"
#include "platform/text_file_platform.h"

namespace {

const char* KindOf(mode_t mode)
{
    if (S_ISDIR(mode))
        return "a directory";
    if (S_ISFIFO(mode))
        return "a FIFO";
    if (S_ISCHR(mode) || S_ISBLK(mode))
        return "a device";
    if (S_ISSOCK(mode))
        return "a socket";
    return "something";
}

} // namespace

int OpenTextFile(const std::string& path, FILE_PTR* pFile, TEXT_FILE_ERROR* pError)
{
    // O_NONBLOCK: opening a FIFO that has no writer must not wait for one.
    CFd fd(open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY));
    if (fd.Get() < 0)
        return FailTextFile(pError, TEXT_FILE_CANNOT_OPEN, CannotReadText(errno));
    struct stat st {};
    if (fstat(fd.Get(), &st) != 0)
        return FailTextFile(pError, TEXT_FILE_READ_FAILED, CannotReadText(errno));
    if (!S_ISREG(st.st_mode))
        return FailTextFile(pError, TEXT_FILE_NOT_REGULAR, std::string(KindOf(st.st_mode)) + ", not a regular file");
    pFile->reset(fdopen(fd.Get(), "rb"));
    if (!*pFile)
        return FailTextFile(pError, TEXT_FILE_READ_FAILED, CannotReadText(errno));
    fd.Release();   // the stream closes it now
    return TEXT_FILE_OK;
}
