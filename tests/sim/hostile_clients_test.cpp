// The simulator under clients that never stop sending: what it keeps is capped
// (the newest records, with a count of the dropped ones), a command connection
// that sends too much is cut off, a unit serves only so many connections and
// upload sessions at once, and an image bigger than a unit can hold is refused.
#include <gtest/gtest.h>
#include <sys/socket.h>

#include <cstdio>
#include <functional>
#include <string>
#include <vector>

#include "net/socket.h"
#include "sim/simulator.h"
#include "sim/update_service.h"
#include "support/sim_segment.h"
#include "support/test_files.h"

namespace {

constexpr int GUARD_MS = 10000;   // hang guard; every wait below ends long before on a sound unit
constexpr const char* ANY_MD5 = "0123456789abcdef0123456789abcdef";

const std::string VER_ANSWER = "SKETCH VER : 105\r\nTEXT VER : 1\r\n";

std::string Tag(const char* pszFormat, int i)
{
    char sz[32];
    std::snprintf(sz, sizeof(sz), pszFormat, i);
    return sz;
}

std::string Invitation(uint16_t wPort, long long nSize)
{
    return "0 " + std::to_string(wPort) + " " + std::to_string(nSize) + " " + ANY_MD5 + "\n";
}

// Sends one datagram and waits for the first answer. Empty when none comes.
std::string Exchange(const CSocket& s, const std::string& text, const sockaddr_in& to)
{
    if (SockSendTo(s, text.data(), text.size(), to) != static_cast<ssize_t>(text.size()))
        return std::string();
    if (SockWaitReadable(s, GUARD_MS) != 1)
        return std::string();
    char buf[2048];
    sockaddr_in from;
    const ssize_t n = SockRecvFrom(s, buf, sizeof(buf), &from);
    return n > 0 ? std::string(buf, static_cast<size_t>(n)) : std::string();
}

class HostileClientsTest : public SimSegmentTest {
protected:
    // A D unit at .nHost, as changed; its id.
    int AddUnit(int nHost, const std::function<void(SIM_UNIT&)>& change = {})
    {
        SIM_UNIT u = MakeUnit(nHost, 'D');
        u.byVersion = 105;
        if (change)
            change(u);
        return m_sim.AddUnit(u);
    }

    // Writes one image into the unit the way the PC does, once the unit has let
    // go of its earlier transfers enough to take it.
    bool SendImage(int nId, int nHost, const std::string& image)
    {
        if (!m_sim.WaitForFreeSession(nId, GUARD_MS))
            return false;
        CSocket listener = CSocket::Create(SOCK_STREAM);
        uint16_t wPort = 0;
        if (SockBind(listener, m_strLocal.c_str(), 0) != 0 || SockListen(listener, 4) != 0 ||
            SockLocalPort(listener, &wPort) != 0)
            return false;
        CSocket udp = CSocket::Create(SOCK_DGRAM);
        sockaddr_in unit;
        if (SockBind(udp, m_strLocal.c_str(), 0) != 0 ||
            !MakeSockAddr(Addr(nHost).c_str(), m_sim.Endpoints().wUpdatePort, &unit))
            return false;
        const std::string invitation = "0 " + std::to_string(wPort) + " " + std::to_string(image.size()) + " " +
                                       Md5Hex(std::vector<uint8_t>(image.begin(), image.end())) + "\n";
        if (Exchange(udp, invitation, unit) != "OK" || SockWaitReadable(listener, GUARD_MS) != 1)
            return false;
        CSocket conn = CSocket::Adopt(accept(listener.Fd(), nullptr, nullptr));
        if (SockSend(conn, image.data(), image.size()) != static_cast<ssize_t>(image.size()))
            return false;
        // The acknowledgement, then the closing answer, as they come.
        std::string back;
        char buf[16];
        while (back.size() < std::to_string(image.size()).size() + 2 && SockWaitReadable(conn, GUARD_MS) == 1) {
            const ssize_t n = SockRecv(conn, buf, sizeof(buf));
            if (n <= 0)
                break;
            back.append(buf, static_cast<size_t>(n));
        }
        return back == std::to_string(image.size()) + "OK";
    }

    CSocket Connect(int nHost)
    {
        CSocket s = CSocket::Create(SOCK_STREAM);
        sockaddr_in to;
        EXPECT_TRUE(MakeSockAddr(Addr(nHost).c_str(), COMMAND_PORT, &to));
        EXPECT_EQ(SockConnect(s, to), 0);
        return s;
    }

