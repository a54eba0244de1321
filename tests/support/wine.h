#pragma once
// Whether a Windows test runs under Wine, for the few cases where Wine's sockets
// knowingly differ from Windows' (see the test that asks). False on Linux.
#ifdef _WIN32
#include <windows.h>
#endif

inline bool RunningUnderWine()
{
#ifdef _WIN32
    HMODULE hNtdll = GetModuleHandleW(L"ntdll.dll");
    return hNtdll != nullptr && GetProcAddress(hNtdll, "wine_get_version") != nullptr;
#else
    return false;
#endif
}
