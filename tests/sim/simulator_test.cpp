// The unit simulator itself: what it puts on the wire, its fault modes, changes
// while it runs, and a clean stop.
#include <gtest/gtest.h>
#include <sys/socket.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "net/socket.h"
#include "sim/simulator.h"
#include "support/sim_segment.h"
#include "support/test_files.h"
#include "update/upload.h"

namespace {

using Clock = std::chrono::steady_clock;

// Counts the entries of a directory; the leak checks below use it on /proc/self/fd and
// /proc/self/task. While it lists /proc/self/fd, its own open directory handle is one of the
// entries. Every call carries that same extra one, so two counts can be compared, but a single
// count is not the exact number of descriptors.
int CountEntries(const char* pszDir)
{
    int n = 0;
    for (const auto& entry : std::filesystem::directory_iterator(pszDir)) {
        (void)entry;
        ++n;
    }
    return n;
}

// One reply as the client saw it. bytes.size() and nLength differ when the datagram was longer
// than the buffer: 1,200 bytes on the wire would give nLength 1200 and 64 bytes kept.
struct DATAGRAM {
    std::vector<uint8_t> bytes;   // as received, up to 64 bytes
    size_t nLength;               // the datagram's true length
    std::string strFrom;
    int64_t nAtMs;                // after the request
};

// What one command connection gave. When nConnect is not 0, the other fields keep their defaults.
// nFirstByteMs stays -1 when nothing arrived, and nTotalMs includes the final idle wait when the
// unit did not close.
struct ANSWER {
    int nConnect = -1;            // 0, or the socket error of the connection
    std::string bytes;
    bool bClosed = false;         // the unit closed the connection (else the read timed out)
    int64_t nFirstByteMs = -1;
    int64_t nTotalMs = 0;
};

// Adds two plain socket clients to the segment fixture, one for discovery and one for the command
// port, so that the tests judge the simulator by what arrives on the wire. Both report socket
// problems with EXPECT and carry on, so a broken setup can also show up as missing replies.
class SimulatorTest : public SimSegmentTest {
protected:
    // Broadcasts the request from pszFrom and collects what comes back within nMs.
    std::vector<DATAGRAM> Broadcast(int nMs, const std::string& from = "", const std::string& request = "LN")
    {
        std::vector<DATAGRAM> out;
        CSocket s = CSocket::Create(SOCK_DGRAM);
        // The bound address is the sender that the simulator sees, which is how a test poses as a
        // client inside or outside the segment. Port 0 lets the system pick a fresh port for this
        // call.
        EXPECT_EQ(SockBind(s, (from.empty() ? m_strLocal : from).c_str(), 0), 0);
        EXPECT_EQ(SockSetBroadcast(s, true), 0);
        sockaddr_in to;
        EXPECT_TRUE(MakeSockAddr("255.255.255.255", m_sim.DiscoveryPort(), &to));
        const auto t0 = Clock::now();
        EXPECT_EQ(SockSendTo(s, request.data(), request.size(), to), static_cast<ssize_t>(request.size()));
        for (;;) {
            // The time left is worked out again for each reply, so a unit that keeps sending
            // cannot stretch the collection beyond nMs.
            const int64_t nLeft = nMs - MsSince(t0);
            if (nLeft <= 0 || SockWaitReadable(s, static_cast<int>(nLeft)) != 1)
                break;
            DATAGRAM d;
            d.bytes.resize(64);
            sockaddr_in sa;
            // With MSG_TRUNC the call returns the datagram's real length even when it exceeds the
            // buffer. Without it an oversized reply would look like one of exactly 64 bytes.
            const ssize_t n = SockRecvFrom(s, d.bytes.data(), d.bytes.size(), &sa, MSG_TRUNC);
            if (n < 0)
                break;
            d.nLength = static_cast<size_t>(n);
            // Shrinks the buffer to what was really filled, so a 29-byte reply has 29 bytes and no
            // zero padding, while a longer one stays at 64.
            d.bytes.resize(std::min<size_t>(d.nLength, 64));
            char sz[16];
            AddrToText(sa.sin_addr.s_addr, sz);
            d.strFrom = sz;
            d.nAtMs = MsSince(t0);
            out.push_back(d);
        }
        return out;
    }

    // Finds the first reply from the unit with that host number, or null when it sent none. The
    // pointer leads into dgrams, so it must not outlive or survive a change of that vector.
    const DATAGRAM* From(const std::vector<DATAGRAM>& dgrams, int nHost) const
    {
        for (const DATAGRAM& d : dgrams) {
            if (d.strFrom == Addr(nHost))
                return &d;
        }
        return nullptr;
    }

