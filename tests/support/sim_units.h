#pragma once
// Simulated units for the window's tests: a reserved loopback block of this
// process, the PC at the block's .2, and the interface tables that list it.
#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "net/adapters.h"
#include "sim/address_pool.h"
#include "sim/simulator.h"
#include "sim/unit_line.h"

struct FIXTURE_ADAPTER {
    std::string strAddr;
    std::string strName;
};

// Interface tables with one usable interface per adapter, as the adapter scan reads them.
inline SYSTEM_TABLES FixtureTables(const std::vector<FIXTURE_ADAPTER>& adapters)
{
    SYSTEM_TABLES t;
    t.bIfTableOk = true;
    t.bAddrTableOk = true;
    t.bAdapterRecordsOk = true;
    uint32_t dwIndex = 40;   // indexes beyond the row count, as on real hosts
    for (const FIXTURE_ADAPTER& a : adapters) {
        ++dwIndex;
        t.ifRows.push_back({dwIndex, "test" + std::to_string(dwIndex), IF_OPER_STATUS_OPERATIONAL, 6, 1000000000ull});
        t.addrRows.push_back({inet_addr(a.strAddr.c_str()), inet_addr("255.0.0.0"), dwIndex});
        t.adapterRecords.push_back({dwIndex, a.strName});
    }
    return t;
}

class CSimUnitsBase {
public:
    // Each line is a unit line of the simulator ("type=D ver=105 model=34 ...");
    // unit i gets the block's address 11 + i. False (with a failed assertion) when they cannot start.
    bool Start(const std::vector<std::string>& lines, std::function<void(int nIndex, SIM_UNIT& unit)> adjust = {},
               const SIM_CONFIG& config = SIM_CONFIG{})
    {
        EXPECT_TRUE(m_block.Reserve());
        if (!m_block.Valid())
            return false;
        for (size_t i = 0; i < lines.size(); ++i) {
            SIM_UNIT u;
            std::string error;
            EXPECT_TRUE(ParseUnitLine(lines[i], &u, &error)) << error;
            u.strAddr = UnitAddr(static_cast<int>(i));
            u.abMac[5] = static_cast<uint8_t>(0x20 + i);
            if (adjust)
                adjust(static_cast<int>(i), u);
            m_sim.AddUnit(u);
        }
        int rc = m_sim.Start(config);
        EXPECT_EQ(rc, 0);
        return rc == 0;
    }
    std::string LocalAddr() const { return m_block.Address(2); }
    std::string UnitAddr(int nIndex) const { return m_block.Address(11 + nIndex); }
    CSimulator& Sim() { return m_sim; }
    UNIT_ENDPOINTS Endpoints() const { return m_sim.Endpoints(); }
    SYSTEM_TABLES Tables() const { return FixtureTables({{LocalAddr(), "Loopback test"}}); }

private:
    CAddressBlock m_block;
    CSimulator m_sim;
};

// The index of the device line of the unit at this address, or -1.
inline int LineOf(const std::vector<std::string>& lines, const std::string& addr)
{
    for (size_t i = 0; i < lines.size(); ++i) {
        if (lines[i].rfind(addr + " / ", 0) == 0)
            return static_cast<int>(i);
    }
    return -1;
}
