// Opening a named text file on Windows: by UTF-16 path, regular files only.
#include <errno.h>

#include "platform/text_file_platform.h"

int OpenTextFile(const std::string& path, FILE_PTR* pFile, TEXT_FILE_ERROR* pError)
{
    // Looked at before it is opened: a device or a pipe is never read.
    FILE_INFO info;
    if (!GetFileInfoUtf8(path.c_str(), &info))
        return FailTextFile(pError, TEXT_FILE_CANNOT_OPEN, CannotReadText(errno));
    if (!info.bRegular)
        return FailTextFile(pError, TEXT_FILE_NOT_REGULAR,
                            std::string(info.bDirectory ? "a directory" : "something") + ", not a regular file");
    *pFile = OpenFileUtf8(path.c_str(), "rb");
    if (!*pFile)
        return FailTextFile(pError, TEXT_FILE_CANNOT_OPEN, CannotReadText(errno));
    return TEXT_FILE_OK;
}
