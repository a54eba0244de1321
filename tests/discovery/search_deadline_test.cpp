// A search that always ends: what keeps it listening (only replies of units
// from the segment's subnet), the bound of its reply phase, and the deadline of
// the whole search, queries included, with what the deadline cut reported.
#include <arpa/inet.h>

#include <algorithm>
#include <atomic>
#include <functional>
#include <memory>
#include <thread>
#include <vector>

#include "discovery/discovery.h"
#include "discovery/search_job.h"
#include "support/sim_segment.h"

namespace {

// Hang guard for a search that should have ended long before.
constexpr int64_t LATE_MS = 8000;

class SearchDeadlineTest : public SimSegmentTest {
protected:
    // The real unit of every case: a D unit, accepted without a query, answering
    // first, asked for its signal.
    std::vector<std::string> Addresses(int nCount) const
    {
        std::vector<std::string> addrs;
        for (int i = 0; i < nCount; ++i)
            addrs.emplace_back(m_devices[i].szAddr);
        return addrs;
    }

    static uint32_t Mask(const char* pszMask) { return inet_addr(pszMask); }

    // A simulator of its own for one row of a table; the segment reaches it.
    std::unique_ptr<CSimulator> StartRow(const std::vector<SIM_UNIT>& units, SEGMENT* pSegment)
    {
        auto pSim = std::make_unique<CSimulator>();
        for (const SIM_UNIT& u : units)
            EXPECT_GE(pSim->AddUnit(u), 0);
        EXPECT_EQ(pSim->Start(), 0);
        *pSegment = SEGMENT{m_strLocal, pSim->Endpoints()};
        return pSim;
    }

    SIM_UNIT RealUnit()
    {
        SIM_UNIT d = MakeUnit(11, 'D');
        d.byModel = 34;
        d.nRssi = -50;
        return d;
    }

    SEARCH_SINK Sink()
    {
        SEARCH_SINK sink;
        sink.addLine = [this](const std::string& line) { m_lines.push_back(line); };
        return sink;
    }