    // Sends one command line and reads until the unit closes or nothing comes for nIdleMs.
    ANSWER Ask(int nHost, const std::string& command, int nIdleMs = 1500)
    {
        ANSWER a;
        CSocket s = CSocket::Create(SOCK_STREAM);
        sockaddr_in to;
        EXPECT_TRUE(MakeSockAddr(Addr(nHost).c_str(), COMMAND_PORT, &to));
        // A refused connection is a result here and not a test failure: the error goes back to the
        // caller, which compares it with the one it expects.
        a.nConnect = SockConnect(s, to);
        if (a.nConnect != 0)
            return a;
        const auto t0 = Clock::now();
        EXPECT_EQ(SockSend(s, command.data(), command.size()), static_cast<ssize_t>(command.size()));
        char buf[8192];
        // The idle time starts afresh after each piece received. A unit that sends one byte every
        // 50 ms is therefore read to its end, though the whole answer may take longer than a
        // single wait.
        while (SockWaitReadable(s, nIdleMs) == 1) {
            const ssize_t n = SockRecv(s, buf, sizeof(buf));
            // An orderly close (0) and a socket error (below 0) both count as closed. Leaving the
            // loop through a timeout keeps bClosed false, which is how a silent unit is told from
            // one that hung up.
            if (n <= 0) {
                a.bClosed = true;
                break;
            }
            if (a.nFirstByteMs < 0)
                a.nFirstByteMs = MsSince(t0);
            a.bytes.append(buf, static_cast<size_t>(n));
        }
        a.nTotalMs = MsSince(t0);
        return a;
    }
};

TEST_F(SimulatorTest, DiscoveryRepliesComeFromEachUnitWithTheirFaults)
{
    // Unit .11 is the healthy one whose fields are checked byte by byte; each of the units after
    // it differs in a single fault or setting.
    SIM_UNIT a = MakeUnit(11, 'D');
    a.byVersion = 105;
    a.byTextVersion = 7;
    a.byModel = 34;
    a.byMode = 3;
    a.byPassword = 1;
    const uint8_t abMac[6] = {0x00, 0x11, 0x22, 0x33, 0x44, 0x55};
    std::memcpy(a.abMac, abMac, 6);
    m_sim.AddUnit(a);
    SIM_UNIT b = MakeUnit(12, 'D');
    b.eDiscoveryFault = SIM_DISCOVERY_SHORT;
    m_sim.AddUnit(b);
    SIM_UNIT c = MakeUnit(13, 'D');
    c.eDiscoveryFault = SIM_DISCOVERY_LONG;
    m_sim.AddUnit(c);
    SIM_UNIT d = MakeUnit(14, 'D');
    d.eDiscoveryFault = SIM_DISCOVERY_SILENT;
    m_sim.AddUnit(d);
    SIM_UNIT e = MakeUnit(15, 'D');
    e.chMarker = '-';
    m_sim.AddUnit(e);
    SIM_UNIT f = MakeUnit(16, 'D');
    f.nReplyDelayMs = 400;
    m_sim.AddUnit(f);
    SIM_UNIT g = MakeUnit(17, 'D');
    g.rawReply = "hello";
    m_sim.AddUnit(g);
    ASSERT_EQ(m_sim.Start(), 0);

    const std::vector<DATAGRAM> dgrams = Broadcast(1000);
    // Seven units are running and the silent one sends nothing, which leaves six. The short, long
    // and raw replies count too, because Broadcast does not judge what it receives.
    EXPECT_EQ(dgrams.size(), 6u);

    const DATAGRAM* pA = From(dgrams, 11);
    ASSERT_NE(pA, nullptr);
    // This has to be an ASSERT: the checks below index into the reply, and the address compared at
    // offset 24 fills its last six bytes, 24 to 29.
    ASSERT_EQ(pA->nLength, 30u);
    const std::vector<uint8_t>& r = pA->bytes;
    EXPECT_EQ(r[4], 105);
    EXPECT_EQ(r[5], 7);
    EXPECT_EQ(r[6], 34);
    EXPECT_EQ(r[7], 3);
    EXPECT_EQ(r[8], '_');
    EXPECT_EQ(r[9], 'D');
    EXPECT_EQ(r[10], 1);
    EXPECT_EQ(0, std::memcmp(r.data() + 24, abMac, 6));

    ASSERT_NE(From(dgrams, 12), nullptr);
    EXPECT_EQ(From(dgrams, 12)->nLength, 29u);
    ASSERT_NE(From(dgrams, 13), nullptr);
    EXPECT_EQ(From(dgrams, 13)->nLength, 31u);
    EXPECT_EQ(From(dgrams, 13)->bytes[9], 'D') << "the first 30 bytes are a valid reply";
    EXPECT_EQ(From(dgrams, 14), nullptr);
    ASSERT_NE(From(dgrams, 15), nullptr);
    EXPECT_EQ(From(dgrams, 15)->bytes[8], '-');
    ASSERT_NE(From(dgrams, 16), nullptr);
    // The unit waits 400 ms; the 50 ms of slack absorbs timer rounding. The clock starts just
    // before the request is sent.
    EXPECT_GE(From(dgrams, 16)->nAtMs, 350);
    ASSERT_NE(From(dgrams, 17), nullptr);
    EXPECT_EQ(std::string(From(dgrams, 17)->bytes.begin(), From(dgrams, 17)->bytes.end()), "hello");

    const std::vector<SIM_REQUEST> requests = m_sim.Requests();
    // One broadcast is one request in the record, however many units reply to it.
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].bytes, (std::vector<uint8_t>{'L', 'N'}));
    EXPECT_TRUE(requests[0].bAnswered);
}

