#pragma once
// What private_file.cpp takes from the platform's file (private_file_posix.cpp,
// private_file_windows.cpp); included by these files only.
#include <cerrno>
#include <string>

#include "platform/file_io.h"
#include "platform/private_file.h"

// Opens the file at path (UTF-8) for reading when it may hold the user's
// secret: PRIVATE_FILE_OK with *pFile open, or why not (*pnErrno set for
// PRIVATE_FILE_MISSING and PRIVATE_FILE_CANNOT_READ). Never waits for a FIFO.
int OpenPrivateFile(const std::string& path, FILE_PTR* pFile, int* pnErrno);

// The open failed because nothing is there (or a part of the path is no folder).
inline bool MissingErrno(int nErrno)
{
    return nErrno == ENOENT || nErrno == ENOTDIR;
}
