/*
 * Claims a block by trying lock files in one shared temporary folder, then builds host addresses
 * from the pair of numbers it won. Reserve has to succeed before Address is of use, since both
 * numbers are 0 until then. An object that already holds a block keeps it when Reserve is called
 * again.
 */
#include "sim/address_pool.h"

#include <cstdio>
#include <random>
#include <utility>


namespace {
constexpr const char* LOCK_FOLDER = "quivo-sim-blocks";
constexpr int BLOCKS = 200 * 250;
}

CAddressBlock::CAddressBlock() = default;
CAddressBlock::~CAddressBlock() = default;
CAddressBlock::CAddressBlock(CAddressBlock&& other) noexcept = default;
CAddressBlock& CAddressBlock::operator=(CAddressBlock&& other) noexcept = default;

bool CAddressBlock::Reserve()
{
    if (m_lock.Held())
        return true;
    const std::string folder = TempFolderBase() + "/" + LOCK_FOLDER;
    MakeFolderQuietly(folder);
    // Start at a random place, so that parallel tests rarely even contend for the
    // same lock. 127.0.x.x is left to the machine.
    const int nStart = static_cast<int>(std::random_device{}() % BLOCKS);
    for (int k = 0; k < BLOCKS; ++k) {
        // Wraps round, so each of the 50000 blocks is tried once: n = 1234 gives 5 and 234, n =
        // 49999 gives 200 and 249.
        const int n = (nStart + k) % BLOCKS;
        const int a = 1 + n / 250;
        const int b = n % 250;
        if (m_lock.TryLock(folder + "/" + std::to_string(a) + "." + std::to_string(b))) {
            m_nA = a;
            m_nB = b;
            return true;
        }
    }
    return false;
}

std::string CAddressBlock::Address(int nHost) const
{
    char sz[32];
    std::snprintf(sz, sizeof(sz), "127.%d.%d.%d", m_nA, m_nB, nHost);
    return sz;
}
