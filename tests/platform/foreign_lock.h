#pragma once
// The whole file's exclusive lock held as another program would hold it
// (foreign_lock_posix.cpp, foreign_lock_windows.cpp).
#include <cstdint>
#include <filesystem>

class CForeignLock {
public:
    explicit CForeignLock(const std::filesystem::path& path);
    ~CForeignLock() { Release(); }
    CForeignLock(const CForeignLock&) = delete;
    CForeignLock& operator=(const CForeignLock&) = delete;
    bool Held() const { return m_bHeld; }
    void Release();

private:
    intptr_t m_handle = -1;    // a descriptor on POSIX, a file handle on Windows
    bool m_bHeld = false;
};
