// The discovery broadcast and the decoding of its replies, over loopback.
#include <sys/socket.h>

#include <atomic>
#include <cstring>
#include <set>
#include <thread>
#include <vector>

#include "discovery/command_port.h"
#include "discovery/discovery.h"
#include "discovery/search_job.h"
#include "support/sim_segment.h"

namespace {

// Adds nothing of its own: the simulator, the device table, the local address and the endpoints
// used below come from SimSegmentTest.
class DiscoveryTest : public SimSegmentTest {};

// One row is a reply's input bytes followed by the expected outcome. nResult is the parser's
// return value; nModel and nMode are compared only when it is 1, so their values in the rejected
// rows have no effect.
struct DECODE_CASE {
    const char* pszName;
    char chType;
    uint8_t byVersion;
    uint8_t byModel;
    uint8_t byMode;
    uint8_t byPassword;
    int nResult;
    int32_t nType;
    int32_t nModel;
    int32_t nMode;
};

// Each reply goes from a unit's address to the PC's socket; the decoding is
// checked field by field.
TEST_F(DiscoveryTest, EveryTypeLetterDecodes)
{
    // Version thresholds are tested on both sides: L changes type between 199 and 200, W yields
    // its model from 104 on. For S, password byte 1 turns the expected mode into 0x81 or 0x82,
    // while byte 2 leaves MODE_UPDATE as it is. Mode 5 gives -1 even with a password.
    const DECODE_CASE cases[] = {
        {"T", 'T', 110, 9, 9, 1, 1, DEVTYPE_T, -1, -1},
        {"L below 200", 'L', 199, 9, 9, 0, 1, DEVTYPE_WIFI, -1, -1},
        {"L from 200", 'L', 200, 9, 9, 0, 1, DEVTYPE_D, -1, -1},
        {"W below 104", 'W', 103, 24, 9, 0, 1, DEVTYPE_N, -1, -1},
        {"W from 104", 'W', 104, 24, 9, 0, 1, DEVTYPE_N, 24, -1},
        {"W with a nameless id", 'W', 104, 29, 9, 0, 1, DEVTYPE_N, 29, -1},
        {"S model 0", 'S', 210, 0, 0, 0, 0, DEVTYPE_S, -1, -1},
        {"S model 3", 'S', 210, 3, 0, 0, 0, DEVTYPE_S, -1, -1},
        {"S model 9", 'S', 210, 9, 0, 0, 0, DEVTYPE_S, -1, -1},
        {"S normal", 'S', 210, 1, 0, 0, 1, DEVTYPE_S, 1, MODE_NORMAL},
        {"S update", 'S', 210, 2, 1, 0, 1, DEVTYPE_S, 2, MODE_UPDATE},
        {"S update with password", 'S', 210, 2, 1, 1, 1, DEVTYPE_S, 2, 0x82},
        {"S normal with password", 'S', 210, 1, 0, 1, 1, DEVTYPE_S, 1, 0x81},
        {"S odd mode with password", 'S', 210, 1, 5, 1, 1, DEVTYPE_S, 1, -1},
        {"S password byte 2", 'S', 210, 1, 1, 2, 1, DEVTYPE_S, 1, MODE_UPDATE},
        {"D", 'D', 105, 35, 15, 0, 1, DEVTYPE_D, 35, 15},
        {"D high bytes", 'D', 255, 255, 255, 0, 1, DEVTYPE_D, 255, 255},
        {"unknown letter", 'X', 105, 9, 9, 0, 1, DEVTYPE_INVALID, -1, -1},
    };

    CSocket pc = CSocket::Create(SOCK_DGRAM);
    // Port 0 lets the system pick a free port, so it has to be read back before the destination
    // address can be built.
    ASSERT_EQ(SockBind(pc, m_strLocal.c_str(), 0), 0);
    uint16_t wPcPort = 0;
    ASSERT_EQ(SockLocalPort(pc, &wPcPort), 0);
    sockaddr_in toPc;
    ASSERT_TRUE(MakeSockAddr(m_strLocal.c_str(), wPcPort, &toPc));
    CSocket unit = CSocket::Create(SOCK_DGRAM);
    // The unit's socket is bound to the unit's own address because the expected szAddr and source
    // port come from the datagram's sender, not from its contents.
    ASSERT_EQ(SockBind(unit, Addr(11).c_str(), 0), 0);
    uint16_t wUnitPort = 0;
    ASSERT_EQ(SockLocalPort(unit, &wUnitPort), 0);

    for (const DECODE_CASE& c : cases) {
        SIM_UNIT u = MakeUnit(11, c.chType);
        u.byVersion = c.byVersion;
        // 250 lies above 127, so reading the byte as a signed char would give -6 and fail the
        // check on nTextVersion.
        u.byTextVersion = 250;
        u.byModel = c.byModel;
        u.byMode = c.byMode;
        u.byPassword = c.byPassword;
        const std::vector<uint8_t> reply = BuildDiscoveryReply(u);
        ASSERT_EQ(SockSendTo(unit, reply.data(), reply.size(), toPc), 30);
        ASSERT_EQ(SockWaitReadable(pc, 2000), 1);
        // The same slot serves every row. Without the 0xAB fill, a field the parser failed to
        // write could still hold a matching value from the row before.
        std::memset(&m_devices[3], 0xAB, sizeof(DEVICE_INFO));
        sockaddr_in from;
        EXPECT_EQ(ParseDiscoveryReply(pc, &from, m_devices, 3), c.nResult) << c.pszName;

        const DEVICE_INFO& d = m_devices[3];
        EXPECT_EQ(d.nType, c.nType) << c.pszName;
        EXPECT_EQ(std::string(d.szAddr), Addr(11)) << c.pszName;
        EXPECT_EQ(ntohs(d.saFrom.sin_port), wUnitPort) << c.pszName;
        EXPECT_EQ(0, std::memcmp(d.abMac, u.abMac, 6)) << c.pszName;
        // The expected raw bytes in order: version, text version, marker, type letter. They are
        // checked for rejected rows too, as are the type, address and MAC.
        const uint8_t abReply[4] = {c.byVersion, 250, '_', static_cast<uint8_t>(c.chType)};
        EXPECT_EQ(0, std::memcmp(d.abReply, abReply, 4)) << c.pszName;
        EXPECT_EQ(d.nVersion, c.byVersion) << c.pszName;
        EXPECT_EQ(d.nTextVersion, 250) << c.pszName << ": bytes are unsigned";
        if (c.nResult == 1) {
            EXPECT_EQ(d.nModel, c.nModel) << c.pszName;
            EXPECT_EQ(d.nMode, c.nMode) << c.pszName;
        }
    }
}

// Sends three bad replies one at a time and checks both the return value 0 and what became of the
// entry. A wrong size must leave the entry untouched, whereas a wrong marker is noticed only after
// some fields are stored.
TEST_F(DiscoveryTest, DatagramsOfTheWrongSizeOrMarkerAreIgnored)
{
    CSocket pc = CSocket::Create(SOCK_DGRAM);
    ASSERT_EQ(SockBind(pc, m_strLocal.c_str(), 0), 0);
    uint16_t wPcPort = 0;
    ASSERT_EQ(SockLocalPort(pc, &wPcPort), 0);
    sockaddr_in toPc;
    ASSERT_TRUE(MakeSockAddr(m_strLocal.c_str(), wPcPort, &toPc));
    CSocket unit = CSocket::Create(SOCK_DGRAM);
    ASSERT_EQ(SockBind(unit, Addr(11).c_str(), 0), 0);

    struct {
        const char* pszName;
        SIM_DISCOVERY_FAULT eFault;
        char chMarker;
        bool bStored;   // the reply's fields are stored before its marker is checked
    } const cases[] = {
        {"31 bytes", SIM_DISCOVERY_LONG, '_', false},
        {"29 bytes", SIM_DISCOVERY_SHORT, '_', false},
        {"wrong marker", SIM_DISCOVERY_OK, '-', true},
    };
    for (const auto& c : cases) {
        SIM_UNIT u = MakeUnit(11, 'D');
        u.eDiscoveryFault = c.eFault;
        u.chMarker = c.chMarker;
        u.byModel = 34;
        const std::vector<uint8_t> reply = BuildDiscoveryReply(u);
        // The length is taken from the built reply, as the fault makes it 31 or 29 bytes instead
        // of 30.
        ASSERT_EQ(SockSendTo(unit, reply.data(), reply.size(), toPc), static_cast<ssize_t>(reply.size()));
        ASSERT_EQ(SockWaitReadable(pc, 2000), 1);
        std::memset(&m_devices[0], 0xAB, sizeof(DEVICE_INFO));
        sockaddr_in from;
        EXPECT_EQ(ParseDiscoveryReply(pc, &from, m_devices, 0), 0) << c.pszName;
        if (c.bStored) {
            EXPECT_EQ(m_devices[0].nType, DEVTYPE_INVALID) << c.pszName;
            EXPECT_EQ(std::string(m_devices[0].szAddr), Addr(11)) << c.pszName;
            // The datagram carries model 34 and the slot was filled with 0xAB bytes, so 34 can
            // appear here only if decoding ran on past the marker.
            EXPECT_NE(m_devices[0].nModel, 34) << c.pszName << ": decoding stops at the marker";
        } else {
            // Both structs start from the same memset, padding included, so a plain byte
            // comparison detects a write anywhere in the entry.
            DEVICE_INFO untouched;
            std::memset(&untouched, 0xAB, sizeof(untouched));
            EXPECT_EQ(0, std::memcmp(&m_devices[0], &untouched, sizeof(untouched))) << c.pszName << ": nothing stored";
        }
        // Nothing of the datagram is left for the next read.
        EXPECT_EQ(SockWaitReadable(pc, 0), 0) << c.pszName;
    }
}

// One search over a segment with every kind of unit: which are accepted, which
// are asked over the command port, and what goes on the wire.
TEST_F(DiscoveryTest, OneSearchOverEveryKindOfUnit)
{
    // Listed and queried are separate outcomes: "L LF-only" is asked but not listed, and "D 35/15"
    // is listed without being asked. Type, model and mode are compared only for listed units, so
    // the zeros in the other rows are fillers.
    struct UNIT_CASE {
        const char* pszName;
        char chType;
        uint8_t byVersion;
        uint8_t byModel;
        uint8_t byMode;
        uint8_t byPassword;
        SIM_DISCOVERY_FAULT eDiscovery;
        char chMarker;
        SIM_COMMAND_FAULT eCommand;
        bool bListed;
        bool bQueried;
        int32_t nType;
        int32_t nModel;
        int32_t nMode;
    };
    // Queried units answer the dump with MODEL 24 and ID 3.
    const UNIT_CASE cases[] = {
        {"L 199", 'L', 199, 0, 0, 0, SIM_DISCOVERY_OK, '_', SIM_COMMAND_OK, true, true, DEVTYPE_WIFI, 24, 3},
        {"L 200", 'L', 200, 0, 0, 0, SIM_DISCOVERY_OK, '_', SIM_COMMAND_OK, true, true, DEVTYPE_D, 24, 3},
        {"W 103", 'W', 103, 40, 0, 0, SIM_DISCOVERY_OK, '_', SIM_COMMAND_OK, true, true, DEVTYPE_N, 24, 3},
        {"W 104", 'W', 104, 40, 0, 0, SIM_DISCOVERY_OK, '_', SIM_COMMAND_OK, true, false, DEVTYPE_N, 40, -1},
        {"T", 'T', 110, 0, 0, 0, SIM_DISCOVERY_OK, '_', SIM_COMMAND_OK, true, true, DEVTYPE_T, 24, 3},
        {"S model 0", 'S', 210, 0, 0, 0, SIM_DISCOVERY_OK, '_', SIM_COMMAND_OK, false, false, 0, 0, 0},
        {"S model 3", 'S', 210, 3, 0, 0, SIM_DISCOVERY_OK, '_', SIM_COMMAND_OK, false, false, 0, 0, 0},
        {"S model 9", 'S', 210, 9, 0, 0, SIM_DISCOVERY_OK, '_', SIM_COMMAND_OK, false, false, 0, 0, 0},
        {"S 2/1/1", 'S', 210, 2, 1, 1, SIM_DISCOVERY_OK, '_', SIM_COMMAND_OK, true, false, DEVTYPE_S, 2, 0x82},
        {"D 35/15", 'D', 105, 35, 15, 0, SIM_DISCOVERY_OK, '_', SIM_COMMAND_OK, true, false, DEVTYPE_D, 35, 15},
        {"X answering", 'X', 105, 0, 0, 0, SIM_DISCOVERY_OK, '_', SIM_COMMAND_OK, true, true, DEVTYPE_INVALID, 24, 3},
        {"Y refusing", 'Y', 105, 0, 0, 0, SIM_DISCOVERY_OK, '_', SIM_COMMAND_REFUSE, false, false, 0, 0, 0},
        {"L LF-only", 'L', 150, 0, 0, 0, SIM_DISCOVERY_OK, '_', SIM_COMMAND_OK, false, true, 0, 0, 0},
        {"wrong marker", 'D', 105, 35, 0, 0, SIM_DISCOVERY_OK, '-', SIM_COMMAND_OK, false, false, 0, 0, 0},
        {"31 bytes", 'D', 105, 35, 0, 0, SIM_DISCOVERY_LONG, '_', SIM_COMMAND_OK, false, false, 0, 0, 0},
        {"29 bytes", 'D', 105, 35, 0, 0, SIM_DISCOVERY_SHORT, '_', SIM_COMMAND_OK, false, false, 0, 0, 0},
        {"silent", 'D', 105, 35, 0, 0, SIM_DISCOVERY_SILENT, '_', SIM_COMMAND_OK, false, false, 0, 0, 0},
    };
    const int nCases = static_cast<int>(std::size(cases));
    int nListed = 0;
    // Row i becomes host 11 + i and simulator unit i. The checks after the search use the same
    // arithmetic to find a row's table entry and its recorded commands, so units must be added in
    // row order.
    for (int i = 0; i < nCases; ++i) {
        const UNIT_CASE& c = cases[i];
        SIM_UNIT u = MakeUnit(11 + i, c.chType);
        u.byVersion = c.byVersion;
        u.byModel = c.byModel;
        u.byMode = c.byMode;
        u.byPassword = c.byPassword;
        u.eDiscoveryFault = c.eDiscovery;
        u.chMarker = c.chMarker;
        u.eCommandFault = c.eCommand;
        // 300 and up does not fit in a byte, so a version from the command port cannot be mistaken
        // for the one in the discovery reply. Adding i also exposes an answer credited to the
        // wrong unit.
        u.nSketchVersion = 300 + i;
        u.nDumpModel = 24;
        u.nDumpId = 3;
        u.bLfOnly = std::string(c.pszName) == "L LF-only";
        m_sim.AddUnit(u);
        nListed += c.bListed ? 1 : 0;
    }
    StartSim();

    const int nCount = DiscoverDevices(Segment(), m_devices);
    ASSERT_EQ(nCount, nListed);
    for (int i = 0; i < nCases; ++i) {
        const UNIT_CASE& c = cases[i];
        const int nEntry = FindEntry(nCount, Addr(11 + i));
        const std::vector<std::string> commands = m_sim.Commands(i);
        // bQueried stands for commands the simulator recorded. "Y refusing" has the same kind of
        // unknown letter as "X answering", but its port refuses, so no command is expected there.
        if (c.bQueried) {
            ASSERT_FALSE(commands.empty()) << c.pszName;
            EXPECT_EQ(commands[0], VER_WIRE) << c.pszName;
        } else {
            EXPECT_TRUE(commands.empty()) << c.pszName;
        }
        if (!c.bListed) {
            EXPECT_EQ(nEntry, -1) << c.pszName;
            continue;
        }
        ASSERT_NE(nEntry, -1) << c.pszName;
        const DEVICE_INFO& d = m_devices[nEntry];
        EXPECT_EQ(d.nType, c.nType) << c.pszName;
        EXPECT_EQ(d.nModel, c.nModel) << c.pszName;
        EXPECT_EQ(d.nMode, c.nMode) << c.pszName;
        EXPECT_EQ(d.nVersion, c.bQueried ? 300 + i : c.byVersion) << c.pszName;
        if (c.bQueried) {
            // The whole list is compared, so a repeated or additional command would fail as well.
            // Units that were asked but not listed have only their first command checked, above.
            EXPECT_EQ(commands, (std::vector<std::string>{VER_WIRE, DUMP_WIRE})) << c.pszName;
        }
    }

    // One request of exactly two bytes, from the selected address.
    const std::vector<SIM_REQUEST> requests = m_sim.Requests();
    // A count of one also rules out a request that is sent again while the search is waiting.
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].bytes, (std::vector<uint8_t>{0x4C, 0x4E}));
    char sz[16];
    AddrToText(requests[0].saFrom.sin_addr.s_addr, sz);
    EXPECT_EQ(std::string(sz), m_strLocal);
}

