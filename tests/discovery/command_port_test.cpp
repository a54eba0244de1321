// The command port queries against simulated units over real connections.
#include <fcntl.h>
#include <sys/socket.h>

#include <cstring>
#include <optional>
#include <thread>
#include <vector>

#include "discovery/command_port.h"
#include "net/text.h"
#include "support/sim_segment.h"

namespace {

// Queries simulated units over real TCP connections and checks both the return value and what the
// query leaves in the device table. In the table-driven tests, row i of the case list, simulated
// unit i at Addr(11 + i) and entry i of m_devices belong together, so one index drives setup,
// query and checks. The units are added before StartSim, and PrepareEntry has to fill an entry
// before QueryDeviceInfo or QueryRssi first runs on it. The last two tests call the connect
// helpers directly and look at error codes, waiting times and the state of the socket.
constexpr int32_t PRESET_VERSION = 99;
constexpr int32_t PRESET_TEXT_VERSION = 9;
// Differs from the signals the units send here (-61, -40 and 0), so finding 5 after a query means
// that the query wrote nothing.
constexpr int32_t PRESET_SIGNAL = 5;

// Adds the preparation of a table entry to the simulated segment fixture; the tests share its
// m_sim, m_devices and m_endpoints.
class CommandPortTest : public SimSegmentTest {
protected:
    // Entry nIndex as the discovery leaves it before the query.
    void PrepareEntry(int nIndex, const std::string& addr, int32_t nType)
    {
        DEVICE_INFO& d = m_devices[nIndex];
        std::memset(&d, 0, sizeof(d));
        CopyTextCut(d.szAddr, sizeof(d.szAddr), addr);
        d.nType = nType;
        // The presets match none of the numbers expected from an answer, so a check can tell a
        // field left alone (99 and 9) from one that was read as 0.
        d.nVersion = PRESET_VERSION;
        d.nTextVersion = PRESET_TEXT_VERSION;
        // Model and mode start at -1 because 0 is a result of its own: a dump without the key
        // leaves 0, a query that fails before the dump is complete leaves -1.
        d.nModel = -1;
        d.nMode = -1;
    }
};

struct VER_CASE {
    const char* pszName;
    // The exact bytes the unit answers with; nullopt leaves the simulator to build the answer from
    // the unit's other fields.
    std::optional<std::string> raw;
    bool bLfOnly;
    // 1 means that a complete answer arrived, not that a version was found: the "no keys" row
    // returns 1 and keeps both presets.
    int nResult;
    int32_t nVersion;
    int32_t nTextVersion;
};

std::string Spaces(size_t n)
{
    return std::string(n, ' ');
}

// With a colon the first number is read at character 13 of its line. One extra character in front
// moves a blank there, which the conversion skips, so 105 still comes out; two extra characters
// move the colon there, and the result is 0. An answer lacking its two complete lines within 256
// bytes fails and changes neither version.
TEST_F(CommandPortTest, VersionAnswersAreReadAtTheirFixedPositions)
{
    // "SKETCH VER : 105\r\n" is 18 bytes, "TEXT VER : 7" 12: the padding puts the
    // second LF exactly on byte 256, or one byte past it.
    const VER_CASE cases[] = {
        {"both keys with colons", "SKETCH VER : 105\r\nTEXT VER : 7\r\n", false, 1, 105, 7},
        {"keys without colons", "SKETCH VER 105\r\nTEXT VER 7\r\n", false, 1, 105, 7},
        {"keys one character in", "#SKETCH VER : 105\r\n#TEXT VER : 7\r\n", false, 1, 105, 7},
        {"keys two characters in", "> SKETCH VER : 105\r\n> TEXT VER : 7\r\n", false, 1, 0, 0},
        {"no keys", "HELLO\r\nWORLD\r\n", false, 1, PRESET_VERSION, PRESET_TEXT_VERSION},
        {"minus sign", "SKETCH VER : -5\r\nTEXT VER : 7\r\n", false, 1, -5, 7},
        {"LF-only line ends", std::nullopt, true, 0, PRESET_VERSION, PRESET_TEXT_VERSION},
        {"one line and close", "SKETCH VER : 105\r\n", false, 0, PRESET_VERSION, PRESET_TEXT_VERSION},
        {"second LF on byte 256", "SKETCH VER : 105\r\nTEXT VER : 7" + Spaces(224) + "\r\n", false, 1, 105, 7},
        {"second LF on byte 257", "SKETCH VER : 105\r\nTEXT VER : 7" + Spaces(225) + "\r\n", false, 0,
         PRESET_VERSION, PRESET_TEXT_VERSION},
    };
    const int nCases = static_cast<int>(std::size(cases));
    for (int i = 0; i < nCases; ++i) {
        SIM_UNIT u = MakeUnit(11 + i, 'S');
        // These differ from the presets, so the LF-only row, which has no raw text, would show it
        // if its versions were taken over after all.
        u.byVersion = 105;
        u.byTextVersion = 7;
        u.rawVer = cases[i].raw;
        u.bLfOnly = cases[i].bLfOnly;
        m_sim.AddUnit(u);
    }
    StartSim();
    for (int i = 0; i < nCases; ++i) {
        const VER_CASE& c = cases[i];
        // Type S: the query ends after the version exchange.
        PrepareEntry(i, Addr(11 + i), DEVTYPE_S);
        EXPECT_EQ(QueryDeviceInfo(Segment(), m_devices, i), c.nResult) << c.pszName;
        EXPECT_EQ(m_devices[i].nVersion, c.nVersion) << c.pszName;
        EXPECT_EQ(m_devices[i].nTextVersion, c.nTextVersion) << c.pszName;
        EXPECT_EQ(m_devices[i].nModel, -1) << c.pszName;
        // The exact list also proves that nothing else was sent, in the rows that fail as well as
        // in those that succeed.
        EXPECT_EQ(m_sim.Commands(i), std::vector<std::string>{VER_WIRE}) << c.pszName << ": an S unit skips the dump";
    }
}

struct DUMP_CASE {
    const char* pszName;
    SIM_DUMP_FAULT eFault;
    std::optional<std::string> raw;
    // 1 once the end mark or the size limit has ended the read, even if no key was found; 0 when
    // the connection closes before that.
    int nResult;
    int32_t nModel;
    int32_t nMode;
};

// The number is taken a fixed distance behind the first match of the key, 4 characters for the id.
// In "GRID 42: 7" the match is the "ID" of "GRID", and 4 characters on stands the 2 of 42, so the
// mode becomes 2 and the later "ID: 3" is not looked at. The model comes first: without a usable
// model the id stays 0 too, even where "ID: 3" precedes it.
TEST_F(CommandPortTest, DumpsAreReadUpToTheEndMarkAndSearchedForModelAndId)
{
    const std::string filler = [] {
        std::string s;
        // The filler line has 10 bytes, so the loop stops at exactly 4200, which puts the keys
        // that follow it past byte 4096.
        while (s.size() < 4200)
            s += "PARAM: 0\r\n";
        return s;
    }();
    const DUMP_CASE cases[] = {
        {"model and id", SIM_DUMP_OK, std::nullopt, 1, 34, 3},
        {"no MODEL", SIM_DUMP_NO_MODEL, std::nullopt, 1, 0, 0},
        {"over 4096 bytes, keys first", SIM_DUMP_OVERSIZE, std::nullopt, 1, 34, 3},
        {"keys beyond byte 4096", SIM_DUMP_OK, filler + "MODEL: 5\r\nID: 2\r\nEND", 1, 0, 0},
        {"I, D inside an earlier word", SIM_DUMP_OK, "GRID 42: 7\r\nMODEL: 34\r\nID: 3\r\nEND", 1, 34, 2},
        {"end mark in bytes 2..4 ends the read", SIM_DUMP_OK, "xyEND\r\nMODEL: 34\r\nID: 3\r\nEND", 1, 0, 0},
        {"end mark in bytes 0..2 is not one", SIM_DUMP_OK, "END\r\nMODEL: 34\r\nID: 3\r\nEND", 1, 34, 3},
        {"end mark in bytes 1..3 is not one", SIM_DUMP_OK, "xEND\r\nMODEL: 34\r\nID: 3\r\nEND", 1, 34, 3},
        {"no CR after the model value", SIM_DUMP_OK, "ID: 3\r\nMODEL: 34END", 1, 0, 0},
        {"closed before the end mark", SIM_DUMP_OK, "MODEL: 34\r\nID: 3\r\n", 0, -1, -1},
    };
    const int nCases = static_cast<int>(std::size(cases));
    for (int i = 0; i < nCases; ++i) {
        SIM_UNIT u = MakeUnit(11 + i, 'W');
        u.byVersion = 100;
        // The rows without raw text get their dump from these two values, hence the 34 and 3 they
        // expect.
        u.nDumpModel = 34;
        u.nDumpId = 3;
        u.eDumpFault = cases[i].eFault;
        u.rawDump = cases[i].raw;
        m_sim.AddUnit(u);
    }
    StartSim();
    for (int i = 0; i < nCases; ++i) {
        const DUMP_CASE& c = cases[i];
        PrepareEntry(i, Addr(11 + i), DEVTYPE_N);
        EXPECT_EQ(QueryDeviceInfo(Segment(), m_devices, i), c.nResult) << c.pszName;
        // Holds for the last row too: a dump that fails does not undo the version already stored.
        EXPECT_EQ(m_devices[i].nVersion, 100) << c.pszName << ": the version exchange came first";
        EXPECT_EQ(m_devices[i].nModel, c.nModel) << c.pszName;
        EXPECT_EQ(m_devices[i].nMode, c.nMode) << c.pszName;
    }
}

// The command logs show what reached each unit: the version command and then the dump for a type N
// entry, the signal command alone for QueryRssi.
TEST_F(CommandPortTest, CommandsGoOutWithTheirZeroByteFromTheSelectedAddress)
{
    m_sim.AddUnit(MakeUnit(11, 'W'));
    m_sim.AddUnit(MakeUnit(12, 'D'));
    StartSim();

    PrepareEntry(0, Addr(11), DEVTYPE_N);
    EXPECT_EQ(QueryDeviceInfo(Segment(), m_devices, 0), 1);
    PrepareEntry(1, Addr(12), DEVTYPE_D);
    int32_t nSignal = 0;
    EXPECT_EQ(QueryRssi(Segment(), m_devices, 1, &nSignal), 1);

    EXPECT_EQ(m_sim.Commands(0), (std::vector<std::string>{VER_WIRE, DUMP_WIRE}));
    EXPECT_EQ(m_sim.Commands(1), std::vector<std::string>{RSSI_WIRE});
    for (int nId : {0, 1}) {
        for (const SIM_COMMAND& c : m_sim.CommandLog(nId)) {
            // Room for the longest dotted address, 15 characters, and its terminator.
            char sz[16];
            AddrToText(c.saFrom.sin_addr.s_addr, sz);
            EXPECT_EQ(std::string(sz), m_strLocal) << "the connection leaves from the selected adapter";
        }
    }

    // An address that is not this machine's cannot be bound: the query fails
    // without reaching the unit.
    const SEGMENT elsewhere{"192.0.2.1", m_endpoints};
    // Both entries still hold the addresses of units that answered a moment ago, so the local
    // address is the one thing that can make these queries fail.
    EXPECT_EQ(QueryDeviceInfo(elsewhere, m_devices, 0), 0);
    EXPECT_EQ(QueryRssi(elsewhere, m_devices, 1, &nSignal), 0);
    // The counts are those of the first round, 2 and 1, so no further command arrived.
    EXPECT_EQ(m_sim.Commands(0).size(), 2u);
    EXPECT_EQ(m_sim.Commands(1).size(), 1u);
}

struct RSSI_CASE {
    const char* pszName;
    int nRssi;
    std::optional<std::string> raw;
    SIM_COMMAND_FAULT eFault;
    bool bLfOnly;
    int nResult;
    int32_t nSignal;
};

// A complete line without the key returns 1 but leaves the signal alone, so a caller has to preset
// the variable to notice it. A real 0 is stored like any other number, which the preset of 5 makes
// visible.
TEST_F(CommandPortTest, SignalAnswers)
{
    const RSSI_CASE cases[] = {
        {"minus 61", -61, std::nullopt, SIM_COMMAND_OK, false, 1, -61},
        {"zero", 0, std::nullopt, SIM_COMMAND_OK, false, 1, 0},
        {"key not found", -61, "SIGNAL : -40\r\n", SIM_COMMAND_OK, false, 1, PRESET_SIGNAL},
        {"LF-only", -61, std::nullopt, SIM_COMMAND_OK, true, 0, PRESET_SIGNAL},
        {"refused", -61, std::nullopt, SIM_COMMAND_REFUSE, false, 0, PRESET_SIGNAL},
        {"closed early", -61, std::nullopt, SIM_COMMAND_CLOSE_EARLY, false, 0, PRESET_SIGNAL},
    };
    const int nCases = static_cast<int>(std::size(cases));
    for (int i = 0; i < nCases; ++i) {
        SIM_UNIT u = MakeUnit(11 + i, 'D');
        u.nRssi = cases[i].nRssi;
        u.rawRssi = cases[i].raw;
        u.eCommandFault = cases[i].eFault;
        // Set for all rows, but it matters for the early close alone: the rows with SIM_COMMAND_OK
        // still expect their whole answer.
        u.nCloseAfterBytes = 4;
        u.bLfOnly = cases[i].bLfOnly;
        m_sim.AddUnit(u);
    }
    StartSim();
    for (int i = 0; i < nCases; ++i) {
        PrepareEntry(i, Addr(11 + i), DEVTYPE_D);
        int32_t nSignal = PRESET_SIGNAL;
        EXPECT_EQ(QueryRssi(Segment(), m_devices, i, &nSignal), cases[i].nResult) << cases[i].pszName;
        EXPECT_EQ(nSignal, cases[i].nSignal) << cases[i].pszName;
    }
}

struct SLOW_CASE {
    const char* pszName;
    SIM_COMMAND_FAULT eFault;
    // Picks the commands that the fault or the delay applies to, so a unit can answer VER normally
    // and fall silent at DUMP.
    unsigned uFaultCommands;
    int nByteDelayMs;
    int nResult;
    // The lower bound proves that the query really waited, the upper one that it waited once; both
    // leave room around the 1000 ms for timer rounding and a busy machine.
    int64_t nMinMs;
    int64_t nMaxMs;
};

// Each wait is bounded: a unit that says nothing costs one receive time-out
// (1000 ms), a refusal costs nothing, and a slow unit is fine as long as each
// byte comes within the time-out.
TEST_F(CommandPortTest, SilentAndSlowUnitsCostNoMoreThanTheBoundedWaits)
{
    const SLOW_CASE cases[] = {
        {"refused", SIM_COMMAND_REFUSE, SIM_CMD_ALL, 0, 0, 0, 800},
        {"silent after VER", SIM_COMMAND_SILENT, SIM_CMD_VER, 0, 0, 900, 2500},
        {"silent after DUMP", SIM_COMMAND_SILENT, SIM_CMD_DUMP, 0, 0, 1000, 2800},
        {"20 ms per byte", SIM_COMMAND_OK, SIM_CMD_ALL, 20, 1, 0, 10000},
        {"1300 ms before a byte", SIM_COMMAND_OK, SIM_CMD_VER, 1300, 0, 900, 2500},
    };
    const int nCases = static_cast<int>(std::size(cases));
    for (int i = 0; i < nCases; ++i) {
        SIM_UNIT u = MakeUnit(11 + i, 'W');
        u.eCommandFault = cases[i].eFault;
        u.uFaultCommands = cases[i].uFaultCommands;
        u.nByteDelayMs = cases[i].nByteDelayMs;
        u.nDumpModel = 24;
        m_sim.AddUnit(u);
    }
    StartSim();
    for (int i = 0; i < nCases; ++i) {
        const SLOW_CASE& c = cases[i];
        PrepareEntry(i, Addr(11 + i), DEVTYPE_N);
        const auto t0 = std::chrono::steady_clock::now();
        EXPECT_EQ(QueryDeviceInfo(Segment(), m_devices, i), c.nResult) << c.pszName;
        const int64_t nMs = MsSince(t0);
        EXPECT_GE(nMs, c.nMinMs) << c.pszName;
        EXPECT_LE(nMs, c.nMaxMs) << c.pszName;
    }
    // Entry 3 is the row with 20 ms per byte: the total may exceed one time-out because the wait
    // starts anew with each byte.
    EXPECT_EQ(m_devices[3].nModel, 24) << "the slow unit answered in full";

    // The signal query has the same bounds.
    PrepareEntry(0, Addr(12), DEVTYPE_D);
    ASSERT_EQ(m_sim.UpdateUnit(1, [](SIM_UNIT& u) { u.uFaultCommands = SIM_CMD_RSSI; }), 0);
    int32_t nSignal = PRESET_SIGNAL;
    const auto t0 = std::chrono::steady_clock::now();
    EXPECT_EQ(QueryRssi(Segment(), m_devices, 0, &nSignal), 0);
    const int64_t nMs = MsSince(t0);
    EXPECT_GE(nMs, 900);
    EXPECT_LE(nMs, 2500);
    EXPECT_EQ(nSignal, PRESET_SIGNAL);
}

// A unit that trickles an answer a byte at a time, each byte well within the
// receive time-out, is still cut off once the answer's deadline has passed.
TEST_F(CommandPortTest, EachAnswerHasADeadlineOfItsOwn)
{
    struct TRICKLE_CASE {
        const char* pszName;
        unsigned uSlowCommand;
        int32_t nType;
        int nDeadlineMs;
    };
    const TRICKLE_CASE cases[] = {
        {"version answer", SIM_CMD_VER, DEVTYPE_N, VERSION_ANSWER_DEADLINE_MS},
        {"dump", SIM_CMD_DUMP, DEVTYPE_N, DUMP_ANSWER_DEADLINE_MS},
        {"signal answer", SIM_CMD_RSSI, DEVTYPE_D, SIGNAL_ANSWER_DEADLINE_MS},
    };
    // Has to stay below the receive time-out of 1000 ms, otherwise the first gap would end the
    // query and the deadline would never be reached.
    constexpr int BYTE_DELAY_MS = 900;
    const int nCases = static_cast<int>(std::size(cases));
    for (int i = 0; i < nCases; ++i) {
        SIM_UNIT u = MakeUnit(11 + i, 'W');
        u.uFaultCommands = cases[i].uSlowCommand;
        u.nByteDelayMs = BYTE_DELAY_MS;
        u.nDumpModel = 24;
        // Long enough that the whole answer would take far longer than its deadline.
        u.rawVer = "SKETCH VER : 105" + std::string(40, ' ') + "\r\nTEXT VER : 7\r\n";
        // 10 + 40 + 2 makes 52 bytes, about 47 seconds at 900 ms each; the version answer above
        // has 72 bytes, about 65 seconds.
        u.rawRssi = "RSSI : -61" + std::string(40, ' ') + "\r\n";
        m_sim.AddUnit(u);
        PrepareEntry(i, Addr(11 + i), cases[i].nType);
    }
    StartSim();

    // The cases run side by side: each waits out its own deadline.
    std::vector<int> results(nCases, -1);
    // Sized before the threads start and never resized while they run: each thread writes its own
    // elements, so no lock is needed.
    std::vector<int64_t> elapsed(nCases, 0);
    std::vector<int32_t> signals(nCases, PRESET_SIGNAL);
    std::vector<std::thread> threads;
    for (int i = 0; i < nCases; ++i) {
        // The index is captured by value because the loop goes on changing its own i while the
        // thread runs; the rest is captured by reference and outlives the threads, which are
        // joined below.
        threads.emplace_back([&, i] {
            const auto t0 = std::chrono::steady_clock::now();
            results[i] = cases[i].uSlowCommand == SIM_CMD_RSSI ? QueryRssi(Segment(), m_devices, i, &signals[i])
                                                               : QueryDeviceInfo(Segment(), m_devices, i);
            elapsed[i] = MsSince(t0);
        });
    }
    for (std::thread& t : threads)
        t.join();
    for (int i = 0; i < nCases; ++i) {
        const TRICKLE_CASE& c = cases[i];
        EXPECT_EQ(results[i], 0) << c.pszName;
        // The deadline, not the first slow byte, ended it; and not much later.
        EXPECT_GE(elapsed[i], c.nDeadlineMs - BYTE_DELAY_MS) << c.pszName;
        EXPECT_LE(elapsed[i], c.nDeadlineMs + 3000) << c.pszName;
    }
    // Row 2 is the signal query, the one row that is handed an element of signals.
    EXPECT_EQ(signals[2], PRESET_SIGNAL) << "a query cut off leaves the signal as it was";
}

TEST_F(CommandPortTest, ConnectWithTimeoutReportsRefusalAndTimeOut)
{
    // A listener whose accept queue is full drops further connection requests,
    // so the connection neither succeeds nor is refused.
    CSocket listener = CSocket::Create(SOCK_STREAM);
    // Port 0 lets the system choose a free port, which is read back below to build the target
    // address.
    ASSERT_EQ(SockBind(listener, Addr(20).c_str(), 0), 0);
    ASSERT_EQ(SockListen(listener, 0), 0);
    uint16_t wPort = 0;
    ASSERT_EQ(SockLocalPort(listener, &wPort), 0);
    sockaddr_in to;
    ASSERT_TRUE(MakeSockAddr(Addr(20).c_str(), wPort, &to));
    std::vector<CSocket> fillers;
    // Nothing accepts these connections, so they fill the queue. They are non-blocking so that the
    // loop itself cannot hang, their results do not matter, and the vector keeps them open during
    // the timed attempt.
    for (int i = 0; i < 4; ++i) {
        fillers.push_back(CSocket::Create(SOCK_STREAM));
        SockSetNonBlocking(fillers.back(), true);
        SockConnect(fillers.back(), to);
    }
    CSocket s = CSocket::Create(SOCK_STREAM);
    ASSERT_EQ(SockSetNonBlocking(s, true), 0);
    auto t0 = std::chrono::steady_clock::now();
    // The time-out is given in seconds: 1 here, hence the bounds of 900 and 2500 ms.
    EXPECT_EQ(ConnectWithTimeout(s, to, 1), WSAETIMEDOUT);
    int64_t nMs = MsSince(t0);
    EXPECT_GE(nMs, 900);
    EXPECT_LE(nMs, 2500);

    // Refused: over at once, long before the time-out (a busy machine has room).
    listener.Close();
    fillers.clear();
    CSocket r = CSocket::Create(SOCK_STREAM);
    t0 = std::chrono::steady_clock::now();
    // With 10 seconds allowed, finishing within 2500 ms shows that the refusal ended the wait and
    // not the time-out.
    EXPECT_EQ(ConnectAndDrain(r, to, 10), WSAECONNREFUSED);
    EXPECT_LE(MsSince(t0), 2500);
    EXPECT_EQ(fcntl(r.Fd(), F_GETFL) & O_NONBLOCK, 0) << "blocking again whatever the result";
}

TEST_F(CommandPortTest, ConnectAndDrainLeavesABlockingSocketWithTheReceiveTimeOut)
{
    m_sim.AddUnit(MakeUnit(11, 'W'));
    StartSim();
    sockaddr_in to;
    ASSERT_TRUE(MakeSockAddr(Addr(11).c_str(), m_endpoints.wCommandPort, &to));
    CSocket s = CSocket::Create(SOCK_STREAM);
    ASSERT_EQ(ConnectAndDrain(s, to, 1), 0);
    // The receive time-out works on a blocking socket only; with O_NONBLOCK still set, a read
    // without data would return at once.
    EXPECT_EQ(fcntl(s.Fd(), F_GETFL) & O_NONBLOCK, 0);
    timeval tv{};
    socklen_t nLen = sizeof(tv);
    ASSERT_EQ(getsockopt(s.Fd(), SOL_SOCKET, SO_RCVTIMEO, &tv, &nLen), 0);
    EXPECT_EQ(tv.tv_sec * 1000 + tv.tv_usec / 1000, 1000);
}

} // namespace
