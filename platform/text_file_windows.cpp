// Reading a named text file on Windows: by UTF-16 path, regular files only.
#include <errno.h>

#include <algorithm>
#include <cstdio>
#include <system_error>

#include "platform/file_io.h"
#include "platform/text_file.h"

namespace {

int Fail(TEXT_FILE_ERROR* pError, int nResult, std::string text)
{
    pError->nResult = nResult;
    pError->nLine = 0;
    pError->strText = std::move(text);
    return nResult;
}

std::string ErrnoText(int nErrno)
{
    return std::generic_category().message(nErrno);
}

} // namespace

int ReadTextFileLines(const std::string& path, std::vector<std::string>* pLines, TEXT_FILE_ERROR* pError)
{
    pLines->clear();
    *pError = TEXT_FILE_ERROR{};
    // Looked at before it is opened: a device or a pipe is never read.
    FILE_INFO info;
    if (!GetFileInfoUtf8(path.c_str(), &info))
        return Fail(pError, TEXT_FILE_CANNOT_OPEN, "cannot read: " + ErrnoText(errno));
    if (!info.bRegular)
        return Fail(pError, TEXT_FILE_NOT_REGULAR,
                    std::string(info.bDirectory ? "a directory" : "something") + ", not a regular file");
    FILE_PTR file = OpenFileUtf8(path.c_str(), "rb");
    if (!file)
        return Fail(pError, TEXT_FILE_CANNOT_OPEN, "cannot read: " + ErrnoText(errno));

    // At most one byte past the bound: enough to tell a file that is too big.
    std::string bytes;
    char abChunk[16 * 1024];
    while (bytes.size() <= TEXT_FILE_MAX_BYTES) {
        const size_t nWant = std::min(sizeof(abChunk), TEXT_FILE_MAX_BYTES + 1 - bytes.size());
        const size_t n = std::fread(abChunk, 1, nWant, file.get());
        if (n == 0) {
            if (std::ferror(file.get()))
                return Fail(pError, TEXT_FILE_READ_FAILED, "cannot read: " + ErrnoText(errno));
            break;
        }
        bytes.append(abChunk, n);
    }
    return SplitTextLines(bytes, pLines, pError);
}