TEST_F(SimulatorTest, OnlyRequestsFromTheSegmentAreAnswered)
{
    m_sim.AddUnit(MakeUnit(11, 'D'));
    SIM_CONFIG config;
    // Host 0 with 24 bits describes the network that the fixture's addresses lie in. The loopback
    // sender used below falls outside it.
    config.strSegmentAddr = Addr(0);
    config.nSegmentBits = 24;
    ASSERT_EQ(m_sim.Start(config), 0);

    EXPECT_EQ(Broadcast(500).size(), 1u);
    EXPECT_TRUE(Broadcast(500, "127.0.0.1").empty());
    const std::vector<SIM_REQUEST> requests = m_sim.Requests();
    // A request that is turned away is still recorded, in order of arrival, and only its bAnswered
    // flag shows the difference.
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_TRUE(requests[0].bAnswered);
    EXPECT_FALSE(requests[1].bAnswered);
}

// repeat=MS: the answer to each request goes out again and again (a sender that
// never falls silent) until the unit is told to stop.
TEST_F(SimulatorTest, ARepeatingUnitAnswersAgainUntilToldToStop)
{
    SIM_UNIT u = MakeUnit(11, 'D');
    u.rawReply = std::string("junk");
    u.nRepeatMs = 200;
    const int nId = m_sim.AddUnit(u);
    ASSERT_EQ(m_sim.Start(), 0);

    const std::vector<DATAGRAM> got = Broadcast(1100);
    // At 200 ms apart, a window of 1,100 ms has room for about six answers (0, 200, 400, 600, 800
    // and 1,000 ms). The limits of 3 and 7 allow for a busy machine while still failing a unit
    // that answers once or sends without a pause.
    ASSERT_GE(got.size(), 3u);
    EXPECT_LE(got.size(), 7u);
    for (size_t i = 0; i < got.size(); ++i) {
        EXPECT_EQ(got[i].strFrom, Addr(11));
        EXPECT_EQ(got[i].bytes, (std::vector<uint8_t>{'j', 'u', 'n', 'k'}));
        if (i > 0) {
            // Checks the pause itself, as the count alone would also accept a burst. 150 instead
            // of 200 ms allows for jitter on the receiving side.
            EXPECT_GE(got[i].nAtMs - got[i - 1].nAtMs, 150) << i;
        }
    }
    EXPECT_EQ(m_sim.Requests().size(), 1u) << "one request, many answers";

    // Told to stop: a new request is answered once (the answer of the first one
    // still on its way goes to the first socket, and is the last of its kind).
    ASSERT_EQ(m_sim.UpdateUnit(nId, [](SIM_UNIT& unit) { unit.nRepeatMs = 0; }), 0);
    EXPECT_EQ(Broadcast(700).size(), 1u);
}

