/*
 * Locks the whole file through LockFileEx, waiting for any other holder, and unlocks the same
 * range before closing the handle.
 */
#include "foreign_lock.h"

#include <windows.h>

CForeignLock::CForeignLock(const std::filesystem::path& path)
{
    // All sharing modes are allowed, so other programs can still open the file and only the range
    // lock holds them back.
    const HANDLE h = CreateFileW(path.wstring().c_str(), GENERIC_READ | GENERIC_WRITE,
                                 FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_ALWAYS,
                                 FILE_ATTRIBUTE_NORMAL, nullptr);
    if (h == INVALID_HANDLE_VALUE)
        return;
    m_handle = reinterpret_cast<intptr_t>(h);
    OVERLAPPED o{};
    m_bHeld = LockFileEx(h, LOCKFILE_EXCLUSIVE_LOCK, 0, MAXDWORD, MAXDWORD, &o) != 0;
}

void CForeignLock::Release()
{
    if (m_handle == -1)
        return;
    const HANDLE h = reinterpret_cast<HANDLE>(m_handle);
    if (m_bHeld) {
        OVERLAPPED o{};
        UnlockFileEx(h, 0, MAXDWORD, MAXDWORD, &o);
    }
    CloseHandle(h);
    m_handle = -1;
    m_bHeld = false;
}
