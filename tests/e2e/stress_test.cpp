// Stress without the window: one search answered by 300 units at once, and an
// upload that goes through while other hosts flood the PC's answer socket with
// datagrams and its listener with connections. No crash, no hang, no
// descriptor left open, and the image arrives exactly.
#include <gtest/gtest.h>
#include <arpa/inet.h>
#include <poll.h>
#include <stdlib.h>
#include <sys/socket.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <deque>
#include <fstream>
#include <set>
#include <sstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "discovery/device_table.h"
#include "discovery/search_job.h"
#include "e2e_support.h"
#include "net/adapters.h"
#include "net/socket.h"
#include "net/text.h"
#include "sim/address_pool.h"
#include "sim/simulator.h"
#include "support/sim_segment.h"
#include "update/upload.h"
#include "app/flow/write_command.h"

namespace {

using namespace e2e;

constexpr const char* PASSWORD = "unit-pass";

class StressTest : public SimSegmentTest {
protected:
    void SetUp() override
    {
        setenv("QUIVO_AUTH_PASSWORD", PASSWORD, 1);
        SimSegmentTest::SetUp();
    }
};

// ---- 300 units at once ----

TEST_F(StressTest, ThreeHundredUnitsAnsweringAtOnceFillTheTableAndNoMore)
{
    constexpr int UNITS = 300;
    constexpr int QUERIED = 5;   // the first replies read need the command port, while the rest wait
    CAddressBlock second;
    ASSERT_TRUE(second.Reserve());
    for (int i = 0; i < UNITS; ++i) {
        SIM_UNIT u;
        // .11 to .254 of the first block, then the second block.
        u.strAddr = i < 244 ? Addr(11 + i) : second.Address(11 + i - 244);
        u.abMac[4] = static_cast<uint8_t>(i >> 8);
        u.abMac[5] = static_cast<uint8_t>(i);
        u.bUpdateService = false;   // not needed here: 300 services would only cost threads
        u.nReplyDelayMs = 0;
        if (i < QUERIED) {
            u.chType = 'L';
            u.byVersion = 205;
            u.byModel = 34;
            u.byMode = 3;
        } else if (i % 3 == 0) {
            u.chType = 'D';
            u.byModel = 35;
            u.byMode = 3;
            u.nRssi = -40 - i % 50;
        } else if (i % 3 == 1) {
            u.chType = 'S';
            u.byVersion = 210;
            u.byModel = 1;
            u.byMode = 1;
        } else {
            u.chType = 'W';
            u.byVersion = 104;
            u.byModel = 24;
        }
        ASSERT_GE(m_sim.AddUnit(u), 0);
    }

    const int nFdsBefore = CountOpenFds();
    ASSERT_TRUE(StartSim());
    std::vector<std::string> lines;
    SEARCH_SINK sink;
    sink.addLine = [&lines](const std::string& line) { lines.push_back(line); };
    const auto t0 = Clock::now();
    const int nLines = RunSearchJob(Segment(), m_devices, sink);
    const double dSeconds = SecondsSince(t0);
    m_sim.Stop();
    const int nLeaked = CountOpenFds() - nFdsBefore;
    std::printf("300 units at once: %d lines in %.2f s, leaked %d\n", nLines, dSeconds, nLeaked);

    // The table holds 256 entries; 300 replies fill it, and nothing beyond it is written.
    EXPECT_EQ(nLines, MAX_DEVICES);
    ASSERT_EQ(lines.size(), static_cast<size_t>(nLines));
    std::set<std::string> addrs;
    std::set<int> units;
    for (int i = 0; i < nLines; ++i) {
        const DEVICE_INFO& dev = m_devices[i];
        EXPECT_EQ(lines[static_cast<size_t>(i)].rfind(std::string(dev.szAddr) + " / ", 0), 0u)
            << "line " << i << " must show entry " << i;
        addrs.insert(dev.szAddr);
        units.insert(dev.abMac[4] * 256 + dev.abMac[5]);
        EXPECT_NE(dev.nType, DEVTYPE_INVALID) << "entry " << i;
    }
    EXPECT_EQ(addrs.size(), static_cast<size_t>(nLines)) << "a unit was listed twice";
    EXPECT_EQ(units.size(), static_cast<size_t>(nLines));
    // The units that needed the command port were asked and listed with their dump's model.
    for (int i = 0; i < QUERIED; ++i)
        EXPECT_EQ(m_sim.Commands(i).size(), 3u) << "unit " << i << ": VER, DUMP and RSSI";
    // A few hundred replies pile up while the first units are asked: the wait
    // still ends one silence after the last reply read.
    EXPECT_LT(dSeconds, 15.0);
    EXPECT_EQ(nLeaked, 0);
}

// ---- a flood during an upload ----

// The hexadecimal form of an address in /proc/net/udp and /proc/net/tcp.
std::string ProcNetAddr(const std::string& addr)
{
    in_addr a{};
    inet_pton(AF_INET, addr.c_str(), &a);
    char sz[16];
    std::snprintf(sz, sizeof(sz), "%08X", a.s_addr);
    return sz;
}

// Ports of the sockets bound to pszAddr in the table (/proc/net/udp or /proc/net/tcp),
// only those in the given state ("07" unconnected datagram, "0A" listening).
std::vector<uint16_t> BoundPorts(const char* pszTable, const std::string& hexAddr, const char* pszState)
{
    std::vector<uint16_t> ports;
    std::ifstream in(pszTable);
    std::string line;
    std::getline(in, line);   // the heading
    while (std::getline(in, line)) {
        std::istringstream ss(line);
        std::string slot, local, remote, state;
        ss >> slot >> local >> remote >> state;
        const size_t nColon = local.find(':');
        if (nColon == std::string::npos || local.substr(0, nColon) != hexAddr || state != pszState)
            continue;
        ports.push_back(static_cast<uint16_t>(std::stoul(local.substr(nColon + 1), nullptr, 16)));
    }
    return ports;
}

// Other hosts of the segment that throw datagrams at every datagram socket of the
// PC's address and connect to every listener on it, until stopped.
class CFlood {
public:
    CFlood(const CAddressBlock& block, const std::string& pcAddr)
        : m_block(block), m_hexPc(ProcNetAddr(pcAddr)), m_pcAddr(pcAddr)
    {
    }
    ~CFlood() { Stop(); }

