#pragma once
// A small file that holds a secret of the user's (a password): read from its
// start, only when it is a regular file, and on Linux only when no other user
// may read it. The checks run on the opened file itself, so a swap between
// check and read cannot slip through.
#include <cstddef>
#include <string>

enum PRIVATE_FILE_RESULT : int {
    PRIVATE_FILE_OK = 0,
    PRIVATE_FILE_MISSING,       // no such file (or a part of the path is no folder)
    PRIVATE_FILE_CANNOT_READ,   // it is there but cannot be opened or read: *pnErrno tells why
    PRIVATE_FILE_NOT_REGULAR,   // a folder, a FIFO, a device
    PRIVATE_FILE_SHARED,        // its group or other users may read it (Linux)
};

// Reads up to nMaxBytes from the start of the file at path (UTF-8), stopping
// once a line end has been read. *pnErrno is set for PRIVATE_FILE_CANNOT_READ.
int ReadPrivateFileHead(const std::string& path, size_t nMaxBytes, std::string* pContent, int* pnErrno);
