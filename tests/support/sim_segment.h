#pragma once
// Simulated units on a loopback segment of the test's own: a reserved
// 127.A.B.0/24 block (sim/address_pool.h), so that tests running side by side
// never share a unit address, with the PC at the block's .2 and the units from
// .11 on. CSimSegment is the segment for any test; SimSegmentTest is the same
// as a GoogleTest fixture, with a device table for the searches.
#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "discovery/device_table.h"
#include "discovery/segment.h"
#include "net/adapters.h"
#include "sim/address_pool.h"
#include "sim/simulator.h"
#include "sim/unit_line.h"

constexpr int SEGMENT_PC_HOST = 2;
constexpr int SEGMENT_FIRST_UNIT_HOST = 11;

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

class CSimSegment {
public:
    // Reserves the block (once; later calls keep it). False when no block is free.
    bool Reserve()
    {
        if (!m_block.Reserve())
            return false;
        m_strLocal = m_block.Address(SEGMENT_PC_HOST);
        return true;
    }

    // The block's address .nHost.
    std::string Addr(int nHost) const { return m_block.Address(nHost); }
    // The PC's address.
    const std::string& LocalAddr() const { return m_strLocal; }
    // The address of the unit of line nIndex of Start: .11, .12, ...
    std::string UnitAddr(int nIndex) const { return Addr(SEGMENT_FIRST_UNIT_HOST + nIndex); }

    // A unit at .nHost with a MAC of its own; the rest is the simulator's default.
    SIM_UNIT MakeUnit(int nHost, char chType) const
    {
        SIM_UNIT u;
        u.strAddr = Addr(nHost);
        u.chType = chType;
        u.abMac[4] = static_cast<uint8_t>(nHost >> 8);
        u.abMac[5] = static_cast<uint8_t>(nHost);
        return u;
    }

    // Starts the units added so far. False (with a failed expectation) when they cannot start.
    bool StartSim(const SIM_CONFIG& config = SIM_CONFIG{})
    {
        const int rc = m_sim.Start(config);
        EXPECT_EQ(rc, 0);
        m_endpoints = m_sim.Endpoints();
        return rc == 0;
    }

    // Reserves the block and starts one unit per line of the simulator's words
    // ("type=D ver=105 model=34 ..."): the unit of line i at UnitAddr(i), with
    // the MAC 00-11-22-33-44-(20 + i), then changed by adjust. False (with a
    // failed expectation) when they cannot start.
    bool Start(const std::vector<std::string>& lines, const std::function<void(int nIndex, SIM_UNIT& unit)>& adjust = {},
               const SIM_CONFIG& config = SIM_CONFIG{})
    {
        EXPECT_TRUE(Reserve());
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
        return StartSim(config);
    }

    CSimulator& Sim() { return m_sim; }
    // Where a search reaches the units (once started).
    UNIT_ENDPOINTS Endpoints() const { return m_sim.Endpoints(); }
    // The segment a search from the PC's address reaches the units on.
    SEGMENT Segment() const { return SEGMENT{m_strLocal, m_endpoints}; }
    // Interface tables in which the PC's address is the one adapter.
    SYSTEM_TABLES Tables() const { return FixtureTables({{m_strLocal, "Loopback test"}}); }

protected:
    CAddressBlock m_block;
    std::string m_strLocal;
    CSimulator m_sim;
    UNIT_ENDPOINTS m_endpoints;             // of the simulator, once started
};

class SimSegmentTest : public ::testing::Test, public CSimSegment {
protected:
    void SetUp() override { ASSERT_TRUE(Reserve()); }
    void TearDown() override { m_sim.Stop(); }

    // Index of the entry of the table (0..nCount-1) with this address, or -1.
    int FindEntry(int nCount, const std::string& addr) const
    {
        for (int i = 0; i < nCount; ++i) {
            if (addr == m_devices[i].szAddr)
                return i;
        }
        return -1;
    }

    // The test's device table, all zero at the start.
    std::unique_ptr<DEVICE_INFO[]> m_pTable = std::make_unique<DEVICE_INFO[]>(MAX_DEVICES);
    DEVICE_INFO* const m_devices = m_pTable.get();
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

inline int64_t MsSince(std::chrono::steady_clock::time_point t0)
{
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t0).count();
}

// The command lines exactly as they must appear on the wire, zero byte included.
inline const std::string VER_WIRE("VER\n\0", 5);
inline const std::string DUMP_WIRE("DUMP\n\0", 6);
inline const std::string RSSI_WIRE("RSSI\n\0", 6);
