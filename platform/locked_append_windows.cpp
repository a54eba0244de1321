// Locked appends on Windows: LockFileEx on the whole file, FlushFileBuffers
// before the lock is let go. Paths go to the wide calls.
#include <windows.h>

#include <algorithm>
#include <string>
#include <system_error>

#include "platform/locked_append.h"
#include "platform/locked_append_platform.h"
#include "platform/utf16_windows.h"

namespace {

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
    // Stops at three characters so that a drive's root, "c:\", keeps the separator that makes it
    // the root.
    while (path.size() > 3 && IsSeparator(path.back()))
        path.pop_back();
    return path;
}

// True when folder is kept itself or one of the folders above it.
bool HoldsKept(const std::wstring& folder, const std::wstring& kept)
{
    // Only folder is converted here: kept must have been through Comparable already. folder must
    // not be empty, since its last character is read below.
    const std::wstring f = Comparable(folder);
    return !kept.empty() && (f == kept || (kept.size() > f.size() && kept.compare(0, f.size(), f) == 0 &&
                                           (IsSeparator(f.back()) || IsSeparator(kept[f.size()]))));
}

// Creates each missing folder above the file, never keptFolder or one above it;
// the parts that cannot be created (a drive, a share) are there already or the
// last check says so.
bool MakeParentFoldersWide(const std::wstring& path, const std::string& keptFolder, std::string* pError)
{
    size_t nEnd = path.size();
    // Stops just past the last separator: for "C:\a\log.txt" nEnd is 5 and the folder is "C:\a".
    // At 0 or 1 there is no folder to make.
    while (nEnd > 0 && !IsSeparator(path[nEnd - 1]))
        --nEnd;
    if (nEnd <= 1)
        return true;
    const std::wstring kept = keptFolder.empty() ? std::wstring() : Comparable(Utf8ToWide(keptFolder));
    const std::wstring folder = path.substr(0, nEnd - 1);
    // Cuts before each separator and at the end: "C:\a\b" gives "C:", "C:\a" and "C:\a\b".
    // Starting at 1 keeps every part non-empty, as HoldsKept needs.
    for (size_t i = 1; i <= folder.size(); ++i) {
        if (i != folder.size() && !IsSeparator(folder[i]))
            continue;
        const std::wstring part = folder.substr(0, i);
        // Must come before CreateDirectoryW, which would make the missing folder.
        if (HoldsKept(part, kept) && GetFileAttributesW(part.c_str()) == INVALID_FILE_ATTRIBUTES) {
            if (pError != nullptr)
                *pError = "the home folder " + keptFolder + " does not exist (it is not created)";
            return false;
        }
        // The result is not looked at, because the call also fails for a folder that is already
        // there.
        CreateDirectoryW(part.c_str(), nullptr);
    }
    const DWORD dwAttr = GetFileAttributesW(folder.c_str());
    if (dwAttr == INVALID_FILE_ATTRIBUTES)
        return Fail(pError, "cannot create the folder " + WideToUtf8(folder), GetLastError());
    if ((dwAttr & FILE_ATTRIBUTE_DIRECTORY) == 0)
        return Fail(pError, "cannot create the folder " + WideToUtf8(folder), ERROR_DIRECTORY);
    return true;
}

bool WriteAll(HANDLE h, std::string_view bytes)
{
    size_t nDone = 0;
    while (nDone < bytes.size()) {
        // Pieces of at most 1 MiB keep the length within a DWORD: 2.5 MiB goes out as 1, 1 and
        // 0.5. The explicit size_t also keeps a min macro of windows.h from taking the call.
        const DWORD dwChunk = static_cast<DWORD>(std::min<size_t>(bytes.size() - nDone, 1u << 20));
        DWORD dwWritten = 0;
        if (!WriteFile(h, bytes.data() + nDone, dwChunk, &dwWritten, nullptr))
            return false;
        if (dwWritten == 0) {
            // The callers report GetLastError, which a successful write of nothing would not have
            // set.
            SetLastError(ERROR_WRITE_FAULT);
            return false;
        }
        nDone += dwWritten;
    }
    return true;
}

} // namespace

bool MakeParentFolders(const std::string& path, const std::string& keptFolder, std::string* pError)
{
    return MakeParentFoldersWide(Utf8ToWide(path), keptFolder, pError);
}

CAppendFile::~CAppendFile()
{
    // The initial -1 is INVALID_HANDLE_VALUE, so an object that never opened a file closes
    // nothing.
    const HANDLE h = reinterpret_cast<HANDLE>(m_handle);
    if (m_bLocked) {
        // Let go at once: a closed handle's locks go only when the system gets to them.
        OVERLAPPED o{};
        // Start and length must be the ones TryLock used, since Windows unlocks a range only as it
        // was locked.
        UnlockFileEx(h, 0, MAXDWORD, MAXDWORD, &o);
    }
    if (h != INVALID_HANDLE_VALUE)
        CloseHandle(h);
}