// Entries follow the order in which the replies arrive; the first wait is 3 s,
// each later one 1 s from the last datagram.
TEST_F(DiscoveryTest, ArrivalOrderAndTheWaitWindows)
{
    // The replies come at 1500 ms (b) and 1900 ms (a), so the silence should run out at about 2900
    // ms. The reply of c at 4500 ms falls after that, which is why two entries are expected.
    SIM_UNIT a = MakeUnit(11, 'D');
    a.nReplyDelayMs = 1900;
    SIM_UNIT b = MakeUnit(12, 'D');
    b.nReplyDelayMs = 1500;   // first, although added second
    SIM_UNIT c = MakeUnit(13, 'D');
    c.nReplyDelayMs = 4500;   // long after the segment fell silent
    m_sim.AddUnit(a);
    m_sim.AddUnit(b);
    m_sim.AddUnit(c);
    StartSim();

    const auto t0 = std::chrono::steady_clock::now();
    const int nCount = DiscoverDevices(Segment(), m_devices);
    const int64_t nMs = MsSince(t0);
    ASSERT_EQ(nCount, 2);
    EXPECT_EQ(std::string(m_devices[0].szAddr), Addr(12));
    EXPECT_EQ(std::string(m_devices[1].szAddr), Addr(11));
    EXPECT_GE(nMs, 2800);   // 1 s after the second reply
    // Stays below the 4500 ms of the third unit, so a search that waited for it would fail here
    // too.
    EXPECT_LE(nMs, 4300);
}

