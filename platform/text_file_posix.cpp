// Reading a named text file on POSIX systems.
#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <system_error>

#include "platform/posix_fd.h"
#include "platform/text_file.h"

namespace {

std::string ErrnoText(int nErrno)
{
    return std::generic_category().message(nErrno);
}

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

int Fail(TEXT_FILE_ERROR* pError, int nResult, std::string text)
{
    pError->nResult = nResult;
    pError->nLine = 0;
    pError->strText = std::move(text);
    return nResult;
}

} // namespace

int ReadTextFileLines(const std::string& path, std::vector<std::string>* pLines, TEXT_FILE_ERROR* pError)
{
    pLines->clear();
    *pError = TEXT_FILE_ERROR{};
    // O_NONBLOCK: opening a FIFO that has no writer must not wait for one.
    CFd fd(open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY));
    if (fd.Get() < 0)
        return Fail(pError, TEXT_FILE_CANNOT_OPEN, "cannot read: " + ErrnoText(errno));
    struct stat st {};
    if (fstat(fd.Get(), &st) != 0)
        return Fail(pError, TEXT_FILE_READ_FAILED, "cannot read: " + ErrnoText(errno));
    if (!S_ISREG(st.st_mode))
        return Fail(pError, TEXT_FILE_NOT_REGULAR, std::string(KindOf(st.st_mode)) + ", not a regular file");

    // At most one byte past the bound: enough to tell a file that is too big.
    std::string bytes;
    char abChunk[16 * 1024];
    while (bytes.size() <= TEXT_FILE_MAX_BYTES) {
        const size_t nWant = std::min(sizeof(abChunk), TEXT_FILE_MAX_BYTES + 1 - bytes.size());
        const ssize_t n = read(fd.Get(), abChunk, nWant);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            return Fail(pError, TEXT_FILE_READ_FAILED, "cannot read: " + ErrnoText(errno));
        if (n == 0)
            break;
        bytes.append(abChunk, static_cast<size_t>(n));
    }
    return SplitTextLines(bytes, pLines, pError);
}
