#pragma once
// What text_file.cpp and the platform's file (text_file_posix.cpp,
// text_file_windows.cpp) share; included by these files only.
#include <string>

#include "platform/file_io.h"
#include "platform/text_file.h"

// Opens the file at path (UTF-8) for reading when it is a regular file, never
// waiting for anything else (a FIFO without a writer, a terminal): TEXT_FILE_OK
// with *pFile open, else the error filled in.
int OpenTextFile(const std::string& path, FILE_PTR* pFile, TEXT_FILE_ERROR* pError);

// Fills in an error about the whole file; returns nResult.
int FailTextFile(TEXT_FILE_ERROR* pError, int nResult, std::string text);
// "cannot read: " and what errno says.
std::string CannotReadText(int nErrno);