// A flood of junk requests (here 2,400 datagrams of 1,200 bytes) prints a
// bounded log: ten requests a second one by one, each cut to 64 bytes of hex,
// and one line a second that counts the rest. Every request is accounted for.
TEST_F(SimulatorTest, TheLogOfAFloodOfRequestsIsBounded)
{
    struct LOG {
        std::mutex mutex;
        std::condition_variable cv;
        std::vector<std::string> lines;
    };
    // The log is shared with the callback, which holds its own reference. The simulator belongs to
    // the fixture and outlives this function's locals, so an event during its teardown still finds
    // a valid log.
    auto pLog = std::make_shared<LOG>();
    m_sim.AddUnit(MakeUnit(11, 'D'));
    SIM_CONFIG config;
    // The junk comes from outside the segment, so that only the requests that
    // keep the test in step are answered.
    config.strSegmentAddr = Addr(0);
    config.nSegmentBits = 24;
    config.onEvent = [pLog](const std::string& text) {
        // Events can arrive on a thread of the simulator while the test thread waits on the same
        // log, so the lines are guarded by the mutex.
        std::lock_guard<std::mutex> lock(pLog->mutex);
        pLog->lines.push_back(text);
        pLog->cv.notify_all();
    };
    ASSERT_EQ(m_sim.Start(config), 0);

    constexpr int BATCHES = 60;
    constexpr int BATCH = 40;
    const std::string junk(1200, '\x7f');
    CSocket s = CSocket::Create(SOCK_DGRAM);
    ASSERT_EQ(SockBind(s, m_strLocal.c_str(), 0), 0);
    ASSERT_EQ(SockSetBroadcast(s, true), 0);
    CSocket outside = CSocket::Create(SOCK_DGRAM);
    ASSERT_EQ(SockBind(outside, "127.0.0.1", 0), 0);
    ASSERT_EQ(SockSetBroadcast(outside, true), 0);
    sockaddr_in to;
    ASSERT_TRUE(MakeSockAddr("255.255.255.255", m_sim.DiscoveryPort(), &to));
    const auto t0 = Clock::now();
    for (int b = 0; b < BATCHES; ++b) {
        for (int i = 0; i < BATCH; ++i)
            ASSERT_EQ(SockSendTo(outside, junk.data(), junk.size(), to), static_cast<ssize_t>(junk.size()));
        // A request that is answered: the batch before it has been read.
        ASSERT_EQ(SockSendTo(s, "LN", 2, to), 2);
        // Waiting for the reply keeps the sender in step with the simulator. Sending all 2,400
        // datagrams at once could overflow the socket buffer, and the lost ones would break the
        // exact count below.
        ASSERT_EQ(SockWaitReadable(s, 10000), 1) << b;
        char buf[64];
        // Takes the reply off the socket, so that the wait after the next batch cannot be
        // satisfied by an old one.
        ASSERT_EQ(SockRecv(s, buf, sizeof(buf)), 30);
    }
    // The line that counts the rest comes at the end of the second, without another request.
    const std::string more = " more discovery requests (";
    {
        std::unique_lock<std::mutex> lock(pLog->mutex);
        // The predicate is tested before the first wait, so a summary line that was logged before
        // this point is not missed. It must be the last line: an earlier summary does not show
        // that the final second was told.
        EXPECT_TRUE(pLog->cv.wait_for(lock, std::chrono::seconds(5), [&] {
            return !pLog->lines.empty() && pLog->lines.back().find(more) != std::string::npos;
        }));
    }
    m_sim.Stop();   // would tell what a second cut short did not
    // Measured after Stop, so that the time covers any line Stop itself may add. The loop below
    // reads the lines without the mutex and so depends on the events having ended by then.
    const double dSeconds = std::chrono::duration<double>(Clock::now() - t0).count();
    // 60 batches of 40 junk datagrams and one answered request each: 60 * 41 = 2,460. The requests
    // kept and those dropped from the record must add up to exactly this.
    const uint64_t qwSent = BATCHES * (BATCH + 1);
    ASSERT_EQ(m_sim.Requests().size() + m_sim.RequestsDropped(), qwSent);

    uint64_t qwShown = 0;
    uint64_t qwCounted = 0;
    size_t nSummaries = 0;
    size_t nBytes = 0;
    for (const std::string& line : pLog->lines) {
        nBytes += line.size() + 1;
        // 64 bytes in hex with a space each take about 192 characters, which leaves some 100 for
        // the sender and the rest of the line.
        EXPECT_LE(line.size(), 300u) << line;
        if (line.rfind("discovery request from ", 0) == 0) {
            ++qwShown;
        } else if (const size_t at = line.find(more); at != std::string::npos) {
            ++nSummaries;
            // The count stands at the start of the line, before the searched text: "37 more
            // discovery requests (" adds 37.
            qwCounted += std::stoull(line.substr(0, at));
        }
    }
    EXPECT_EQ(qwShown + qwCounted, qwSent) << "every request is told or counted";
    // The extra one grants a second that has only begun its full share. A run of 2.5 s gives 3.5,
    // so up to 35 single lines and 3 summaries pass.
    const double dWindows = dSeconds + 1;
    EXPECT_LE(static_cast<double>(qwShown), 10 * dWindows);
    EXPECT_LE(static_cast<double>(nSummaries), dWindows);
    EXPECT_GE(nSummaries, 1u);
    // One line of 1,200 bytes in hex alone would be 3,600 bytes.
    EXPECT_LT(nBytes, 400 * (qwShown + nSummaries) + 1);
}

