// Temporary files on Windows: wide paths, CREATE_NEW, a lock file that is held
// open without sharing, and a console handler that removes what it is told to.
#include <windows.h>

#include <random>

#include "platform/temp_files.h"
#include "platform/temp_files_platform.h"
#include "platform/utf16_windows.h"

namespace {

// Filled by RemoveOnStop() and read by the console handler, which is passed only the event type.
STOP_PATHS<wchar_t> g_stop;

// Linux names its temporary folders with mkdtemp; Windows has no such call.
std::string RandomSuffix()
{
    static const char kChars[] = "abcdefghijklmnopqrstuvwxyz0123456789";
    std::random_device rd;
    std::string s;
    // sizeof counts the closing NUL, so one less leaves the 36 characters, indices 0 to 35.
    for (int i = 0; i < 6; ++i)
        s += kChars[rd() % (sizeof(kChars) - 1)];
    return s;
}

// The system calls this on a thread of its own, for each kind of console event alike: Ctrl+C,
// Ctrl+Break or the window being closed.
BOOL WINAPI OnStopRequest(DWORD)
{
    for (int i = 0; i < g_stop.nFiles; ++i)
        DeleteFileW(g_stop.aszFiles[i]);
    if (g_stop.szFolder[0] != L'\0')
        RemoveDirectoryW(g_stop.szFolder);
    return FALSE;   // the next handler (in the end the system's) ends the program
}

} // namespace

std::string TempFolderBase()
{
    wchar_t sz[MAX_PATH + 1];
    const DWORD n = GetTempPathW(MAX_PATH + 1, sz);
    // When the buffer is too small the call returns the size it needs, and sz then holds no path.
    if (n == 0 || n > MAX_PATH)
        return std::string();
    std::wstring_view s(sz, n);
    // GetTempPathW ends its path with a backslash, while MakeTempFolder() adds its own.
    while (!s.empty() && (s.back() == L'\\' || s.back() == L'/'))
        s.remove_suffix(1);
    return WideToUtf8(s);
}

std::string MakeTempFolder(const std::string& prefix)
{
    const std::string base = TempFolderBase();
    if (base.empty())
        return std::string();
    for (int nTry = 0; nTry < 100; ++nTry) {
        const std::string path = base + "\\" + prefix + RandomSuffix();
        if (CreateDirectoryW(Utf8ToWide(path).c_str(), nullptr))
            return path;
        // Only a name already taken is worth another random suffix; other errors would just
        // repeat.
        if (GetLastError() != ERROR_ALREADY_EXISTS)
            break;
    }
    return std::string();
}

bool WriteNewFile(const std::string& path, const std::vector<uint8_t>& data)
{
    HANDLE h = CreateFileW(Utf8ToWide(path).c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW, FILE_ATTRIBUTE_NORMAL,
                           nullptr);
    if (h == INVALID_HANDLE_VALUE)
        return false;
    size_t nDone = 0;
    bool bOk = true;
    while (bOk && nDone < data.size()) {
        DWORD dwWritten = 0;
        // At most 1 MiB a call, which keeps the count within a DWORD: 2.5 MiB goes out as 1, 1 and
        // 0.5.
        const size_t nChunk = data.size() - nDone > 1u << 20 ? 1u << 20 : data.size() - nDone;
        // A call that succeeds but writes nothing counts as a failure, or the loop would not end.
        bOk = WriteFile(h, data.data() + nDone, static_cast<DWORD>(nChunk), &dwWritten, nullptr) && dwWritten > 0;
        nDone += dwWritten;
    }
    // CloseHandle stands first so that it runs even when a write has failed.
    return CloseHandle(h) && bOk;
}

void MakeFolderQuietly(const std::string& path)
{
    CreateDirectoryW(Utf8ToWide(path).c_str(), nullptr);
}

void RemoveFileQuietly(const std::string& path)
{
    DeleteFileW(Utf8ToWide(path).c_str());
}

void RemoveFolderQuietly(const std::string& path)
{
    RemoveDirectoryW(Utf8ToWide(path).c_str());
}

void RemoveOnStop(const std::vector<std::string>& files, const std::string& folder)
{
    KeepStopPaths(&g_stop, files, folder, [](const std::string& path) { return Utf8ToWide(path); });
    SetConsoleCtrlHandler(OnStopRequest, TRUE);
}

void ForgetRemovalOnStop()
{
    // The reverse of the order in RemoveOnStop(): the handler goes before its paths are cleared.
    SetConsoleCtrlHandler(OnStopRequest, FALSE);
    ForgetStopPaths(&g_stop);
}

void CLockFile::Release()
{
    // INVALID is -1, the same value as INVALID_HANDLE_VALUE.
    if (m_handle != INVALID)
        CloseHandle(reinterpret_cast<HANDLE>(m_handle));
    m_handle = INVALID;
}

bool CLockFile::TryLock(const std::string& path)
{
    Release();
    // No sharing: a second opener fails while this handle is open.
    HANDLE h = CreateFileW(Utf8ToWide(path).c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_ALWAYS,
                           FILE_ATTRIBUTE_NORMAL, nullptr);
    if (h == INVALID_HANDLE_VALUE)
        return false;
    m_handle = reinterpret_cast<intptr_t>(h);
    return true;
}
