#pragma once
// A loopback segment of simulated units for one test: a reserved 127.A.B.0/24
// block, the PC at .2, units from .11 on.
#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <string>

#include <memory>

#include "discovery/device_table.h"
#include "discovery/segment.h"
#include "net/text.h"
#include "sim/address_pool.h"
#include "sim/simulator.h"

class SimSegmentTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(m_block.Reserve());
        m_strLocal = m_block.Address(2);
    }

    void TearDown() override { m_sim.Stop(); }

    std::string Addr(int nHost) const { return m_block.Address(nHost); }

    // The segment a search from the PC's address reaches the simulator on.
    SEGMENT Segment() const { return SEGMENT{m_strLocal, m_endpoints}; }

    // A unit at .nHost with a MAC of its own; the rest is the simulator's default.
    SIM_UNIT MakeUnit(int nHost, char chType)
    {
        SIM_UNIT u;
        u.strAddr = Addr(nHost);
        u.chType = chType;
        u.abMac[4] = static_cast<uint8_t>(nHost >> 8);
        u.abMac[5] = static_cast<uint8_t>(nHost);
        return u;
    }

    void StartSim(const SIM_CONFIG& config = SIM_CONFIG{})
    {
        ASSERT_EQ(m_sim.Start(config), 0);
        m_endpoints = m_sim.Endpoints();
    }

    // Index of the entry of the table (0..nCount-1) with this address, or -1.
    int FindEntry(int nCount, const std::string& addr) const
    {
        for (int i = 0; i < nCount; ++i) {
            if (addr == m_devices[i].szAddr)
                return i;
        }
        return -1;
    }

    CAddressBlock m_block;
    std::string m_strLocal;
    CSimulator m_sim;
    UNIT_ENDPOINTS m_endpoints;
    // The test's device table, all zero at the start.
    std::unique_ptr<DEVICE_INFO[]> m_pTable = std::make_unique<DEVICE_INFO[]>(MAX_DEVICES);
    DEVICE_INFO* const m_devices = m_pTable.get();
};

inline int64_t MsSince(std::chrono::steady_clock::time_point t0)
{
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t0).count();
}

// The command lines exactly as they must appear on the wire, zero byte included.
inline const std::string VER_WIRE("VER\n\0", 5);
inline const std::string DUMP_WIRE("DUMP\n\0", 6);
inline const std::string RSSI_WIRE("RSSI\n\0", 6);
