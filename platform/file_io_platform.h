#pragma once
// What file_io.cpp and the platform's file (file_io_posix.cpp,
// file_io_windows.cpp) share; included by these files only.
#include "platform/file_io.h"

#include <sys/stat.h>

// The characters after which the last part of a path begins.
extern const char* const PATH_PART_SEPARATORS;

// FILE_INFO from what the system's stat call filled in (struct stat, or
// Windows' struct _stat64, which have the same fields).
template <typename STAT>
void FillFileInfo(const STAT& st, FILE_INFO* pInfo)
{
    pInfo->bExists = true;
    pInfo->bRegular = (st.st_mode & S_IFMT) == S_IFREG;
    pInfo->bDirectory = (st.st_mode & S_IFMT) == S_IFDIR;
    if (pInfo->bRegular && st.st_size > 0)
        pInfo->qwSize = static_cast<uint64_t>(st.st_size);
}