TEST_F(DiscoveryTest, OnlyRejectedDatagramsEndAfterTheFirstWait)
{
    // Rejected datagrams are not the segment speaking: however many arrive, the
    // search ends the first wait, 3 s, after the request.
    const SIM_DISCOVERY_FAULT faults[] = {SIM_DISCOVERY_OK, SIM_DISCOVERY_LONG, SIM_DISCOVERY_SHORT, SIM_DISCOVERY_SILENT};
    // Unit 0 has the right size but a wrong marker, units 1 and 2 have wrong sizes, and unit 3
    // sends nothing. The delays spread the datagrams over the first 600 ms.
    for (int i = 0; i < 4; ++i) {
        SIM_UNIT u = MakeUnit(11 + i, 'D');
        u.eDiscoveryFault = faults[i];
        u.chMarker = i == 0 ? 'x' : '_';
        u.nReplyDelayMs = 300 * i;
        m_sim.AddUnit(u);
    }
    // This reply is well formed, with the right size and marker, and is rejected only for its
    // model. It covers the last way a datagram can fail to count.
    SIM_UNIT s0 = MakeUnit(20, 'S');
    s0.byModel = 0;
    s0.nReplyDelayMs = 600;
    m_sim.AddUnit(s0);
    StartSim();

    const auto t0 = std::chrono::steady_clock::now();
    EXPECT_EQ(DiscoverDevices(Segment(), m_devices), 0);
    const int64_t nMs = MsSince(t0);
    // The last rejected datagram arrives at about 600 ms. If it started the 1 s silence, the
    // search would end near 1600 ms and miss this lower bound.
    EXPECT_GE(nMs, DISCOVERY_FIRST_WAIT_MS - 100);
    EXPECT_LE(nMs, DISCOVERY_FIRST_WAIT_MS + 1500);
}