TEST_F(SimulatorTest, CommandPortAnswersAndFaults)
{
    struct CASE {
        const char* pszName;
        SIM_COMMAND_FAULT eFault;
        unsigned uFaultCommands;
        bool bLfOnly;
        SIM_DUMP_FAULT eDump;
    };
    const CASE units[] = {
        {"plain", SIM_COMMAND_OK, SIM_CMD_ALL, false, SIM_DUMP_OK},                 // .11
        {"refuse", SIM_COMMAND_REFUSE, SIM_CMD_ALL, false, SIM_DUMP_OK},            // .12
        {"silent", SIM_COMMAND_SILENT, SIM_CMD_ALL, false, SIM_DUMP_OK},            // .13
        {"close after 4", SIM_COMMAND_CLOSE_EARLY, SIM_CMD_ALL, false, SIM_DUMP_OK},// .14
        {"LF-only", SIM_COMMAND_OK, SIM_CMD_ALL, true, SIM_DUMP_OK},                // .15
        {"dump silent only", SIM_COMMAND_SILENT, SIM_CMD_DUMP, false, SIM_DUMP_OK}, // .16
        {"oversize dump", SIM_COMMAND_OK, SIM_CMD_ALL, false, SIM_DUMP_OVERSIZE},   // .17
        {"dump without MODEL", SIM_COMMAND_OK, SIM_CMD_ALL, false, SIM_DUMP_NO_MODEL}, // .18
    };
    // Row i becomes host 11 + i and, since units are numbered in the order they are added, unit i.
    // That is why Commands(2) below belongs to .13. A new row must go at the end, or the hosts and
    // numbers used below shift.
    for (int i = 0; i < static_cast<int>(std::size(units)); ++i) {
        SIM_UNIT u = MakeUnit(11 + i, 'D');
        u.byVersion = 105;
        u.byTextVersion = 7;
        u.byModel = 34;
        u.byMode = 3;
        u.nRssi = -61;
        u.eCommandFault = units[i].eFault;
        u.uFaultCommands = units[i].uFaultCommands;
        // Set on every row, but it takes effect just for the one with SIM_COMMAND_CLOSE_EARLY; the
        // plain unit has the same 4 and still sends its whole answer.
        u.nCloseAfterBytes = 4;
        u.bLfOnly = units[i].bLfOnly;
        u.eDumpFault = units[i].eDump;
        m_sim.AddUnit(u);
    }
    SIM_UNIT slow = MakeUnit(19, 'D');
    slow.nByteDelayMs = 50;
    m_sim.AddUnit(slow);
    SIM_UNIT raw = MakeUnit(20, 'D');
    // The explicit length of 11 keeps the zero byte and what follows it (3 + 1 + 5 + 2). Built
    // from the bare literal, the string would end after "odd".
    raw.rawVer = std::string("odd\0bytes\r\n", 11);
    m_sim.AddUnit(raw);
    ASSERT_EQ(m_sim.Start(), 0);

    ANSWER a = Ask(11, VER_WIRE);
    EXPECT_EQ(a.bytes, "SKETCH VER : 105\r\nTEXT VER : 7\r\n");
    EXPECT_TRUE(a.bClosed);
    a = Ask(11, DUMP_WIRE);
    EXPECT_NE(a.bytes.find("\r\nMODEL: 34\r\n"), std::string::npos) << a.bytes;
    EXPECT_NE(a.bytes.find("\r\nID: 3\r\n"), std::string::npos) << a.bytes;
    // The first "ID" anywhere in the dump must be the one of the ID line, so that a client that
    // searches for these two letters lands on the right value.
    EXPECT_EQ(a.bytes.find("ID"), a.bytes.find("ID: 3")) << "no earlier I, D pair";
    EXPECT_EQ(a.bytes.substr(a.bytes.size() - 3), "END");
    EXPECT_EQ(Ask(11, RSSI_WIRE).bytes, "RSSI : -61\r\n");
    // The commands are kept as they came over the wire, line ending included, and in the order
    // they were asked.
    EXPECT_EQ(m_sim.Commands(0), (std::vector<std::string>{VER_WIRE, DUMP_WIRE, RSSI_WIRE}));

    EXPECT_EQ(Ask(12, VER_WIRE).nConnect, WSAECONNREFUSED);

    a = Ask(13, VER_WIRE, 1200);
    EXPECT_EQ(a.nConnect, 0);
    EXPECT_TRUE(a.bytes.empty());
    EXPECT_FALSE(a.bClosed) << "a silent unit keeps the connection open";
    EXPECT_EQ(m_sim.Commands(2), std::vector<std::string>{VER_WIRE}) << "the command is still recorded";

    a = Ask(14, VER_WIRE);
    EXPECT_EQ(a.bytes, "SKET");
    EXPECT_TRUE(a.bClosed);

    EXPECT_EQ(Ask(15, VER_WIRE).bytes, "SKETCH VER : 105\nTEXT VER : 7\n");

    // This unit's fault mask holds just the dump command, so the same unit answers VER in full and
    // then stays silent on the dump.
    EXPECT_EQ(Ask(16, VER_WIRE).bytes, "SKETCH VER : 105\r\nTEXT VER : 7\r\n");
    a = Ask(16, DUMP_WIRE, 1200);
    EXPECT_TRUE(a.bytes.empty());
    EXPECT_FALSE(a.bClosed);

    a = Ask(17, DUMP_WIRE);
    // An oversized dump runs past 4,096 bytes without its END mark, yet the MODEL line comes early
    // enough that a client which stops reading at that size already has it.
    EXPECT_GT(a.bytes.size(), 4096u);
    EXPECT_EQ(a.bytes.find("END"), std::string::npos);
    EXPECT_LT(a.bytes.find("MODEL: 34"), 4096u);

    a = Ask(18, DUMP_WIRE);
    EXPECT_EQ(a.bytes.find("MODEL"), std::string::npos);
    EXPECT_NE(a.bytes.find("ID: 3\r\n"), std::string::npos);
    EXPECT_EQ(a.bytes.substr(a.bytes.size() - 3), "END");

    a = Ask(19, RSSI_WIRE);
    EXPECT_EQ(a.bytes, "RSSI : -61\r\n");
    EXPECT_GE(a.nFirstByteMs, 40);
    // The answer "RSSI : -61\r\n" is 12 bytes, and at 50 ms a byte that makes 600 ms. The check
    // allows 20 ms less. The first byte is delayed as well, hence the lower limit of 40 ms above.
    EXPECT_GE(a.nTotalMs, 12 * 50 - 20);

    EXPECT_EQ(Ask(20, VER_WIRE).bytes, std::string("odd\0bytes\r\n", 11));

    // Not a command: recorded, no answer, closed.
    a = Ask(11, std::string("HELP\n\0", 6));
    EXPECT_TRUE(a.bytes.empty());
    EXPECT_TRUE(a.bClosed);
    EXPECT_EQ(m_sim.Commands(0).back(), std::string("HELP\n\0", 6));
}

