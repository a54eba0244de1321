// A private file on Windows: a regular file in the user's own folder (Windows
// has no "readable by others" bit to look at here).
#include <windows.h>

#include <cerrno>

#include "platform/private_file_platform.h"
#include "platform/utf16_windows.h"

int OpenPrivateFile(const std::string& path, FILE_PTR* pFile, int* pnErrno)
{
    const std::wstring wide = Utf8ToWide(path);
    pFile->reset(_wfopen(wide.c_str(), L"rb"));
    if (!*pFile) {
        *pnErrno = errno;
        if (MissingErrno(errno))
            return PRIVATE_FILE_MISSING;
        // A folder cannot be opened as a file at all.
        const DWORD dwAttributes = GetFileAttributesW(wide.c_str());
        if (dwAttributes != INVALID_FILE_ATTRIBUTES && (dwAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0)
            return PRIVATE_FILE_NOT_REGULAR;
        return PRIVATE_FILE_CANNOT_READ;
    }
    // A device or pipe name can be opened: refused here.
    FILE_INFO info;
    if (!GetOpenFileInfo(pFile->get(), &info) || !info.bRegular) {
        pFile->reset();
        return PRIVATE_FILE_NOT_REGULAR;
    }
    return PRIVATE_FILE_OK;
}
