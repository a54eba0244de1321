// The search job: discovery, signal queries and one line per entry, in table order.
#include <map>
#include <vector>

#include "discovery/command_port.h"
#include "discovery/search_job.h"
#include "support/sim_segment.h"

namespace {

class SearchJobTest : public SimSegmentTest {
protected:
    // Records every call the job makes, in order.
    SEARCH_SINK RecordingSink()
    {
        SEARCH_SINK sink;
        sink.clearList = [this] { m_calls.push_back("clear"); };
        sink.noteSignal = [this](int nIndex, int32_t nSignal) {
            m_calls.push_back("signal " + std::to_string(nIndex) + " " + std::to_string(nSignal));
        };
        sink.addLine = [this](const std::string& line) {
            m_calls.push_back("line");
            m_lines.push_back(line);
        };
        return sink;
    }

    std::string Mac(int nHost) const
    {
        char sz[24];
        std::snprintf(sz, sizeof(sz), "00-11-22-33-%02X-%02X", nHost >> 8, nHost & 0xFF);
        return sz;
    }

    std::vector<std::string> m_calls;
    std::vector<std::string> m_lines;
};

TEST_F(SearchJobTest, LinesForASegmentOfMixedUnits)
{
    struct UNIT_CASE {
        char chType;
        uint8_t byVersion;
        uint8_t byModel;
        uint8_t byMode;
        uint8_t byPassword;
        int nRssi;
        bool bAsked;
        const char* pszTail;   // the line after "address / MAC / "
    };
    const UNIT_CASE cases[] = {
        {'D', 105, 34, 3, 0, -61, true, "VR-D34 / ver. 1.05 (-61 dBm)"},
        {'S', 210, 1, 1, 0, -70, false, "QZ-M01 / ver. 2.10 / UPDATE"},
        {'L', 122, 0, 0, 0, -50, false, "WiFi / ver. 1.22"},
        {'L', 123, 0, 0, 0, -50, true, "WiFi / ver. 1.23 (-50 dBm)"},
        {'D', 105, 36, 3, 0, 0, true, "VR-D36 / ver. 1.05"},
        {'D', 105, 7, 3, 0, -40, true, "(model id:7) / ver. 1.05 (-40 dBm)"},
        {'W', 104, 29, 0, 0, -40, false, "(model id:29) / ver. 1.04"},
        {'T', 110, 0, 0, 0, -40, false, "JX / ver. 1.10"},
        {'X', 100, 77, 0, 0, -40, false, "(model id:77) / ver. 1.00"},
        {'S', 210, 2, 0, 1, -40, false, "QZ-M02 / ver. 2.10 / PASSWORD"},
        {'D', 0, 0, 3, 0, -30, true, "VR-C00 / ver. 0.00 (-30 dBm)"},
    };
    const int nCases = static_cast<int>(std::size(cases));
    std::map<std::string, int> caseOf;
    for (int i = 0; i < nCases; ++i) {
        const UNIT_CASE& c = cases[i];
        SIM_UNIT u = MakeUnit(11 + i, c.chType);
        u.byVersion = c.byVersion;
        u.byModel = c.byModel;
        u.byMode = c.byMode;
        u.byPassword = c.byPassword;
        u.nRssi = c.nRssi;
        // The queried units answer with the same values as their reply.
        u.nDumpModel = c.byModel;
        m_sim.AddUnit(u);
        caseOf[Addr(11 + i)] = i;
    }
    StartSim();

    ASSERT_EQ(RunSearchJob(Segment(), m_devices, RecordingSink()), nCases);
    ASSERT_EQ(m_lines.size(), static_cast<size_t>(nCases));
    for (int i = 0; i < nCases; ++i) {
        // Line i shows entry i.
        const std::string addr = m_devices[i].szAddr;
        ASSERT_EQ(caseOf.count(addr), 1u) << addr;
        const int k = caseOf[addr];
        EXPECT_EQ(m_lines[static_cast<size_t>(i)], addr + " / " + Mac(11 + k) + " / " + cases[k].pszTail);
        const std::vector<std::string> commands = m_sim.Commands(k);
        const bool bAsked = !commands.empty() && commands.back() == RSSI_WIRE;
        EXPECT_EQ(bAsked, cases[k].bAsked) << cases[k].pszTail;
    }
    EXPECT_EQ(m_devices[caseOf[Addr(16)]].nType, DEVTYPE_INVALID) << "a D unit without a name is still asked";

    // The list is emptied first; then each entry's signal and line, in table order.
    ASSERT_EQ(m_calls.size(), 1 + 2 * static_cast<size_t>(nCases));
    EXPECT_EQ(m_calls[0], "clear");
    for (int i = 0; i < nCases; ++i) {
        const int k = caseOf[m_devices[i].szAddr];
        const int nSignal = cases[k].bAsked ? cases[k].nRssi : 0;
        EXPECT_EQ(m_calls[1 + 2 * static_cast<size_t>(i)], "signal " + std::to_string(i) + " " + std::to_string(nSignal));
        EXPECT_EQ(m_calls[2 + 2 * static_cast<size_t>(i)], "line");
    }
}

// A unit that answers its version one byte every 0.9 s would hold the search
// for half a minute; its deadline drops it and the others are listed.
TEST_F(SearchJobTest, ATricklingUnitIsDroppedAtItsDeadlineAndTheOthersAreListed)
{
    SIM_UNIT slow = MakeUnit(11, 'T');
    slow.uFaultCommands = SIM_CMD_VER;
    slow.nByteDelayMs = 900;
    m_sim.AddUnit(slow);
    for (int nHost : {12, 13}) {
        SIM_UNIT u = MakeUnit(nHost, 'D');
        u.byModel = 34;
        m_sim.AddUnit(u);
    }
    StartSim();
    const auto t0 = std::chrono::steady_clock::now();
    EXPECT_EQ(RunSearchJob(Segment(), m_devices, RecordingSink()), 2);
    const int64_t nMs = MsSince(t0);
    ASSERT_EQ(m_lines.size(), 2u);
    for (const std::string& line : m_lines)
        EXPECT_EQ(line.find(Addr(11) + " "), std::string::npos) << line;
    // Generous: the first wait, the deadline, the silence after the last reply, signal queries.
    EXPECT_LE(nMs, 3000 + VERSION_ANSWER_DEADLINE_MS + 8000);
}

TEST_F(SearchJobTest, NoUnitLeavesTheListEmptyAfterAboutThreeSeconds)
{
    StartSim();
    const auto t0 = std::chrono::steady_clock::now();
    EXPECT_EQ(RunSearchJob(Segment(), m_devices, RecordingSink()), 0);
    const int64_t nMs = MsSince(t0);
    EXPECT_GE(nMs, 2900);
    EXPECT_LE(nMs, 4500);
    EXPECT_EQ(m_calls, (std::vector<std::string>{"clear"}));
}

TEST_F(SearchJobTest, AFailedDiscoveryLooksLikeAnEmptySearch)
{
    const SEGMENT elsewhere{"192.0.2.1", m_endpoints};
    EXPECT_EQ(RunSearchJob(elsewhere, m_devices, RecordingSink()), 0);
    EXPECT_EQ(m_calls, (std::vector<std::string>{"clear"}));
    // A sink without members is fine too.
    EXPECT_EQ(RunSearchJob(elsewhere, m_devices, SEARCH_SINK{}), 0);
}

} // namespace
