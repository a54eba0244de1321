// Locked appends on Windows: LockFileEx on the whole file, FlushFileBuffers
// before the lock is let go. Paths go to the wide calls.
#include <windows.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <system_error>

#include "platform/locked_append.h"
#include "platform/utf16.h"

namespace {

std::wstring Wide(const std::string& text)
{
    const std::u16string s = Utf8ToUtf16(text);
    return std::wstring(s.begin(), s.end());
}

std::string Narrow(const std::wstring& text)
{
    return Utf16ToUtf8(std::u16string_view(reinterpret_cast<const char16_t*>(text.data()), text.size()));
}

bool Fail(std::string* pError, const std::string& what, DWORD dwError)
{
    if (pError != nullptr)
        *pError = what + ": " + std::system_category().message(static_cast<int>(dwError)) + " (" +
                  std::to_string(dwError) + ")";
    return false;
}

bool IsSeparator(wchar_t c)
{
    return c == L'\\' || c == L'/';
}

class CHandle {
public:
    explicit CHandle(HANDLE h) : m_h(h) {}
    ~CHandle()
    {
        if (m_h != INVALID_HANDLE_VALUE)
            CloseHandle(m_h);
    }
    CHandle(const CHandle&) = delete;
    CHandle& operator=(const CHandle&) = delete;
    HANDLE Get() const { return m_h; }

private:
    HANDLE m_h;
};

// The path as compared: one kind of separator, none at the end, ASCII letters
// in lower case (Windows names ignore their case).
std::wstring Comparable(std::wstring path)
{
    for (wchar_t& c : path) {
        if (c == L'/')
            c = L'\\';
        else if (c >= L'A' && c <= L'Z')
            c = static_cast<wchar_t>(c - L'A' + L'a');
    }
    while (path.size() > 3 && IsSeparator(path.back()))
        path.pop_back();
    return path;
}

// True when folder is kept itself or one of the folders above it.
bool HoldsKept(const std::wstring& folder, const std::wstring& kept)
{
    const std::wstring f = Comparable(folder);
    return !kept.empty() && (f == kept || (kept.size() > f.size() && kept.compare(0, f.size(), f) == 0 &&
                                           (IsSeparator(f.back()) || IsSeparator(kept[f.size()]))));
}

// Creates each missing folder above the file, never keptFolder or one above it;
// the parts that cannot be created (a drive, a share) are there already or the
// last check says so.
bool MakeParentFolders(const std::wstring& path, const std::string& keptFolder, std::string* pError)
{
    size_t nEnd = path.size();
    while (nEnd > 0 && !IsSeparator(path[nEnd - 1]))
        --nEnd;
    if (nEnd <= 1)
        return true;
    const std::wstring kept = keptFolder.empty() ? std::wstring() : Comparable(Wide(keptFolder));
    const std::wstring folder = path.substr(0, nEnd - 1);
    for (size_t i = 1; i <= folder.size(); ++i) {
        if (i != folder.size() && !IsSeparator(folder[i]))
            continue;
        const std::wstring part = folder.substr(0, i);
        if (HoldsKept(part, kept) && GetFileAttributesW(part.c_str()) == INVALID_FILE_ATTRIBUTES) {
            if (pError != nullptr)
                *pError = "the home folder " + keptFolder + " does not exist (it is not created)";
            return false;
        }
        CreateDirectoryW(part.c_str(), nullptr);
    }
    const DWORD dwAttr = GetFileAttributesW(folder.c_str());
    if (dwAttr == INVALID_FILE_ATTRIBUTES)
        return Fail(pError, "cannot create the folder " + Narrow(folder), GetLastError());
    if ((dwAttr & FILE_ATTRIBUTE_DIRECTORY) == 0)
        return Fail(pError, "cannot create the folder " + Narrow(folder), ERROR_DIRECTORY);
    return true;
}

bool WriteAll(HANDLE h, const std::string& bytes)
{
    size_t nDone = 0;
    while (nDone < bytes.size()) {
        const DWORD dwChunk = static_cast<DWORD>(std::min<size_t>(bytes.size() - nDone, 1u << 20));
        DWORD dwWritten = 0;
        if (!WriteFile(h, bytes.data() + nDone, dwChunk, &dwWritten, nullptr))
            return false;
        if (dwWritten == 0) {
            SetLastError(ERROR_WRITE_FAULT);
            return false;
        }
        nDone += dwWritten;
    }
    return true;
}

} // namespace

