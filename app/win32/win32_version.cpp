/*
 * Finds the program file, loads its version resource into a buffer and picks the four version
 * numbers out of the fixed part. Each step returns false on failure, and the caller's array is
 * written only after the last check, so a default put there beforehand survives.
 */
#include "app/win32/win32_version.h"

#include <windows.h>

#include <vector>

bool ReadFileVersion(const std::wstring& path, uint16_t awVersion[4])
{
    std::wstring file = path;
    if (file.empty()) {
        std::vector<wchar_t> buf(MAX_PATH);
        for (;;) {
            const DWORD n = GetModuleFileNameW(nullptr, buf.data(), static_cast<DWORD>(buf.size()));
            if (n == 0)
                return false;
            // A full buffer means a truncated path, so the size doubles until the count is
            // smaller.
            if (n < buf.size()) {
                file.assign(buf.data(), n);
                break;
            }
            buf.resize(buf.size() * 2);
        }
    }
    DWORD dwHandle = 0;
    const DWORD dwSize = GetFileVersionInfoSizeW(file.c_str(), &dwHandle);
    if (dwSize == 0)
        return false;
    std::vector<unsigned char> info(static_cast<size_t>(dwSize) + 1);
    if (!GetFileVersionInfoW(file.c_str(), 0, dwSize, info.data()))
        return false;
    void* pTranslation = nullptr;
    UINT cbTranslation = 0;
    // The numbers are only taken from a resource that has a translation table.
    if (!VerQueryValueW(info.data(), L"\\VarFileInfo\\Translation", &pTranslation, &cbTranslation) ||
        cbTranslation == 0)
        return false;
    void* pFixed = nullptr;
    UINT cbFixed = 0;
    if (!VerQueryValueW(info.data(), L"\\", &pFixed, &cbFixed) || cbFixed < sizeof(VS_FIXEDFILEINFO))
        return false;
    // pInfo points into info, which must outlive it.
    const auto* pInfo = static_cast<const VS_FIXEDFILEINFO*>(pFixed);
    // Each 32-bit half holds two numbers, the high word first: 0x00020005 in dwFileVersionMS gives
    // 2 and 5.
    awVersion[0] = HIWORD(pInfo->dwFileVersionMS);
    awVersion[1] = LOWORD(pInfo->dwFileVersionMS);
    awVersion[2] = HIWORD(pInfo->dwFileVersionLS);
    awVersion[3] = LOWORD(pInfo->dwFileVersionLS);
    return true;
}