// At once: well within the search's first 3 s wait, with room for a busy machine.
constexpr int64_t AT_ONCE_MS = 2000;

TEST_F(DiscoveryTest, AnAddressThatCannotBeBoundFailsAtOnce)
{
    for (const char* pszLocal : {"192.0.2.1", "not an address", ""}) {
        const auto t0 = std::chrono::steady_clock::now();
        // The endpoints are the fixture's usual ones, so only the local address differs from a
        // normal search. The result must be -1, distinct from the 0 of a search that found nobody.
        EXPECT_EQ(DiscoverDevices(SEGMENT{pszLocal, m_endpoints}, m_devices), -1) << pszLocal;
        EXPECT_LE(MsSince(t0), AT_ONCE_MS) << pszLocal;
    }
}

TEST_F(DiscoveryTest, CancellingStopsTheWait)
{
    StartSim();
    CCancelToken token;
    // Starts at -2, a value the test does not expect from the search, so the -1 checked at the end
    // must have been stored by the worker.
    std::atomic<int> nResult{-2};
    std::thread worker([&] {
        // DiscoverDevices takes no token argument, so the scope is opened on the worker, the
        // thread that runs the search. The token and the result are captured by reference and
        // outlive the thread because of the join below.
        CCancelScope scope(&token);
        nResult = DiscoverDevices(Segment(), m_devices);
    });
    // Gives the search time to enter its first 3 s wait. With no units, an ignored cancel would
    // leave about 2.7 s to run, more than AT_ONCE_MS allows.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    const auto t0 = std::chrono::steady_clock::now();
    token.Cancel();
    worker.join();
    EXPECT_LE(MsSince(t0), AT_ONCE_MS);
    EXPECT_EQ(nResult.load(), -1);
}