    std::vector<std::string> m_lines;
};

// Datagrams that are not replies of units keep arriving every 0.9 s, for as
// long as the simulator runs: before, each of them restarted the 1 s of
// silence, so the search never ended. Now the search ends 1 s after the real
// unit's reply (3 s after the request when there is none), in both query modes.
TEST_F(SearchDeadlineTest, DatagramsThatAreNotRepliesOfTheSegmentDoNotKeepItListening)
{
    CAddressBlock elsewhere;
    ASSERT_TRUE(elsewhere.Reserve());
    struct ROW {
        const char* pszName;
        int nPool;
        bool bRealUnit;
        std::function<void(SIM_UNIT&)> sender;   // a unit of the segment unless it says otherwise
        int64_t nMinMs;                          // the wait that ends the search
    };
    const ROW rows[] = {
        {"junk of 4 bytes, pooled", 16, true, [](SIM_UNIT& u) { u.rawReply = std::string("junk"); }, 0},
        {"junk of 4 bytes, one by one", 1, true, [](SIM_UNIT& u) { u.rawReply = std::string("junk"); }, 0},
        {"a wrong marker", 16, true, [](SIM_UNIT& u) { u.chMarker = 'x'; }, 0},
        {"a reply the decoder rejects (type S, model 9)", 16, true,
         [](SIM_UNIT& u) {
             u.chType = 'S';
             u.byModel = 9;
         },
         0},
        {"junk and no unit: the first wait", 16, false, [](SIM_UNIT& u) { u.rawReply = std::string("junk"); },
         DISCOVERY_FIRST_WAIT_MS - 100},
        // Listed, as any reply is, but from outside the adapter's subnet.
        {"a unit's reply from outside the subnet", 16, true,
         [&elsewhere](SIM_UNIT& u) { u.strAddr = elsewhere.Address(11); }, 0},
        {"a unit's reply from outside the subnet, one by one", 1, true,
         [&elsewhere](SIM_UNIT& u) { u.strAddr = elsewhere.Address(11); }, 0},
    };
    for (const ROW& row : rows) {
        SCOPED_TRACE(row.pszName);
        std::vector<SIM_UNIT> units;
        if (row.bRealUnit)
            units.push_back(RealUnit());
        SIM_UNIT sender = MakeUnit(20, 'D');
        sender.byModel = 34;
        sender.nRepeatMs = 900;
        row.sender(sender);
        units.push_back(sender);
        SEGMENT segment;
        const std::unique_ptr<CSimulator> pSim = StartRow(units, &segment);
        segment.dwMask = Mask("255.255.255.0");   // the block is the adapter's subnet
        DISCOVERY_OPTIONS options;
        options.nQueryPool = row.nPool;
        const auto t0 = std::chrono::steady_clock::now();
        const int nCount = DiscoverDevices(segment, m_devices, options);
        const int64_t nMs = MsSince(t0);

        const std::vector<std::string> found = Addresses(std::max(nCount, 0));
        if (row.bRealUnit) {
            ASSERT_GE(nCount, 1);
            EXPECT_EQ(found.front(), Addr(11));
        } else {
            EXPECT_EQ(nCount, 0);
        }
        // Nothing but the sender beside the real unit: the repeated replies of
        // the one outside the subnet are units too, once per reply.
        for (size_t i = 1; i < found.size(); ++i)
            EXPECT_EQ(found[i], elsewhere.Address(11));
        EXPECT_GE(nMs, row.nMinMs);
        // The junk every 0.9 s would have held it until the reply phase's bound.
        EXPECT_LT(nMs, DISCOVERY_FIRST_WAIT_MS + 1500);
    }
}

// Replies that count, forever (a unit that repeats its reply every 0.4 s): the
// reply phase ends at its bound, in both query modes, and the replies read by
// then are the result.
TEST_F(SearchDeadlineTest, TheReplyPhaseEndsAtItsBound)
{
    SIM_UNIT chatty = MakeUnit(11, 'D');
    chatty.byModel = 34;
    chatty.nRepeatMs = 400;
    ASSERT_GE(m_sim.AddUnit(chatty), 0);
    StartSim();
    constexpr int REPLY_PHASE_MS = 2000;
    for (int nPool : {16, 1}) {
        SCOPED_TRACE(nPool);
        DISCOVERY_OPTIONS options;
        options.nQueryPool = nPool;
        options.nReplyPhaseMs = REPLY_PHASE_MS;
        const auto t0 = std::chrono::steady_clock::now();
        const int nCount = DiscoverDevices(Segment(), m_devices, options);
        const int64_t nMs = MsSince(t0);
        EXPECT_GE(nCount, 2);
        EXPECT_LE(nCount, REPLY_PHASE_MS / 400 + 1);
        EXPECT_GE(nMs, REPLY_PHASE_MS - 100);
        EXPECT_LT(nMs, REPLY_PHASE_MS + 1500);
    }
    EXPECT_EQ(DISCOVERY_REPLY_PHASE_MAX_MS, 15000) << "the bound a search has by default";
}

struct CUT_ROW {
    const char* pszName;
    int nPool;
    int nUnits;                                   // beside the real unit
    std::function<void(SIM_UNIT&)> make;
    // Units the deadline drops. A silent port fails its query after the 1 s
    // receive time-out, so the first rounds of the pool end before the deadline.
    size_t nMinCut;
    size_t nMaxCut;
};

// Units whose queries would hold the search for minutes: dribbling dump
// answers, a flood of replies whose command ports never answer, and a signal
// answer that dribbles. The whole search ends promptly at its deadline (their
// sockets shut down) with the real unit listed, and the report tells what was
// cut. A discovery held to the deadline leaves no time for the signal queries:
// the real unit is listed without its signal, as when its query fails.
TEST_F(SearchDeadlineTest, TheDeadlineEndsTheSearchAndSaysWhatItCut)
{
    const auto dribblingDump = [](SIM_UNIT& u) {
        u.chType = 'T';
        u.uFaultCommands = SIM_CMD_DUMP;
        u.nByteDelayMs = 100;   // the dump of some 200 bytes would take 20 s
    };
    const auto silentPort = [](SIM_UNIT& u) {
        u.chType = 'L';
        u.byVersion = 125;
        u.eCommandFault = SIM_COMMAND_SILENT;
    };
    const CUT_ROW rows[] = {
        {"64 dribbling dump answers, pooled", 16, 64, dribblingDump, 64, 64},
        // One by one, the unit whose query is open at the deadline is cut; the
        // replies still unread go with the socket.
        {"64 dribbling dump answers, one by one", 1, 64, dribblingDump, 1, 1},
        {"200 replies whose command ports are silent", 16, 200, silentPort, 200 - 3 * 16, 200 - 16},
        {"a dribbling signal answer", 16, 0, {}, 0, 0},
    };
    constexpr int DEADLINE_MS = 2000;
    for (const CUT_ROW& row : rows) {
        SCOPED_TRACE(row.pszName);
        std::vector<SIM_UNIT> units = {RealUnit()};
        if (row.nUnits == 0) {
            units[0].uFaultCommands = SIM_CMD_RSSI;
            units[0].nByteDelayMs = 400;   // "RSSI : -50" would take 5 s
        }
        for (int i = 0; i < row.nUnits; ++i) {
            SIM_UNIT u = MakeUnit(12 + i, 'T');
            u.nReplyDelayMs = 20;   // after the real unit
            u.bUpdateService = false;
            row.make(u);
            units.push_back(u);
        }
        SEGMENT segment;
        const std::unique_ptr<CSimulator> pSim = StartRow(units, &segment);
        m_lines.clear();

        SEARCH_OPTIONS options;
        options.nQueryPool = row.nPool;
        options.nDeadlineMs = DEADLINE_MS;
        SEARCH_REPORT report;
        const auto t0 = std::chrono::steady_clock::now();
        const int nLines = RunSearchJob(segment, m_devices, Sink(), options, &report);
        const int64_t nMs = MsSince(t0);

        ASSERT_EQ(nLines, 1);
        EXPECT_EQ(m_lines.front(), Addr(11) + " / 00-11-22-33-00-0B / VR-D34 / ver. 1.05");
        EXPECT_TRUE(report.bDeadlineCut);
        EXPECT_GE(report.unitsCut.size(), row.nMinCut);
        EXPECT_LE(report.unitsCut.size(), row.nMaxCut);
        // In the order of their replies, which is the order of their addresses here.
        std::vector<std::string> expected;
        for (int i = 0; i < row.nUnits; ++i)
            expected.push_back(Addr(12 + i));
        const std::vector<std::string> tail(expected.end() - static_cast<std::ptrdiff_t>(report.unitsCut.size()),
                                            expected.end());
        if (row.nPool > 1)
            EXPECT_EQ(report.unitsCut, tail) << "the last replies, whose queries were open or not yet started";
        else
            EXPECT_EQ(report.unitsCut, std::vector<std::string>{Addr(12)});
        EXPECT_EQ(report.nSignalsCut, 1);
        EXPECT_GE(nMs, DEADLINE_MS - 100);
        // Their own answers' deadlines (10 s, 20 s) would have held the search far longer.
        EXPECT_LT(nMs, DEADLINE_MS + 1500) << "stopped promptly at the deadline";
    }
}

// The window's close still stops a search that has a deadline of its own: the
// caller's token reaches the queries' sockets through the search's token.
TEST_F(SearchDeadlineTest, TheCallersCancelStillStopsEverything)
{
    ASSERT_GE(m_sim.AddUnit(RealUnit()), 0);
    for (int i = 0; i < 20; ++i) {
        SIM_UNIT u = MakeUnit(12 + i, 'T');
        u.eCommandFault = SIM_COMMAND_SILENT;
        ASSERT_GE(m_sim.AddUnit(u), 0);
    }
    StartSim();
    const int nSilent = 1;   // the first of the silent units, whose query must open
    CCancelToken caller;
    std::atomic<int> nLines{-1};
    SEARCH_REPORT report;
    report.bDeadlineCut = true;   // a mark: the report is left alone when the caller stops the search
    std::thread worker([&] {
        CCancelScope scope(&caller);
        nLines = RunSearchJob(Segment(), m_devices, Sink(), SEARCH_OPTIONS{}, &report);
    });
    ASSERT_TRUE(m_sim.WaitForCommands(nSilent, 1, 10000)) << "a query is open";
    const auto tCancel = std::chrono::steady_clock::now();
    caller.Cancel();
    worker.join();
    EXPECT_LT(MsSince(tCancel), 1000);
    EXPECT_EQ(nLines.load(), 0) << "nobody sees further lines";
    EXPECT_TRUE(report.bDeadlineCut);
    EXPECT_TRUE(report.unitsCut.empty());
}

// A search that ends by itself says nothing was cut, and waits no longer than before.
TEST_F(SearchDeadlineTest, ASearchThatEndsByItselfReportsNothing)
{
    ASSERT_GE(m_sim.AddUnit(RealUnit()), 0);
    SIM_UNIT t = MakeUnit(12, 'T');
    t.nReplyDelayMs = 20;
    ASSERT_GE(m_sim.AddUnit(t), 0);
    StartSim();
    SEARCH_REPORT report;
    const auto t0 = std::chrono::steady_clock::now();
    EXPECT_EQ(RunSearchJob(Segment(), m_devices, Sink(), SEARCH_OPTIONS{}, &report), 2);
    const int64_t nMs = MsSince(t0);
    EXPECT_FALSE(report.bDeadlineCut);
    EXPECT_TRUE(report.unitsCut.empty());
    EXPECT_EQ(report.nSignalsCut, 0);
    EXPECT_LT(nMs, LATE_MS);
}

} // namespace
