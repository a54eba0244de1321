#pragma once
// What locked_append.cpp takes from the platform's file
// (locked_append_posix.cpp, locked_append_windows.cpp); included by these
// files only.
#include <cstdint>
#include <string>
#include <string_view>

#include "platform/locked_append.h"

// Makes each missing folder above the file at path, but never keptFolder nor
// one above it (see AppendLockedUtf8). False with the reason in pError.
bool MakeParentFolders(const std::string& path, const std::string& keptFolder, std::string* pError);

enum APPEND_LOCK : int {
    APPEND_LOCK_TAKEN,
    APPEND_LOCK_BUSY,      // someone else holds it
    APPEND_LOCK_FAILED,    // the reason is in pError
};

// A file opened to append to; closed, and its lock let go, when it goes. Each
// call that fails puts the reason in pError (when not null).
class CAppendFile {
public:
    CAppendFile() = default;
    ~CAppendFile();
    CAppendFile(const CAppendFile&) = delete;
    CAppendFile& operator=(const CAppendFile&) = delete;

    // Opens the file at path (UTF-8), creating it readable by the user only:
    // a regular file only, and never waiting (a FIFO in its place fails at once).
    bool Open(const std::string& path, std::string* pError);
    // The whole file's exclusive lock, without waiting for it.
    int TryLock(std::string* pError);
    bool Size(uint64_t* pqwSize, std::string* pError);
    bool ReadByte(uint64_t qwAt, char* pc, std::string* pError);
    // Writes every byte at the file's end, qwEnd, and has them on disk.
    bool WriteAtEnd(uint64_t qwEnd, std::string_view bytes, std::string* pError);
    // Cuts the file back to qwSize bytes, on disk.
    void CutBack(uint64_t qwSize);

private:
    intptr_t m_handle = -1;    // a descriptor on POSIX, a file handle on Windows
    bool m_bLocked = false;
};
