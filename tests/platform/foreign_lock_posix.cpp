/*
 * Takes an exclusive flock, waiting until the file is free; Release resets the descriptor to -1,
 * so calling it again does nothing.
 */
#include "foreign_lock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

CForeignLock::CForeignLock(const std::filesystem::path& path)
{
    const int fd = open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    m_handle = fd;
    m_bHeld = fd >= 0 && flock(fd, LOCK_EX) == 0;
}

void CForeignLock::Release()
{
    if (m_handle >= 0)
        close(static_cast<int>(m_handle));   // lets go of the lock too
    m_handle = -1;
    m_bHeld = false;
}