TEST_F(SimulatorTest, ChangesWhileRunningTakeEffectOnReturn)
{
    m_sim.AddUnit(MakeUnit(11, 'D'));
    ASSERT_EQ(m_sim.Start(), 0);

    // No wait stands between this change and the connection after it: the port must already be
    // closed when UpdateUnit returns, and open again after the next change.
    ASSERT_EQ(m_sim.UpdateUnit(0, [](SIM_UNIT& u) { u.eCommandFault = SIM_COMMAND_REFUSE; }), 0);
    EXPECT_EQ(Ask(11, RSSI_WIRE).nConnect, WSAECONNREFUSED);
    ASSERT_EQ(m_sim.UpdateUnit(0, [](SIM_UNIT& u) {
        u.eCommandFault = SIM_COMMAND_OK;
        u.nRssi = -20;
    }), 0);
    EXPECT_EQ(Ask(11, RSSI_WIRE).bytes, "RSSI : -20\r\n");

    // A new address moves the command port and the discovery reply.
    ASSERT_EQ(m_sim.UpdateUnit(0, [this](SIM_UNIT& u) { u.strAddr = Addr(30); }), 0);
    EXPECT_EQ(Ask(11, RSSI_WIRE).nConnect, WSAECONNREFUSED);
    EXPECT_EQ(Ask(30, RSSI_WIRE).bytes, "RSSI : -20\r\n");

    // A unit added while running answers at once.
    SIM_UNIT b = MakeUnit(12, 'S');
    b.byModel = 1;
    // Starts at a value that is not success, so the check for 0 proves that AddUnit wrote it. The
    // returned 1 is the new unit's number, following unit 0.
    int nError = -1;
    EXPECT_EQ(m_sim.AddUnit(b, &nError), 1);
    EXPECT_EQ(nError, 0);
    EXPECT_EQ(Ask(12, VER_WIRE).bytes, "SKETCH VER : 105\r\nTEXT VER : 1\r\n");
    const std::vector<DATAGRAM> dgrams = Broadcast(500);
    EXPECT_EQ(dgrams.size(), 2u);
    EXPECT_NE(From(dgrams, 30), nullptr);
    EXPECT_NE(From(dgrams, 12), nullptr);

    // An address that is not this machine's cannot take a command port.
    SIM_UNIT bad = MakeUnit(13, 'D');
    bad.strAddr = "192.0.2.1";
    EXPECT_EQ(m_sim.AddUnit(bad, &nError), -1);
    // While the simulator runs, AddUnit has to open the port at once, so a bad address shows up
    // here as -1 with the socket error and not later.
    EXPECT_EQ(nError, WSAEADDRNOTAVAIL);
}

