#pragma once
// Files by UTF-8 path on every platform: on Windows the path goes to the wide
// (UTF-16) calls, so Japanese folder and file names work whatever the ANSI code
// page is.
#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>

struct FILE_CLOSER {
    void operator()(FILE* p) const { std::fclose(p); }
};
using FILE_PTR = std::unique_ptr<FILE, FILE_CLOSER>;

// fopen by UTF-8 path; pszMode as fopen's ("rb", "wb", ...). Null on failure, with errno set.
FILE_PTR OpenFileUtf8(const char* pszPath, const char* pszMode);

// Opens a file read-only so that no other program can open it until it is
// closed: without sharing on Windows. Linux has no such open; there the reader
// has to check what it read. Null on failure, with errno set.
FILE_PTR OpenFileUnsharedUtf8(const char* pszPath);

struct FILE_INFO {
    bool bExists = false;
    bool bRegular = false;        // a plain file (not a folder or a device)
    bool bDirectory = false;
    uint64_t qwSize = 0;          // bytes, for a plain file
};

// What the path names, without opening it. False (and bExists false) when it
// cannot be looked at; errno tells why.
bool GetFileInfoUtf8(const char* pszPath, FILE_INFO* pInfo);

// What the opened file is now (fstat): false when the system cannot tell.
bool GetOpenFileInfo(FILE* pFile, FILE_INFO* pInfo);

// The last part of a path: after the last '/' (and on Windows also '\' or a drive's ':').
std::string FileNameOfPath(const std::string& path);
