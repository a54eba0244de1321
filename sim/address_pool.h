#pragma once
// Loopback address blocks for simulated units. A block 127.A.B.0/24 is held by
// one process at a time (a lock file in the temporary folder), so tests that run side by
// side never share a unit address; the lock goes when the process ends.
#include <memory>
#include <string>

#include "platform/temp_files.h"

class CAddressBlock {
public:
    CAddressBlock();
    ~CAddressBlock();
    CAddressBlock(CAddressBlock&& other) noexcept;
    CAddressBlock& operator=(CAddressBlock&& other) noexcept;
    CAddressBlock(const CAddressBlock&) = delete;
    CAddressBlock& operator=(const CAddressBlock&) = delete;

    // Reserves a free block; false when none could be had.
    bool Reserve();
    bool Valid() const { return m_lock.Held(); }
    // "127.A.B.<nHost>", nHost 1..254.
    std::string Address(int nHost) const;

private:
    CLockFile m_lock;
    int m_nA = 0;
    int m_nB = 0;
};
