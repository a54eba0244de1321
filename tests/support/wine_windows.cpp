#include "support/wine.h"

#include <windows.h>

bool RunningUnderWine()
{
    // Wine's ntdll exports its version; Windows' has no such function.
    const HMODULE hNtdll = GetModuleHandleW(L"ntdll.dll");
    return hNtdll != nullptr && GetProcAddress(hNtdll, "wine_get_version") != nullptr;
}