// More units than the table holds: the first 256 fill it, the rest are read and
// dropped without being asked anything.
TEST_F(DiscoveryTest, ThreeHundredUnitsFillTheTableAndNoMore)
{
    CAddressBlock second;
    ASSERT_TRUE(second.Reserve());
    constexpr int UNITS = 300;
    // Units 0 to 243 take hosts 11 to 254 of the first block. Units 244 to 299 continue in the
    // second block as hosts 11 to 66.
    for (int i = 0; i < UNITS; ++i) {
        // .11 to .254 of our block, then the second block.
        const std::string addr = i < 244 ? Addr(11 + i) : second.Address(11 + i - 244);
        SIM_UNIT u = MakeUnit(11, i < MAX_DEVICES ? 'D' : 'L');
        u.strAddr = addr;
        // The last two MAC bytes carry the unit's number, high byte first: unit 299 gets 1 and 43.
        // This identifies an entry later without depending on its address or arrival order.
        u.abMac[4] = static_cast<uint8_t>(i >> 8);
        u.abMac[5] = static_cast<uint8_t>(i);
        u.byModel = 34;
        // The units that do not fit answer last, and would need a query.
        u.nReplyDelayMs = i < MAX_DEVICES ? 0 : 300;
        ASSERT_GE(m_sim.AddUnit(u), 0);
    }
    StartSim();

    std::vector<std::string> lines;
    SEARCH_SINK sink;
    sink.addLine = [&lines](const std::string& line) { lines.push_back(line); };
    EXPECT_EQ(RunSearchJob(Segment(), m_devices, sink), MAX_DEVICES);
    ASSERT_EQ(lines.size(), static_cast<size_t>(MAX_DEVICES));

    std::set<int> seen;
    for (int i = 0; i < MAX_DEVICES; ++i) {
        EXPECT_EQ(m_devices[i].nType, DEVTYPE_D) << i;
        // Undoes the split made when the units were built: 1 * 256 + 43 gives 299, which the next
        // check would reject as a unit that should not have fitted.
        const int nUnit = m_devices[i].abMac[4] * 256 + m_devices[i].abMac[5];
        EXPECT_LT(nUnit, MAX_DEVICES) << i;
        seen.insert(nUnit);
        // rfind with position 0 is a prefix test. Including " / " in the prefix stops an address
        // ending in .11 from matching a line for .110.
        EXPECT_EQ(lines[static_cast<size_t>(i)].rfind(std::string(m_devices[i].szAddr) + " / ", 0), 0u)
            << "line " << i << " shows entry " << i;
    }
    // 256 different numbers, each below 256, mean that every one of the first 256 units is present
    // exactly once.
    EXPECT_EQ(seen.size(), static_cast<size_t>(MAX_DEVICES));
    for (int i = MAX_DEVICES; i < UNITS; ++i)
        EXPECT_TRUE(m_sim.Commands(i).empty()) << "unit " << i << " was asked although the table was full";
}

} // namespace