    // Reads until the unit closes the connection (true) or nothing comes for the guard.
    static bool ReadToClose(const CSocket& s, std::string* pBytes = nullptr)
    {
        char buf[4096];
        while (SockWaitReadable(s, GUARD_MS) == 1) {
            const ssize_t n = SockRecv(s, buf, sizeof(buf));
            if (n <= 0)
                return true;
            if (pBytes != nullptr)
                pBytes->append(buf, static_cast<size_t>(n));
        }
        return false;
    }
};

// Each kind of record keeps the newest SIM_RECORD_LIMIT and counts the ones it dropped.
TEST_F(HostileClientsTest, RecordsKeepTheNewestAndCountTheDropped)
{
    const int nUnit = AddUnit(11, [](SIM_UNIT& u) {
        // Invitations answered with a refusal: recorded, and no transfer follows.
        u.update.eFault = SIM_UPDATE_BAD_ANSWER;
    });
    const int nWritten = AddUnit(12);
    ASSERT_EQ(m_sim.Start(), 0);

    CSocket udp = CSocket::Create(SOCK_DGRAM);
    ASSERT_EQ(SockBind(udp, m_strLocal.c_str(), 0), 0);
    ASSERT_EQ(SockSetBroadcast(udp, true), 0);
    sockaddr_in discovery;
    ASSERT_TRUE(MakeSockAddr("255.255.255.255", m_sim.DiscoveryPort(), &discovery));
    sockaddr_in update;
    ASSERT_TRUE(MakeSockAddr(Addr(11).c_str(), m_sim.Endpoints().wUpdatePort, &update));

    size_t nImagesSent = 0;
    struct KIND {
        const char* pszName;
        std::function<std::string(int)> tag;
        // Sends record i and returns once the unit has recorded it.
        std::function<bool(const std::string&)> send;
        std::function<std::vector<std::string>()> kept;
        std::function<uint64_t()> dropped;
    };
    const KIND kinds[] = {
        {"discovery requests", [](int i) { return Tag("LN%05d", i); },
         [&](const std::string& text) {
             // Every request is answered by both units, after it was recorded.
             if (Exchange(udp, text, discovery).size() != SIM_REPLY_SIZE || SockWaitReadable(udp, GUARD_MS) != 1)
                 return false;
             char buf[64];
             return SockRecv(udp, buf, sizeof(buf)) == SIM_REPLY_SIZE;
         },
         [&] {
             std::vector<std::string> v;
             for (const SIM_REQUEST& r : m_sim.Requests())
                 v.emplace_back(r.bytes.begin(), r.bytes.end());
             return v;
         },
         [&] { return m_sim.RequestsDropped(); }},
        {"command connections", [](int i) { return Tag("CMD%05d\n", i) + std::string(1, '\0'); },
         [&](const std::string& text) {
             // Not a command: recorded, then the unit ends the connection. The unit lets
             // go of the earlier ones on its own time: the next waits until it has room.
             if (!m_sim.WaitForFreeConnection(nUnit, GUARD_MS))
                 return false;
             const uint64_t qwRefused = m_sim.ConnectionsRefused(nUnit);
             CSocket s = Connect(11);
             SockSend(s, text.data(), text.size());
             return ReadToClose(s) && m_sim.ConnectionsRefused(nUnit) == qwRefused;
         },
         [&] { return m_sim.Commands(nUnit); }, [&] { return m_sim.CommandsDropped(nUnit); }},
        {"update datagrams", [](int i) { return Invitation(static_cast<uint16_t>(1000 + i), 100); },
         [&](const std::string& text) { return Exchange(udp, text, update) == "ERR"; },
         [&] { return m_sim.UpdateRecord(nUnit).datagrams; },
         [&] { return m_sim.UpdateRecord(nUnit).qwDatagramsDropped; }},
        {"images", [](int i) { return Tag("image %d", i); },
         [&](const std::string& image) {
             return SendImage(nWritten, 12, image) && m_sim.WaitForImages(nWritten, ++nImagesSent, GUARD_MS);
         },
         [&] {
             std::vector<std::string> v;
             for (const std::vector<uint8_t>& image : m_sim.Images(nWritten))
                 v.emplace_back(image.begin(), image.end());
             return v;
         },
         [&] { return m_sim.ImagesDropped(nWritten); }},
    };

    constexpr int EXTRA = 5;
    const int nSent = static_cast<int>(SIM_RECORD_LIMIT) + EXTRA;
    for (const KIND& k : kinds) {
        for (int i = 0; i < nSent; ++i)
            ASSERT_TRUE(k.send(k.tag(i))) << k.pszName << " " << i;
        const std::vector<std::string> kept = k.kept();
        ASSERT_EQ(kept.size(), SIM_RECORD_LIMIT) << k.pszName;
        EXPECT_EQ(kept.front(), k.tag(EXTRA)) << k.pszName << ": the oldest go first";
        EXPECT_EQ(kept.back(), k.tag(nSent - 1)) << k.pszName;
        EXPECT_EQ(k.dropped(), static_cast<uint64_t>(EXTRA)) << k.pszName;
    }

    m_sim.ClearRecords();
    EXPECT_TRUE(m_sim.Requests().empty());
    EXPECT_EQ(m_sim.RequestsDropped(), 0u);
    EXPECT_EQ(m_sim.CommandsDropped(nUnit), 0u);
    ASSERT_TRUE(kinds[1].send(kinds[1].tag(0)));
    EXPECT_EQ(m_sim.Commands(nUnit), std::vector<std::string>{kinds[1].tag(0)});
}

// A client that keeps sending on a command connection is cut off after
// SIM_COMMAND_BYTES_LIMIT bytes: the record keeps exactly those, marked, and the
// unit closes the connection instead of reading on.
TEST_F(HostileClientsTest, ACommandConnectionThatSendsTooMuchIsCutOff)
{
    struct CASE {
        const char* pszName;
        std::string head;
    };
    const CASE cases[] = {
        {"half a command, no line end", "VER"},
        {"a whole command", VER_WIRE},
        {"no line at all", ""},
    };
    const int nUnit = AddUnit(11);
    ASSERT_EQ(m_sim.Start(), 0);

    constexpr size_t CHUNK = 16 * 1024;
    constexpr size_t MOST = 256 * 1024 * 1024;   // far more than the unit may keep
    for (size_t c = 0; c < std::size(cases); ++c) {
        CSocket s = Connect(11);
        std::string sent = cases[c].head;
        ASSERT_EQ(SockSend(s, sent.data(), sent.size()), static_cast<ssize_t>(sent.size())) << cases[c].pszName;
        // Filler without a line end until the unit stops taking it.
        std::string chunk(CHUNK, 'x');
        size_t nSent = sent.size();
        while (nSent < MOST) {
            if (sent.size() < 2 * SIM_COMMAND_BYTES_LIMIT)
                sent += chunk;
            if (SockSend(s, chunk.data(), chunk.size()) <= 0)
                break;
            nSent += chunk.size();
        }
        EXPECT_LT(nSent, MOST) << cases[c].pszName << ": the unit kept reading";
        s.Close();

        const std::vector<SIM_COMMAND> log = m_sim.CommandLog(nUnit);
        ASSERT_EQ(log.size(), c + 1) << cases[c].pszName;
        const SIM_COMMAND& rec = log.back();
        EXPECT_TRUE(rec.bOverLimit) << cases[c].pszName;
        EXPECT_EQ(rec.bytes, sent.substr(0, SIM_COMMAND_BYTES_LIMIT)) << cases[c].pszName;
    }

    // A client that stays within the limit is served as before.
    CSocket s = Connect(11);
    ASSERT_EQ(SockSend(s, VER_WIRE.data(), VER_WIRE.size()), 5);
    std::string answer;
    EXPECT_TRUE(ReadToClose(s, &answer));
    EXPECT_EQ(answer, VER_ANSWER);
}

// With SIM_CONNECTION_LIMIT connections in service, the next one is closed at
// once without being read; once one of them ends, the unit serves again.
TEST_F(HostileClientsTest, ConnectionsBeyondTheLimitAreClosedAtOnce)
{
    const int nUnit = AddUnit(11, [](SIM_UNIT& u) {
        // Holds every DUMP connection open without a word; answers VER.
        u.eCommandFault = SIM_COMMAND_SILENT;
        u.uFaultCommands = SIM_CMD_DUMP;
    });
    ASSERT_EQ(m_sim.Start(), 0);

    std::vector<CSocket> held;
    for (int i = 0; i < SIM_CONNECTION_LIMIT; ++i) {
        held.push_back(Connect(11));
        ASSERT_EQ(SockSend(held.back(), DUMP_WIRE.data(), DUMP_WIRE.size()), 6);
    }
    ASSERT_TRUE(m_sim.WaitForCommands(nUnit, SIM_CONNECTION_LIMIT, GUARD_MS)) << "every held connection is served";

    CSocket extra = Connect(11);
    SockSend(extra, VER_WIRE.data(), VER_WIRE.size());   // may already fail: the unit closed it
    std::string bytes;
    EXPECT_TRUE(ReadToClose(extra, &bytes)) << "a silent unit would hold it for a minute";
    EXPECT_TRUE(bytes.empty()) << bytes;
    EXPECT_EQ(m_sim.ConnectionsRefused(nUnit), 1u);
    EXPECT_EQ(m_sim.Commands(nUnit).size(), static_cast<size_t>(SIM_CONNECTION_LIMIT)) << "it was not read";

    // One held connection ends: the unit takes a new one again once it has noticed.
    held.front().Close();
    ASSERT_TRUE(m_sim.WaitForFreeConnection(nUnit, GUARD_MS));
    CSocket s = Connect(11);
    SockSend(s, VER_WIRE.data(), VER_WIRE.size());
    std::string answer;
    EXPECT_TRUE(ReadToClose(s, &answer));
    EXPECT_EQ(answer, VER_ANSWER);
    EXPECT_EQ(m_sim.ConnectionsRefused(nUnit), 1u);
}

// The update service refuses an image bigger than SIM_IMAGE_LIMIT at the
// invitation, and serves at most SIM_UPLOAD_SESSION_LIMIT transfers at once;
// with a challenge the same, refused before the challenge.
TEST_F(HostileClientsTest, UpdateServiceRefusesOversizeImagesAndSessionsBeyondTheLimit)
{
    struct SCHEME {
        const char* pszName;
        SIM_AUTH eAuth;
    };
    const SCHEME schemes[] = {{"no authentication", SIM_AUTH_NONE}, {"MD5 challenge", SIM_AUTH_MD5}};
    for (const SCHEME& scheme : schemes) {
        SCOPED_TRACE(scheme.pszName);
        SIM_UPDATE_CONFIG config;
        config.eAuth = scheme.eAuth;
        config.strPassword = "unit-pass";
        CUpdateService service;
        ASSERT_EQ(service.Start(Addr(11), 0, config), 0);
        CSocket udp = CSocket::Create(SOCK_DGRAM);
        ASSERT_EQ(SockBind(udp, m_strLocal.c_str(), 0), 0);
        sockaddr_in unit;
        ASSERT_TRUE(MakeSockAddr(Addr(11).c_str(), service.Port(), &unit));
        // The PC's listener: it takes the unit's connections and never sends an image.
        CSocket listener = CSocket::Create(SOCK_STREAM);
        ASSERT_EQ(SockBind(listener, m_strLocal.c_str(), 0), 0);
        ASSERT_EQ(SockListen(listener, 16), 0);
        uint16_t wPort = 0;
        ASSERT_EQ(SockLocalPort(listener, &wPort), 0);
        // The answer to an invitation, or to the right reply when it is a challenge.
        auto invite = [&](long long nSize) {
            const std::string answer = Exchange(udp, Invitation(wPort, nSize), unit);
            if (answer.rfind("AUTH ", 0) != 0)
                return answer;
            const std::string clientNonce = "c0ffee";
            return Exchange(udp,
                            "200 " + clientNonce + " " +
                                SimExpectedResponse(config.strPassword, answer.substr(5), clientNonce) + "\n",
                            unit);
        };

        struct CASE {
            long long nSize;
            const char* pszAnswer;
        };
        const CASE sizes[] = {
            {2000000000LL, SIM_ANSWER_TOO_BIG},
            {SIM_IMAGE_LIMIT + 1, SIM_ANSWER_TOO_BIG},
            {2147483647LL, SIM_ANSWER_TOO_BIG},
            {SIM_IMAGE_LIMIT, "OK"},
        };
        for (const CASE& c : sizes)
            EXPECT_EQ(invite(c.nSize), c.pszAnswer) << c.nSize;

        // Sessions: the one at the limit's size above is the first; fill up the rest.
        for (int i = 1; i < SIM_UPLOAD_SESSION_LIMIT; ++i)
            ASSERT_EQ(invite(100), "OK") << i;
        std::vector<CSocket> sessions;
        for (int i = 0; i < SIM_UPLOAD_SESSION_LIMIT; ++i) {
            ASSERT_EQ(SockWaitReadable(listener, GUARD_MS), 1) << "the unit connects for every OK";
            sessions.push_back(CSocket::Adopt(accept(listener.Fd(), nullptr, nullptr)));
            ASSERT_TRUE(sessions.back().Valid());
        }
        EXPECT_EQ(Exchange(udp, Invitation(wPort, 100), unit), SIM_ANSWER_BUSY);

        // One session ends: once the unit has let go of it, it takes an invitation again.
        sessions.front().Close();
        ASSERT_TRUE(service.WaitForTransfers(1, GUARD_MS));
        ASSERT_TRUE(service.WaitForFreeSession(GUARD_MS));
        EXPECT_EQ(invite(100), "OK");
        service.Stop();
    }
}

} // namespace
