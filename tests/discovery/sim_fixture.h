#pragma once
// A loopback segment of simulated units for one test: a reserved 127.A.B.0/24
// block, the PC at .2, units from .11 on.
#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <string>

#include "discovery/device_table.h"
#include "net/adapters.h"
#include "net/text.h"
#include "sim/address_pool.h"
#include "sim/simulator.h"

class SimSegmentTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(m_block.Reserve());
        m_strLocal = m_block.Address(2);
        CopyTextCut(g_szLocalAddr, sizeof(g_szLocalAddr), m_strLocal);
        std::memset(g_Devices, 0, sizeof(g_Devices));
    }

    void TearDown() override { m_sim.Stop(); }

    std::string Addr(int nHost) const { return m_block.Address(nHost); }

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
    static int FindEntry(int nCount, const std::string& addr)
    {
        for (int i = 0; i < nCount; ++i) {
            if (addr == g_Devices[i].szAddr)
                return i;
        }
        return -1;
    }

    CAddressBlock m_block;
    std::string m_strLocal;
    CSimulator m_sim;
    UNIT_ENDPOINTS m_endpoints;
};

inline int64_t MsSince(std::chrono::steady_clock::time_point t0)
{
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t0).count();
}

// The command lines exactly as they must appear on the wire, zero byte included.
inline const std::string VER_WIRE("VER\n\0", 5);
inline const std::string DUMP_WIRE("DUMP\n\0", 6);
inline const std::string RSSI_WIRE("RSSI\n\0", 6);