TEST_F(SimulatorTest, ConcurrentChangesAndQueries)
{
    SIM_UNIT u = MakeUnit(11, 'D');
    u.nRssi = -10;
    m_sim.AddUnit(u);
    ASSERT_EQ(m_sim.Start(), 0);
    std::atomic<bool> bDone{false};
    std::thread changer([&] {
        for (int i = 0; !bDone; ++i) {
            // The value flips between the two that the reader accepts, and the unit starts with
            // -10, so an answer sent before the first change passes too. Anything else would be a
            // half-made change seen from outside.
            m_sim.UpdateUnit(0, [i](SIM_UNIT& unit) { unit.nRssi = i % 2 == 0 ? -10 : -20; });
            m_sim.Unit(0);
            m_sim.Commands(0);
        }
    });
    for (int i = 0; i < 30; ++i) {
        const std::string bytes = Ask(11, RSSI_WIRE).bytes;
        EXPECT_TRUE(bytes == "RSSI : -10\r\n" || bytes == "RSSI : -20\r\n") << bytes;
    }
    // Must come before the join, as the changer loops until it sees this flag.
    bDone = true;
    changer.join();
    EXPECT_EQ(m_sim.Commands(0).size(), 30u);
}

TEST_F(SimulatorTest, StopIsPromptAndLeavesNothingBehind)
{
    // A sanitizer's runtime starts a helper thread with the first thread: let it start before counting.
    std::thread([] {}).join();
    const int nFds = CountEntries("/proc/self/fd");
    const int nThreads = CountEntries("/proc/self/task");
    {
        // A simulator of its own instead of the fixture's, so that it is destroyed at the end of
        // this block, before the descriptors and threads are counted again.
        CSimulator sim;
        for (int i = 0; i < 5; ++i) {
            SIM_UNIT u = MakeUnit(11 + i, 'D');
            // Unit 0 takes a command and holds the connection open; unit 1 would need 5 s for each
            // byte of its answer. These two are the ones connected to below.
            u.eCommandFault = i == 0 ? SIM_COMMAND_SILENT : SIM_COMMAND_OK;
            u.nByteDelayMs = i == 1 ? 5000 : 0;
            u.nReplyDelayMs = 5000;   // still pending at the stop
            sim.AddUnit(u);
        }
        ASSERT_EQ(sim.Start(), 0);
        EXPECT_GT(CountEntries("/proc/self/fd"), nFds);

        // A held connection and a slow one are in progress when the simulator stops.
        CSocket held = CSocket::Create(SOCK_STREAM);
        CSocket slowly = CSocket::Create(SOCK_STREAM);
        sockaddr_in to;
        ASSERT_TRUE(MakeSockAddr(Addr(11).c_str(), COMMAND_PORT, &to));
        ASSERT_EQ(SockConnect(held, to), 0);
        ASSERT_EQ(SockSend(held, VER_WIRE.data(), VER_WIRE.size()), 5);
        ASSERT_TRUE(MakeSockAddr(Addr(12).c_str(), COMMAND_PORT, &to));
        ASSERT_EQ(SockConnect(slowly, to), 0);
        ASSERT_EQ(SockSend(slowly, VER_WIRE.data(), VER_WIRE.size()), 5);
        // Stop must meet connections that are really being served. Without these waits it could
        // run before either command had been read, and the test would prove nothing about work in
        // progress.
        ASSERT_TRUE(sim.WaitForCommands(0, 1, 2000));
        ASSERT_TRUE(sim.WaitForCommands(1, 1, 2000));

        // Far sooner than any of the waits under way (5 s and more), with room for a busy machine.
        const auto t0 = Clock::now();
        sim.Stop();
        // 2,500 ms is half of the 5,000 ms byte delay, so a Stop that sat out even one such delay
        // would fail.
        EXPECT_LE(MsSince(t0), 2500);
        EXPECT_FALSE(sim.Running());
        // The unit's end is gone: the held connection sees the close.
        ASSERT_EQ(SockWaitReadable(held, 1000), 1);
        char c;
        // Accepts an end of stream as well as a reset, since either one shows that the unit's side
        // is gone.
        EXPECT_LE(SockRecv(held, &c, 1), 0);
        sim.Stop();   // twice is fine
    }
    // The block has also closed the two client sockets by now, so the counts must match exactly;
    // one descriptor or thread left over fails the test.
    EXPECT_EQ(CountEntries("/proc/self/fd"), nFds);
    EXPECT_EQ(CountEntries("/proc/self/task"), nThreads);
}