bool CAppendFile::Open(const std::string& path, std::string* pError)
{
    // Others may have the file open for writing meanwhile: without that sharing, a second appender
    // would fail here instead of finding the lock busy. OPEN_ALWAYS keeps what an existing file
    // holds.
    const HANDLE h = CreateFileW(Utf8ToWide(path).c_str(), GENERIC_READ | GENERIC_WRITE,
                                 FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_ALWAYS,
                                 FILE_ATTRIBUTE_NORMAL, nullptr);
    if (h == INVALID_HANDLE_VALUE)
        return Fail(pError, "cannot open", GetLastError());
    // Kept before the type check, so that the destructor closes the handle if it is refused.
    m_handle = reinterpret_cast<intptr_t>(h);
    if (GetFileType(h) != FILE_TYPE_DISK)
        return Fail(pError, "cannot open", ERROR_INVALID_FUNCTION);
    return true;
}

int CAppendFile::TryLock(std::string* pError)
{
    OVERLAPPED whole{};
    // Locks from offset 0 over the longest possible length. A range may reach past the file's end,
    // so bytes still to be appended are covered too. The lock belongs to the handle, so threads
    // with a handle each exclude one another.
    if (LockFileEx(reinterpret_cast<HANDLE>(m_handle), LOCKFILE_EXCLUSIVE_LOCK | LOCKFILE_FAIL_IMMEDIATELY, 0,
                   MAXDWORD, MAXDWORD, &whole)) {
        m_bLocked = true;
        return APPEND_LOCK_TAKEN;
    }
    const DWORD dwError = GetLastError();
    if (dwError == ERROR_LOCK_VIOLATION || dwError == ERROR_IO_PENDING)
        return APPEND_LOCK_BUSY;
    Fail(pError, "cannot lock", dwError);
    return APPEND_LOCK_FAILED;
}

bool CAppendFile::Size(uint64_t* pqwSize, std::string* pError)
{
    LARGE_INTEGER size{};
    if (!GetFileSizeEx(reinterpret_cast<HANDLE>(m_handle), &size))
        return Fail(pError, "cannot read", GetLastError());
    *pqwSize = static_cast<uint64_t>(size.QuadPart);
    return true;
}

bool CAppendFile::ReadByte(uint64_t qwAt, char* pc, std::string* pError)
{
    const HANDLE h = reinterpret_cast<HANDLE>(m_handle);
    LARGE_INTEGER at{};
    at.QuadPart = static_cast<LONGLONG>(qwAt);
    DWORD dwRead = 0;
    // This moves the file position, which does no harm as WriteAtEnd and CutBack each set their
    // own.
    if (!SetFilePointerEx(h, at, nullptr, FILE_BEGIN) || !ReadFile(h, pc, 1, &dwRead, nullptr) || dwRead != 1)
        return Fail(pError, "cannot read", GetLastError());
    return true;
}

bool CAppendFile::WriteAtEnd(uint64_t qwEnd, std::string_view bytes, std::string* pError)
{
    const HANDLE h = reinterpret_cast<HANDLE>(m_handle);
    LARGE_INTEGER end{};
    end.QuadPart = static_cast<LONGLONG>(qwEnd);
    // The handle has no append mode, so qwEnd must be the size read under the lock; an older size
    // would overwrite another's bytes. The chain stops at the first step that fails.
    if (!SetFilePointerEx(h, end, nullptr, FILE_BEGIN) || !WriteAll(h, bytes) || !FlushFileBuffers(h))
        return Fail(pError, "cannot write", GetLastError());
    return true;
}

void CAppendFile::CutBack(uint64_t qwSize)
{
    const HANDLE h = reinterpret_cast<HANDLE>(m_handle);
    LARGE_INTEGER size{};
    size.QuadPart = static_cast<LONGLONG>(qwSize);
    // SetEndOfFile cuts at the file position, so that is moved first.
    if (SetFilePointerEx(h, size, nullptr, FILE_BEGIN) && SetEndOfFile(h))
        FlushFileBuffers(h);
}

std::string FullPathUtf8(const std::string& path)
{
    const std::wstring wide = Utf8ToWide(path);
    // Asked with no buffer, the call returns the length with the closing null; the second call
    // returns it without: 5, then 4 for "C:\a".
    const DWORD dwNeeded = GetFullPathNameW(wide.c_str(), 0, nullptr, nullptr);
    if (dwNeeded == 0)
        return path;
    std::wstring full(dwNeeded, L'\0');
    const DWORD dwLen = GetFullPathNameW(wide.c_str(), dwNeeded, full.data(), nullptr);
    // The current folder may have changed to a longer one between the calls; the result then does
    // not fit, and the path is returned as given.
    if (dwLen == 0 || dwLen >= dwNeeded)
        return path;
    full.resize(dwLen);
    return WideToUtf8(full);
}
