#pragma once
// What temp_files.cpp and the platform's file (temp_files_posix.cpp,
// temp_files_windows.cpp) share; included by these files only.
#include <cstddef>
#include <cstring>
#include <string>
#include <vector>

#include "platform/temp_files.h"

constexpr int MAX_STOP_PATHS = 16;
constexpr size_t STOP_PATH_SIZE = 1024;

// What a stop request removes, in fixed arrays of the system's path characters
// (char on POSIX, wchar_t on Windows), so that a signal or console handler can
// read them without allocating. Filled before the handler is set.
template <typename CHAR>
struct STOP_PATHS {
    CHAR aszFiles[MAX_STOP_PATHS][STOP_PATH_SIZE];
    CHAR szFolder[STOP_PATH_SIZE];
    volatile int nFiles;
};

// Copies a path in the system's form into a field; false when it does not fit.
template <typename CHAR, typename TEXT>
bool CopyStopPath(const TEXT& native, CHAR* pOut)
{
    if (native.size() >= STOP_PATH_SIZE)
        return false;
    std::memcpy(pOut, native.c_str(), (native.size() + 1) * sizeof(CHAR));
    return true;
}

// Keeps the files (up to MAX_STOP_PATHS; a path that does not fit ends the
// list) and the folder (left out when it does not fit), each made the system's
// form by toNative.
template <typename CHAR, typename TO_NATIVE>
void KeepStopPaths(STOP_PATHS<CHAR>* pStop, const std::vector<std::string>& files, const std::string& folder,
                   TO_NATIVE toNative)
{
    pStop->nFiles = 0;
    int n = 0;
    for (const std::string& path : files) {
        if (n == MAX_STOP_PATHS || !CopyStopPath(toNative(path), pStop->aszFiles[n]))
            break;
        ++n;
    }
    pStop->nFiles = n;
    if (!CopyStopPath(toNative(folder), pStop->szFolder))
        pStop->szFolder[0] = CHAR{0};
}

template <typename CHAR>
void ForgetStopPaths(STOP_PATHS<CHAR>* pStop)
{
    pStop->nFiles = 0;
    pStop->szFolder[0] = CHAR{0};
}
