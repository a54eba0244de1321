// Searches whose command-port queries run side by side: the same result as one
// unit after another, each unit seeing exactly its own exchange, and a slow
// unit holding only its own query.
#include <algorithm>
#include <map>
#include <set>
#include <thread>
#include <vector>

#include "discovery/command_port.h"
#include "discovery/search_job.h"
#include "support/sim_segment.h"
#include "support/wait_until.h"

namespace {

// The unit sees each client's close a moment after the search is over.
constexpr int CLOSED_SEEN_MS = 30000;

class SearchPoolTest : public SimSegmentTest {
protected:
    std::vector<std::string> SearchLines(int nPool)
    {
        std::vector<std::string> lines;
        SEARCH_SINK sink;
        sink.addLine = [&lines](const std::string& line) { lines.push_back(line); };
        RunSearchJob(Segment(), m_devices, sink, SEARCH_OPTIONS{nPool});
        return lines;
    }

    // The unit's connections once it has seen each client close (it sees the
    // close a moment after the search is over).
    std::vector<SIM_COMMAND> ClosedLog(int nId)
    {
        WaitUntil(
            [&] {
                const std::vector<SIM_COMMAND> log = m_sim.CommandLog(nId);
                return std::all_of(log.begin(), log.end(), [](const SIM_COMMAND& c) { return c.qwClosedMs != 0; });
            },
            CLOSED_SEEN_MS);
        return m_sim.CommandLog(nId);
    }
};

// 64 units that need the command port, of every kind that does, some failing:
// the same lines in the same order with a pool of 16 as one by one, and each
// unit's connections are its own exchange: version, the pause, dump, one at a
// time, and its signal query only once the discovery is over.
TEST_F(SearchPoolTest, SixtyFourQueriedUnitsGiveTheOneByOneResult)
{
    struct KIND {
        char chType;
        uint8_t byVersion;
        SIM_COMMAND_FAULT eFault;
        std::vector<std::string> wire;   // what the unit receives, connection by connection
    };
    const KIND kinds[] = {
        {'T', 110, SIM_COMMAND_OK, {VER_WIRE, DUMP_WIRE}},
        {'L', 125, SIM_COMMAND_OK, {VER_WIRE, DUMP_WIRE, RSSI_WIRE}},   // Wi-Fi with a signal
        {'L', 205, SIM_COMMAND_OK, {VER_WIRE, DUMP_WIRE, RSSI_WIRE}},   // type D
        {'W', 103, SIM_COMMAND_OK, {VER_WIRE, DUMP_WIRE}},
        {'X', 100, SIM_COMMAND_OK, {VER_WIRE, DUMP_WIRE}},
        {'T', 110, SIM_COMMAND_REFUSE, {}},
        {'L', 120, SIM_COMMAND_CLOSE_EARLY, {VER_WIRE}},                // dropped after its version
    };
    constexpr int UNITS = 64;
    std::vector<int> kindOf;
    for (int i = 0; i < UNITS; ++i) {
        const int k = (i * 5) % static_cast<int>(std::size(kinds));
        kindOf.push_back(k);
        SIM_UNIT u = MakeUnit(11 + i, kinds[k].chType);
        u.byVersion = kinds[k].byVersion;
        u.nDumpModel = kinds[k].chType == 'W' ? 24 : 34;
        u.eCommandFault = kinds[k].eFault;
        u.uFaultCommands = SIM_CMD_VER;
        u.nCloseAfterBytes = 5;
        // A reply order of their own, so that both searches read the replies alike.
        u.nReplyDelayMs = 5 * i;
        ASSERT_GE(m_sim.AddUnit(u), 0);
    }
    StartSim();

    const std::vector<std::string> oneByOne = SearchLines(1);
    m_sim.ClearRecords();
    const std::vector<std::string> pooled = SearchLines(16);
    EXPECT_EQ(pooled, oneByOne);
    EXPECT_FALSE(pooled.empty());

    uint64_t qwLastDiscoveryClose = 0;
    uint64_t qwFirstSignalOpen = UINT64_MAX;
    for (int i = 0; i < UNITS; ++i) {
        const std::vector<SIM_COMMAND> log = ClosedLog(i);
        std::vector<std::string> wire;
        for (const SIM_COMMAND& c : log)
            wire.push_back(c.bytes);
        EXPECT_EQ(wire, kinds[kindOf[i]].wire) << "unit " << i;
        for (size_t k = 0; k + 1 < log.size(); ++k) {
            // One connection at a time, and the pause between version and dump.
            ASSERT_NE(log[k].qwClosedMs, 0u) << "unit " << i;
            EXPECT_GE(log[k + 1].qwOpenedMs, log[k].qwClosedMs) << "unit " << i << " connection " << k;
            if (log[k].bytes == VER_WIRE && log[k + 1].bytes == DUMP_WIRE) {
                // The unit sees the close a little after the PC made it, so the pause looks
                // shorter than it was; without one the next connection comes within a few ms.
                EXPECT_GE(log[k + 1].qwOpenedMs - log[k].qwClosedMs, 50u) << "unit " << i;
            }
        }
        for (const SIM_COMMAND& c : log) {
            if (c.bytes == RSSI_WIRE)
                qwFirstSignalOpen = std::min(qwFirstSignalOpen, c.qwOpenedMs);
            else
                qwLastDiscoveryClose = std::max(qwLastDiscoveryClose, c.qwClosedMs);
        }
    }
    EXPECT_GE(qwFirstSignalOpen, qwLastDiscoveryClose) << "signal queries come after the discovery";
}

// A unit that trickles its version answer holds its own query up to its
// deadline; the others are asked meanwhile and listed.
TEST_F(SearchPoolTest, AStalledUnitHoldsOnlyItsOwnQuery)
{
    constexpr int UNITS = 12;
    for (int i = 0; i < UNITS; ++i) {
        SIM_UNIT u = MakeUnit(11 + i, 'T');
        u.nReplyDelayMs = i == 0 ? 0 : 50;   // the stalled unit answers first
        if (i == 0) {
            u.uFaultCommands = SIM_CMD_VER;
            u.nByteDelayMs = 900;
        }
        ASSERT_GE(m_sim.AddUnit(u), 0);
    }
    StartSim();
    const std::vector<std::string> lines = SearchLines(16);
    ASSERT_EQ(lines.size(), static_cast<size_t>(UNITS - 1));
    for (const std::string& line : lines)
        EXPECT_EQ(line.rfind(Addr(11) + " ", 0), std::string::npos) << line;

    const std::vector<SIM_COMMAND> stalled = ClosedLog(0);
    ASSERT_EQ(stalled.size(), 1u);
    for (int i = 1; i < UNITS; ++i) {
        const std::vector<SIM_COMMAND> log = ClosedLog(i);
        ASSERT_EQ(log.size(), 2u) << "unit " << i;
        EXPECT_LT(log.back().qwClosedMs, stalled.front().qwClosedMs)
            << "unit " << i << " waited for the stalled unit";
    }
}

// More answers than the table holds, with failing queries among them: a reply
// that counts only if others' queries fail waits for them, so the table holds
// exactly what one unit after another would have found.
TEST_F(SearchPoolTest, BeyondTheTableTheHeldRepliesGiveTheOneByOneResult)
{
    CAddressBlock second;
    ASSERT_TRUE(second.Reserve());
    struct GROUP {
        int nCount;
        char chType;
        int nFirstDelayMs;
        int nStepMs;
        bool bOddRefuse;
    };
    // 240 units without a query, then 30 that need one (every other refuses),
    // then 10 more without a query that arrive while those queries run.
    // Each reply at a moment of its own, so that both searches read them in one order.
    const GROUP groups[] = {{240, 'D', 0, 1, false}, {30, 'T', 300, 20, true}, {10, 'D', 705, 10, false}};
    int n = 0;
    for (const GROUP& g : groups) {
        for (int k = 0; k < g.nCount; ++k, ++n) {
            const std::string addr = n < 244 ? Addr(11 + n) : second.Address(11 + n - 244);
            SIM_UNIT u = MakeUnit(11, g.chType);
            u.strAddr = addr;
            u.abMac[4] = static_cast<uint8_t>(n >> 8);
            u.abMac[5] = static_cast<uint8_t>(n);
            u.byModel = 34;
            u.nReplyDelayMs = g.nFirstDelayMs + g.nStepMs * k;
            if (g.bOddRefuse && k % 2 == 1)
                u.eCommandFault = SIM_COMMAND_REFUSE;
            ASSERT_GE(m_sim.AddUnit(u), 0);
        }
    }
    StartSim();
    const std::vector<std::string> oneByOne = SearchLines(1);
    const std::vector<std::string> pooled = SearchLines(16);
    ASSERT_EQ(oneByOne.size(), static_cast<size_t>(MAX_DEVICES));
    ASSERT_EQ(pooled.size(), oneByOne.size());
    for (size_t i = 0; i < pooled.size(); ++i)
        EXPECT_EQ(pooled[i], oneByOne[i]) << "line " << i;
}

} // namespace