TEST_F(SimulatorTest, StartFailsCleanlyWhenAPortIsTaken)
{
    // Somebody else holds the command port of the unit's address.
    CSocket squatter = CSocket::Create(SOCK_STREAM);
    ASSERT_EQ(SockSetReuseAddr(squatter, true), 0);   // earlier connections may linger on the port
    ASSERT_EQ(SockBind(squatter, Addr(11).c_str(), COMMAND_PORT), 0);
    // Listening matters: on Linux two sockets that both allow address reuse may share a port as
    // long as neither listens, and the simulator's bind might then succeed.
    ASSERT_EQ(SockListen(squatter, 1), 0);
    // Lets a sanitizer's helper thread come up before the count, as in the stop test.
    std::thread([] {}).join();
    // Counted while the squatter is open, so its descriptor is in both numbers and the comparison
    // shows just what the failed Start left behind.
    const int nFds = CountEntries("/proc/self/fd");
    const int nThreads = CountEntries("/proc/self/task");
    m_sim.AddUnit(MakeUnit(11, 'D'));
    EXPECT_EQ(m_sim.Start(), WSAEADDRINUSE);
    EXPECT_FALSE(m_sim.Running());
    EXPECT_EQ(CountEntries("/proc/self/fd"), nFds);
    EXPECT_EQ(CountEntries("/proc/self/task"), nThreads);
    squatter.Close();
    // The same simulator, with its unit still in place, can start once the port is free: a failed
    // Start does not use it up.
    EXPECT_EQ(m_sim.Start(), 0);
}

TEST_F(SimulatorTest, AReceivedImageRestartsTheUnitWithItsNewVersion)
{
    SIM_UNIT u = MakeUnit(11, 'D');
    u.byVersion = 105;
    u.nVersionAfterUpdate = 106;
    m_sim.AddUnit(u);
    // The image event is what a test outside the process sees of a write.
    std::mutex eventMutex;
    std::condition_variable eventCv;
    std::vector<std::string> imageEvents;
    SIM_CONFIG config;
    config.onEvent = [&](const std::string& text) {
        // Other events pass through this callback too; they are dropped here so that the exact
        // comparison below sees image lines alone.
        if (text.find(": image of ") == std::string::npos)
            return;
        std::lock_guard<std::mutex> lock(eventMutex);
        imageEvents.push_back(text);
        eventCv.notify_all();
    };
    ASSERT_EQ(m_sim.Start(config), 0);

    CTempDir dir("quivo-sim-test");
    const std::vector<uint8_t> image = ImageBytes(3000);
    const std::string path = dir.Write("FWD34.bin", image);
    const WRITE_TARGET target{SEGMENT{m_strLocal, m_sim.Endpoints()}, Addr(11), std::string()};
    ASSERT_EQ(UploadFirmware(target, path.c_str(), UPLOAD_SINK{}), RESULT_OK);

    // The simulator stores the image on its side of the transfer, so the test waits for the record
    // instead of reading it as soon as the upload returns.
    ASSERT_TRUE(m_sim.WaitForImages(0, 1, 5000));
    const std::vector<std::vector<uint8_t>> images = m_sim.Images(0);
    ASSERT_EQ(images.size(), 1u);
    EXPECT_EQ(images[0], image);
    {
        std::unique_lock<std::mutex> lock(eventMutex);
        ASSERT_TRUE(eventCv.wait_for(lock, std::chrono::seconds(5), [&] { return !imageEvents.empty(); }));
        // Comparing the whole list also proves that one upload gave a single event. Size and
        // checksum come from the bytes sent, not from the simulator's copy.
        EXPECT_EQ(imageEvents, std::vector<std::string>{Addr(11) + ": image of 3000 bytes received, MD5 " +
                                                        Md5Hex(image)});
    }
    EXPECT_EQ(m_sim.UpdateRecord(0).strPeerAddr, m_strLocal) << "the unit's own service took the invitation";
    // The new version has to show in three places: the unit's settings here, the VER answer, and
    // byte 4 of the discovery reply.
    EXPECT_EQ(m_sim.Unit(0).byVersion, 106);
    EXPECT_EQ(Ask(11, VER_WIRE).bytes, "SKETCH VER : 106\r\nTEXT VER : 1\r\n");
    const std::vector<DATAGRAM> dgrams = Broadcast(500);
    ASSERT_EQ(dgrams.size(), 1u);
    EXPECT_EQ(dgrams[0].bytes[4], 106);
}

} // namespace