bool AppendLockedUtf8(const std::string& path, std::string_view bytes, std::string* pError, int nLockWaitMs,
                      const std::string& keptFolder)
{
    const std::wstring wide = Wide(path);
    if (!MakeParentFolders(wide, keptFolder, pError))
        return false;
    CHandle file(CreateFileW(wide.c_str(), GENERIC_READ | GENERIC_WRITE,
                             FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_ALWAYS,
                             FILE_ATTRIBUTE_NORMAL, nullptr));
    if (file.Get() == INVALID_HANDLE_VALUE)
        return Fail(pError, "cannot open", GetLastError());
    if (GetFileType(file.Get()) != FILE_TYPE_DISK)
        return Fail(pError, "cannot open", ERROR_INVALID_FUNCTION);

    const auto giveUpAt = std::chrono::steady_clock::now() + std::chrono::milliseconds(nLockWaitMs);
    for (;;) {
        OVERLAPPED whole{};
        if (LockFileEx(file.Get(), LOCKFILE_EXCLUSIVE_LOCK | LOCKFILE_FAIL_IMMEDIATELY, 0, MAXDWORD, MAXDWORD, &whole))
            break;
        const DWORD dwError = GetLastError();
        if (dwError != ERROR_LOCK_VIOLATION && dwError != ERROR_IO_PENDING)
            return Fail(pError, "cannot lock", dwError);
        if (std::chrono::steady_clock::now() >= giveUpAt) {
            if (pError != nullptr)
                *pError = "cannot lock: another program has held the file for " +
                          std::to_string(nLockWaitMs) + " ms";
            return false;
        }
        Sleep(APPEND_LOCK_RETRY_MS);
    }
    struct UNLOCK {
        HANDLE h;
        ~UNLOCK()
        {
            OVERLAPPED o{};
            UnlockFileEx(h, 0, MAXDWORD, MAXDWORD, &o);
        }
    } unlock{file.Get()};

    LARGE_INTEGER size{};
    if (!GetFileSizeEx(file.Get(), &size))
        return Fail(pError, "cannot read", GetLastError());
    std::string out;
    if (size.QuadPart > 0) {
        LARGE_INTEGER last{};
        last.QuadPart = size.QuadPart - 1;
        char cLast = '\n';
        DWORD dwRead = 0;
        if (!SetFilePointerEx(file.Get(), last, nullptr, FILE_BEGIN) ||
            !ReadFile(file.Get(), &cLast, 1, &dwRead, nullptr) || dwRead != 1)
            return Fail(pError, "cannot read", GetLastError());
        if (cLast != '\n')
            out += '\n';
    }
    out.append(bytes.data(), bytes.size());
    // Every writer holds the lock, so the end found here is still the end.
    if (!SetFilePointerEx(file.Get(), size, nullptr, FILE_BEGIN) || !WriteAll(file.Get(), out) ||
        !FlushFileBuffers(file.Get())) {
        const DWORD dwError = GetLastError();
        // A half-written line would spoil the next one: take it back.
        if (SetFilePointerEx(file.Get(), size, nullptr, FILE_BEGIN) && SetEndOfFile(file.Get()))
            FlushFileBuffers(file.Get());
        return Fail(pError, "cannot write", dwError);
    }
    return true;
}

std::string FullPathUtf8(const std::string& path)
{
    const std::wstring wide = Wide(path);
    const DWORD dwNeeded = GetFullPathNameW(wide.c_str(), 0, nullptr, nullptr);
    if (dwNeeded == 0)
        return path;
    std::wstring full(dwNeeded, L'\0');
    const DWORD dwLen = GetFullPathNameW(wide.c_str(), dwNeeded, full.data(), nullptr);
    if (dwLen == 0 || dwLen >= dwNeeded)
        return path;
    full.resize(dwLen);
    return Narrow(full);
}