    void Start()
    {
        m_datagrams = std::thread([this] { Datagrams(); });
        m_connections = std::thread([this] { Connections(); });
    }
    void Stop()
    {
        m_bStop = true;
        if (m_datagrams.joinable())
            m_datagrams.join();
        if (m_connections.joinable())
            m_connections.join();
    }

    std::atomic<int> nDatagrams{0};      // sent to a datagram socket of the PC
    std::atomic<int> nConnections{0};    // connections the PC's listener completed
    std::atomic<int> nClosedByPc{0};     // of those, closed by the PC

private:
    static constexpr int SENDERS = 10;
    static constexpr int FIRST_SENDER = 100;   // .100 to .109 send datagrams
    static constexpr int FIRST_CALLER = 110;   // .110 to .119 connect
    static constexpr int BURST = 20;
    static constexpr int HELD = 8;             // connections kept open at once

    void Datagrams()
    {
        std::vector<CSocket> senders;
        for (int k = 0; k < SENDERS; ++k) {
            CSocket s = CSocket::Create(SOCK_DGRAM);
            if (s.Valid() && SockBind(s, m_block.Address(FIRST_SENDER + k).c_str(), 0) == 0)
                senders.push_back(std::move(s));
        }
        // What a confused or hostile host might send: the answers the upload waits
        // for, a discovery reply, an empty datagram and a large one.
        std::vector<std::string> payloads = {"OK", "AUTH 0123456789abcdef0123456789abcdef", "FAIL", "OKAY",
                                             std::string(30, '_'), std::string(), std::string(1400, 'Z')};
        size_t n = 0;
        while (!m_bStop) {
            for (uint16_t wPort : BoundPorts("/proc/net/udp", m_hexPc, "07")) {
                sockaddr_in to{};
                MakeSockAddr(m_pcAddr.c_str(), wPort, &to);
                for (int i = 0; i < BURST; ++i, ++n) {
                    const std::string& p = payloads[n % payloads.size()];
                    if (SockSendTo(senders[n % senders.size()], p.data(), p.size(), to) >= 0)
                        ++nDatagrams;
                }
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    }

    void Connections()
    {
        std::deque<CSocket> held;
        int k = 0;
        while (!m_bStop) {
            for (uint16_t wPort : BoundPorts("/proc/net/tcp", m_hexPc, "0A")) {
                CSocket s = CSocket::Create(SOCK_STREAM);
                if (!s.Valid() || SockBind(s, m_block.Address(FIRST_CALLER + k++ % SENDERS).c_str(), 0) != 0)
                    continue;
                SockSetNonBlocking(s, true);
                sockaddr_in to{};
                MakeSockAddr(m_pcAddr.c_str(), wPort, &to);
                int rc = SockConnect(s, to);
                if (rc == WSAEWOULDBLOCK && SockWaitWritable(s, 100) == 1)
                    rc = SockPendingError(s);
                if (rc != 0)
                    continue;
                ++nConnections;
                held.push_back(std::move(s));
            }
            // The PC closes what it accepts from a stranger; those read as an orderly end.
            for (auto it = held.begin(); it != held.end();) {
                char c;
                if (SockRecv(*it, &c, 1, MSG_DONTWAIT) == 0) {
                    ++nClosedByPc;
                    it = held.erase(it);
                } else {
                    ++it;
                }
            }
            while (held.size() > HELD)
                held.pop_front();
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
    }

    const CAddressBlock& m_block;
    std::string m_hexPc;
    std::string m_pcAddr;
    std::atomic<bool> m_bStop{false};
    std::thread m_datagrams;
    std::thread m_connections;
};

TEST_F(StressTest, AnUploadGoesThroughAFloodOfForeignDatagramsAndConnections)
{
    constexpr size_t IMAGE_SIZE = 15 * 1024 + 77;
    CTempDir dir;
    ASSERT_FALSE(dir.Path().empty());
    const std::vector<uint8_t> image = ImageBytes(IMAGE_SIZE, 21);
    const std::string path = dir.Write("QUIVO_D_flood.bin", image);

    SIM_UNIT u;
    u.strAddr = Addr(11);
    u.chType = 'D';
    u.byModel = 34;
    u.byMode = 3;
    // Two answers on the datagram socket and a slow transfer: the flood has time to land.
    u.update.eAuth = SIM_AUTH_SHA256;
    u.update.strPassword = PASSWORD;
    u.update.nSlowMs = 100;
    ASSERT_GE(m_sim.AddUnit(u), 0);

    const int nFdsBefore = CountOpenFds();
    ASSERT_TRUE(StartSim());
    SEARCH_SINK sink;
    ASSERT_EQ(RunSearchJob(Segment(), m_devices, sink), 1);

    std::vector<std::string> log;
    WRITE_PROMPTS prompts;
    prompts.confirm = [](const std::string&) { return true; };
    prompts.chooseFile = [&path](const std::string&, std::string* pPath, std::string* pName) {
        *pPath = path;
        *pName = "QUIVO_D_flood.bin";
        return true;
    };
    UPLOAD_SINK upload;
    upload.log = [&log](const std::string& text) { log.push_back(text); };
    WRITE_TARGET target{Segment(), std::string(), std::string()};

    int nResult = -1;
    double dSeconds = 0;
    CFlood flood(m_block, m_strLocal);
    {
        flood.Start();
        std::string chosen;
        int nProbeError = 0;
        const auto t0 = Clock::now();
        const int nGo =
            PrepareWrite(m_devices, 0, m_strLocal.c_str(), false, prompts, &chosen, &target.strPassword, &nProbeError);
        target.strUnitAddr = m_devices[0].szAddr;
        if (nGo == WRITE_GO)
            nResult = UploadFirmware(target, chosen.c_str(), upload);
        dSeconds = SecondsSince(t0);
        flood.Stop();
        ASSERT_EQ(nGo, WRITE_GO);
    }
    m_sim.WaitForImages(0, 1, 10000);
    const SIM_UPDATE_RECORD record = m_sim.UpdateRecord(0);
    m_sim.Stop();
    const int nLeaked = CountOpenFds() - nFdsBefore;
    std::printf("flood: %d foreign datagrams, %d foreign connections (%d closed by the PC), upload %d in %.2f s, "
                "leaked %d\n",
                flood.nDatagrams.load(), flood.nConnections.load(), flood.nClosedByPc.load(), nResult, dSeconds,
                nLeaked);

    EXPECT_EQ(nResult, RESULT_OK) << Joined(log);
    ASSERT_FALSE(log.empty());
    EXPECT_EQ(log.back(), "全終了。\r\n");
    const std::vector<std::vector<uint8_t>> images = m_sim.Images(0);
    ASSERT_EQ(images.size(), 1u);
    EXPECT_TRUE(images[0] == image);
    EXPECT_EQ(record.nAuthAccepted, 1);
    EXPECT_EQ(record.strConnectedFrom, Addr(11));
    // The flood did reach the upload's sockets.
    EXPECT_GT(flood.nDatagrams.load(), 100);
    EXPECT_GT(flood.nConnections.load(), 10);
    EXPECT_GT(flood.nClosedByPc.load(), 0) << "no stranger's connection was taken and closed while the PC waited";
    EXPECT_EQ(nLeaked, 0);
}

} // namespace
