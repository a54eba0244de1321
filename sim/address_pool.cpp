#include "sim/address_pool.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <utility>

namespace {
constexpr const char* LOCK_DIR = "/tmp/quivo-sim-blocks";
}

CAddressBlock::CAddressBlock() = default;

CAddressBlock::~CAddressBlock()
{
    if (m_fdLock >= 0)
        close(m_fdLock);   // releases the lock
}

CAddressBlock::CAddressBlock(CAddressBlock&& other) noexcept
    : m_fdLock(std::exchange(other.m_fdLock, -1)), m_nA(other.m_nA), m_nB(other.m_nB)
{
}

CAddressBlock& CAddressBlock::operator=(CAddressBlock&& other) noexcept
{
    if (this != &other) {
        if (m_fdLock >= 0)
            close(m_fdLock);
        m_fdLock = std::exchange(other.m_fdLock, -1);
        m_nA = other.m_nA;
        m_nB = other.m_nB;
    }
    return *this;
}

bool CAddressBlock::Reserve()
{
    if (m_fdLock >= 0)
        return true;
    mkdir(LOCK_DIR, 0777);
    // Start at a place that depends on the process, so that parallel tests rarely
    // even contend for the same lock. 127.0.x.x is left to the machine.
    const int nStart = static_cast<int>(getpid()) % (200 * 250);
    for (int k = 0; k < 200 * 250; ++k) {
        int n = (nStart + k) % (200 * 250);
        int a = 1 + n / 250;
        int b = n % 250;
        char path[96];
        std::snprintf(path, sizeof(path), "%s/%d.%d", LOCK_DIR, a, b);
        int fd = open(path, O_RDWR | O_CREAT | O_CLOEXEC, 0666);
        if (fd < 0)
            continue;
        if (flock(fd, LOCK_EX | LOCK_NB) == 0) {
            m_fdLock = fd;
            m_nA = a;
            m_nB = b;
            return true;
        }
        close(fd);
    }
    return false;
}

std::string CAddressBlock::Address(int nHost) const
{
    char sz[32];
    std::snprintf(sz, sizeof(sz), "127.%d.%d.%d", m_nA, m_nB, nHost);
    return sz;
}
