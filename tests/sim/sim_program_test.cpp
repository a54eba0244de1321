// quivo-unit-sim, the built program: units from the command line and a file,
// what it prints, and a clean stop on SIGINT, SIGTERM and SIGHUP.
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "net/socket.h"
#include "quivo_version.h"
#include "sim/address_pool.h"
#include "sim/simulator.h"
#include "support/run_command.h"
#include "support/test_files.h"

extern char** environ;

namespace {

// The program with its standard output on a pipe.
class CSimProcess {
public:
    // extraEnv: more NAME=value entries for the program's environment.
    explicit CSimProcess(const std::vector<std::string>& args, const std::vector<std::string>& extraEnv = {})
    {
        int afd[2];
        if (pipe(afd) != 0)
            return;
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, afd[1], STDOUT_FILENO);
        posix_spawn_file_actions_addclose(&actions, afd[0]);
        std::vector<char*> argv;
        std::string path = QUIVO_SIM_PATH;
        argv.push_back(path.data());
        std::vector<std::string> copy = args;
        for (std::string& a : copy)
            argv.push_back(a.data());
        argv.push_back(nullptr);
        std::vector<std::string> envCopy = extraEnv;
        std::vector<char*> env;
        for (std::string& e : envCopy)
            env.push_back(e.data());
        for (char** p = environ; *p != nullptr; ++p)
            env.push_back(*p);   // after ours: the first of a name counts
        env.push_back(nullptr);
        if (posix_spawn(&m_pid, path.c_str(), &actions, nullptr, argv.data(), env.data()) != 0)
            m_pid = -1;
        posix_spawn_file_actions_destroy(&actions);
        close(afd[1]);
        m_fdOut = afd[0];
    }
    ~CSimProcess()
    {
        if (m_pid > 0) {
            kill(m_pid, SIGKILL);
            waitpid(m_pid, nullptr, 0);
        }
        if (m_drain.joinable())
            m_drain.join();
        if (m_fdOut >= 0)
            close(m_fdOut);
    }

    pid_t Pid() const { return m_pid; }

    // From here on the output is read and thrown away, so that a program that
    // prints a lot never blocks on the pipe. WaitFor sees nothing more.
    void Drain()
    {
        m_drain = std::thread([fd = m_fdOut] {
            char buf[65536];
            while (read(fd, buf, sizeof(buf)) > 0) {
            }
        });
    }

    // Reads output until it contains text or nMs pass. True when it does.
    bool WaitFor(const std::string& text, int nMs)
    {
        const auto tEnd = std::chrono::steady_clock::now() + std::chrono::milliseconds(nMs);
        while (m_out.find(text) == std::string::npos) {
            const auto nLeft = std::chrono::duration_cast<std::chrono::milliseconds>(tEnd - std::chrono::steady_clock::now());
            if (nLeft.count() <= 0)
                return false;
            pollfd p{m_fdOut, POLLIN, 0};
            if (poll(&p, 1, static_cast<int>(nLeft.count())) <= 0)
                return false;
            char buf[1024];
            const ssize_t n = read(m_fdOut, buf, sizeof(buf));
            if (n <= 0)
                return m_out.find(text) != std::string::npos;
            m_out.append(buf, static_cast<size_t>(n));
        }
        return true;
    }

    // Sends the signal and waits for the exit. The exit status, or -1.
    int Signal(int nSignal)
    {
        kill(m_pid, nSignal);
        int st = 0;
        waitpid(m_pid, &st, 0);
        m_pid = -1;
        if (m_drain.joinable())
            m_drain.join();   // ends with the pipe
        else
            WaitFor("\x01", 200);   // collects what is left
        return WIFEXITED(st) ? WEXITSTATUS(st) : -1;
    }

    const std::string& Out() const { return m_out; }

private:
    pid_t m_pid = -1;
    int m_fdOut = -1;
    std::string m_out;
    std::thread m_drain;
};

uint16_t PortFrom(const std::string& out)
{
    const std::string key = "discovery on 0.0.0.0:";
    const size_t n = out.find(key);
    return n == std::string::npos ? 0 : static_cast<uint16_t>(std::stoi(out.substr(n + key.size())));
}

// Broadcasts the request and returns the senders of the replies seen within nMs.
std::vector<std::string> Discover(const std::string& from, uint16_t wPort, int nMs)
{
    std::vector<std::string> senders;
    CSocket s = CSocket::Create(SOCK_DGRAM);
    EXPECT_EQ(SockBind(s, from.c_str(), 0), 0);
    SockSetBroadcast(s, true);
    sockaddr_in to;
    MakeSockAddr("255.255.255.255", wPort, &to);
    SockSendTo(s, "LN", 2, to);
    while (SockWaitReadable(s, nMs) == 1) {
        uint8_t buf[64];
        sockaddr_in sa;
        if (SockRecvFrom(s, buf, sizeof(buf), &sa) != 30)
            continue;
        char sz[16];
        AddrToText(sa.sin_addr.s_addr, sz);
        senders.emplace_back(sz);
    }
    return senders;
}

TEST(SimProgram, UnitsFromTheCommandLineAndAFileAndACleanStop)
{
    CAddressBlock block;
    ASSERT_TRUE(block.Reserve());
    char szDir[] = "/tmp/quivo-sim-prog-XXXXXX";
    ASSERT_NE(mkdtemp(szDir), nullptr);
    const std::string file = std::string(szDir) + "/units.txt";
    {
        std::ofstream f(file);
        f << "# two units from a file\n\naddr=" << block.Address(12) << " type=S model=1 mode=1\n"
          << "addr=" << block.Address(13) << " type=W ver=104 model=24 discovery=silent\n";
    }

    for (int nSignal : {SIGTERM, SIGINT, SIGHUP}) {
        CSimProcess sim({"--discovery-port", "0", "--file", file, "--unit",
                         "addr=" + block.Address(11) + " type=D ver=105 model=34 mode=3"});
        ASSERT_TRUE(sim.WaitFor("3 units", 5000)) << sim.Out();
        const uint16_t wPort = PortFrom(sim.Out());
        ASSERT_NE(wPort, 0) << sim.Out();

        std::vector<std::string> senders = Discover(block.Address(2), wPort, 500);
        std::sort(senders.begin(), senders.end());
        EXPECT_EQ(senders, (std::vector<std::string>{block.Address(11), block.Address(12)}));
        // It prints what it receives.
        EXPECT_TRUE(sim.WaitFor("discovery request from " + block.Address(2), 2000)) << sim.Out();
        EXPECT_NE(sim.Out().find("4C 4E"), std::string::npos) << sim.Out();

        EXPECT_EQ(sim.Signal(nSignal), 0);
        EXPECT_NE(sim.Out().find("stopped"), std::string::npos) << sim.Out();
    }
    std::filesystem::remove_all(szDir);
}

TEST(SimProgram, HelpVersionAndBadUnits)
{
    int nStatus = -1;
    const std::string sim = QUIVO_SIM_PATH;
    const std::string help = RunCommand(sim + " --help", &nStatus);
    EXPECT_EQ(nStatus, 0);
    for (const char* pszKey : {"--unit", "--file", "--discovery-port", "addr=", "discovery=", "command=", "lfonly="})
        EXPECT_NE(help.find(pszKey), std::string::npos) << pszKey;
    EXPECT_EQ(RunCommand(sim + " --version", &nStatus), "quivo-unit-sim " QUIVO_VERSION_STRING "\n");
    EXPECT_EQ(nStatus, 0);

    const std::string bad = RunCommand(sim + " --discovery-port 0 --unit 'type=D colour=red' 2>&1", &nStatus);
    EXPECT_EQ(nStatus, 64);
    EXPECT_NE(bad.find("colour=red"), std::string::npos) << bad;
}

// What a client sends is printed with its controls made visible, on one line.
TEST(SimProgram, ClientTextsArePrintedVisible)
{
    CAddressBlock block;
    ASSERT_TRUE(block.Reserve());
    CSimProcess sim({"--discovery-port", "0", "--unit", "addr=" + block.Address(11) + " type=T ver=110"});
    ASSERT_TRUE(sim.WaitFor("1 units", 5000)) << sim.Out();

    CSocket s = CSocket::Create(SOCK_STREAM);
    ASSERT_EQ(SockBind(s, block.Address(2).c_str(), 0), 0);
    sockaddr_in to;
    ASSERT_TRUE(MakeSockAddr(block.Address(11).c_str(), 9998, &to));
    ASSERT_EQ(SockConnect(s, to), 0);
    static const char HOSTILE[] = "VER\x1b]0;owned\x07\x1b[2J\r\xC2\x9B\xFF\n\0";
    const std::string hostile(HOSTILE, sizeof(HOSTILE) - 1);   // the zero byte after the line included
    ASSERT_EQ(SockSend(s, hostile.data(), hostile.size()), static_cast<ssize_t>(hostile.size()));
    const std::string shown = "(\"VER\\x1b]0;owned\\x07\\x1b[2J\\x0d\\xc2\\x9b\\xff\")\n";
    EXPECT_TRUE(sim.WaitFor(shown, 5000)) << sim.Out();
    EXPECT_EQ(sim.Signal(SIGTERM), 0);
    for (const char ch : sim.Out()) {
        const auto c = static_cast<unsigned char>(ch);
        EXPECT_FALSE((c < 0x20 && c != '\n') || c == 0x7F || c == 0xFF) << "byte " << static_cast<int>(c);
    }
}

// Unit files that are not lists of units: each ends the program at once with
// the usage status, naming the problem (and the line), before any unit starts.
struct SIM_FILE_ROW {
    const char* pszName;
    std::string strFile;          // @DIR@ is the test's folder
    std::string strError;
};

void PrintTo(const SIM_FILE_ROW& row, std::ostream* os)
{
    *os << row.pszName;
}

class SimFileTest : public ::testing::TestWithParam<SIM_FILE_ROW> {};

TEST_P(SimFileTest, RefusedAtOnceWithTheUsageStatus)
{
    const SIM_FILE_ROW& row = GetParam();
    CTempDir dir;
    ASSERT_FALSE(dir.Path().empty());
    ASSERT_EQ(mkfifo((dir.Path() + "/fifo.txt").c_str(), 0600), 0);
    ASSERT_EQ(truncate(dir.Write("huge.txt", {}).c_str(), 100LL * 1024 * 1024), 0);
    std::ofstream(dir.Path() + "/nul.txt") << "type=S\n" << std::string("type=D\0 ver=1\n", 14);
    std::ofstream(dir.Path() + "/long.txt") << "type=S\r\n\r\ntype=D " << std::string(100000, 'x') << "\r\n";
    dir.Write("empty.txt", {});
    std::ofstream(dir.Path() + "/comments.txt") << "# no units yet\n\n   \n";
    std::ofstream(dir.Path() + "/bad.txt") << "# units\ntype=S\ntype=D colour=\xC2\x9B" "31mred\n";
    std::string file = row.strFile;
    for (size_t at; (at = file.find("@DIR@")) != std::string::npos;)
        file.replace(at, 5, dir.Path());

    // timeout: a program that started its units after all would run until stopped.
    int nStatus = -1;
    const std::string err = RunCommand("timeout -s KILL 60 " + std::string(QUIVO_SIM_PATH) +
                                           " --discovery-port 0 --unit 'type=S' --file '" + file +
                                           "' 2>&1 >/dev/null </dev/null",
                                       &nStatus);
    EXPECT_EQ(nStatus, 64) << err;
    EXPECT_NE(err.find(row.strError), std::string::npos) << err;
    EXPECT_LT(err.size(), 1000u) << "no file is echoed";
    for (const char ch : err) {
        const auto c = static_cast<unsigned char>(ch);
        EXPECT_FALSE((c < 0x20 && c != '\n') || c == 0x7F) << "byte " << static_cast<int>(c);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Rows, SimFileTest,
    ::testing::Values(
        SIM_FILE_ROW{"DevZero", "/dev/zero", "--file /dev/zero: a device, not a regular file"},
        SIM_FILE_ROW{"FifoWithoutWriter", "@DIR@/fifo.txt", "fifo.txt: a FIFO, not a regular file"},
        SIM_FILE_ROW{"Directory", "@DIR@", "a directory, not a regular file"},
        SIM_FILE_ROW{"HundredMiB", "@DIR@/huge.txt", "huge.txt: larger than 1048576 bytes"},
        SIM_FILE_ROW{"NulInALine", "@DIR@/nul.txt", "nul.txt:2: control byte \\x00"},
        SIM_FILE_ROW{"LongLine", "@DIR@/long.txt", "long.txt:3: line longer than 255 characters"},
        SIM_FILE_ROW{"Missing", "@DIR@/none.txt", "none.txt: cannot read: "},
        SIM_FILE_ROW{"Empty", "@DIR@/empty.txt", "empty.txt: no unit in it"},
        SIM_FILE_ROW{"OnlyComments", "@DIR@/comments.txt", "comments.txt: no unit in it"},
        SIM_FILE_ROW{"BadUnitNamesItsLine", "@DIR@/bad.txt", "bad.txt:3: bad value or unknown key: colour=\\xc2\\x9b31mred"}),
    [](const ::testing::TestParamInfo<SIM_FILE_ROW>& p) { return std::string(p.param.pszName); });

// A field of /proc/PID/status as a number ("VmRSS" in kB, "Threads"); -1 when missing.
long ProcStatus(pid_t pid, const std::string& key)
{
    std::ifstream f("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(f, line)) {
        if (line.rfind(key + ":", 0) == 0)
            return std::stol(line.substr(key.size() + 1));
    }
    return -1;
}

// Sends one datagram and returns the first answer within the guard (empty when none).
std::string Exchange(const CSocket& s, const std::string& text, const sockaddr_in& to, int nGuardMs)
{
    SockSendTo(s, text.data(), text.size(), to);
    if (SockWaitReadable(s, nGuardMs) != 1)
        return std::string();
    char buf[2048];
    sockaddr_in from;
    const ssize_t n = SockRecvFrom(s, buf, sizeof(buf), &from);
    return n > 0 ? std::string(buf, static_cast<size_t>(n)) : std::string();
}

// The program under clients that flood it: datagrams, connections that never
// finish their command, connections that never stop sending, an image of
// 2,000,000,000 bytes and hundreds of invitations. Its memory and threads stay
// within loose leak guards, and it still answers a search.
TEST(SimProgram, StaysBoundedUnderHostileClientsAndStillAnswersASearch)
{
    constexpr int GUARD_MS = 10000;              // hang guard for each wait
    constexpr long GROWTH_LIMIT_KB = 64 * 1024;  // leak guards, not performance figures
    constexpr long THREAD_LIMIT = 100;
    constexpr int JUNK_DATAGRAMS = 40000;
    constexpr int HALF_OPEN = 500;
    constexpr int ENDLESS_SENDERS = 12;
    constexpr int INVITATIONS = 600;
    constexpr const char* MD5 = "0123456789abcdef0123456789abcdef";

    CAddressBlock block;
    ASSERT_TRUE(block.Reserve());
    const std::string pc = block.Address(2);
    const std::string unitA = block.Address(11);
    const std::string unitB = block.Address(12);
    // Under the address sanitizer, freed memory waits in its quarantine (256 MB by
    // default) before reuse; that is the sanitizer's memory, not the program's.
    const char* pszAsan = std::getenv("ASAN_OPTIONS");
    const std::string asan = "ASAN_OPTIONS=" + std::string(pszAsan != nullptr ? pszAsan : "")
                             + (pszAsan != nullptr && *pszAsan != '\0' ? ":" : "") + "quarantine_size_mb=1";
    CSimProcess sim({"--discovery-port", "0", "--segment", block.Address(0) + "/24", "--unit",
                     "addr=" + unitA + " type=D ver=105 model=34 mode=3", "--unit",
                     "addr=" + unitB + " type=S ver=210 model=1 mode=1"},
                    {asan});
    ASSERT_TRUE(sim.WaitFor("2 units", 5000)) << sim.Out();
    const uint16_t wDiscoveryPort = PortFrom(sim.Out());
    ASSERT_NE(wDiscoveryPort, 0) << sim.Out();
    sim.Drain();   // it prints every datagram

    const long nBaseKb = ProcStatus(sim.Pid(), "VmRSS");
    ASSERT_GT(nBaseKb, 0);
    long nPeakKb = nBaseKb;
    long nPeakThreads = 0;
    auto sample = [&](const char* pszWhen) {
        const long nKb = ProcStatus(sim.Pid(), "VmRSS");
        const long nThreads = ProcStatus(sim.Pid(), "Threads");
        std::printf("%-40s VmRSS %ld kB, %ld threads\n", pszWhen, nKb, nThreads);
        nPeakKb = std::max(nPeakKb, nKb);
        nPeakThreads = std::max(nPeakThreads, nThreads);
    };
    sample("started");

    sockaddr_in broadcast;
    ASSERT_TRUE(MakeSockAddr("255.255.255.255", wDiscoveryPort, &broadcast));
    sockaddr_in updateA;
    ASSERT_TRUE(MakeSockAddr(unitA.c_str(), UPDATE_PORT, &updateA));
    sockaddr_in updateB;
    ASSERT_TRUE(MakeSockAddr(unitB.c_str(), UPDATE_PORT, &updateB));
    auto datagramSocket = [](const std::string& from) {
        CSocket s = CSocket::Create(SOCK_DGRAM);
        EXPECT_EQ(SockBind(s, from.c_str(), 0), 0);
        SockSetBroadcast(s, true);
        return s;
    };
    const std::string refusedInvitation = "0 1 2000000000 " + std::string(MD5) + "\n";

    // Junk datagrams: half to the discovery (half of those from outside the segment),
    // half to a unit's update service. Sent in small batches, each followed by a
    // request that is answered, so that the junk is handled rather than lost in
    // a full socket buffer.
    {
        CSocket inside = datagramSocket(pc);
        CSocket outside = datagramSocket("127.0.0.1");
        CSocket syncUpdate = datagramSocket(pc);
        CSocket syncDiscovery = datagramSocket(pc);
        const std::string junkSmall(512, '\x7f');
        const std::string junkBig(2000, '\x01');
        constexpr int BATCH = 32;
        for (int nSent = 0; nSent < JUNK_DATAGRAMS; nSent += 2 * BATCH) {
            for (int i = 0; i < BATCH; ++i) {
                SockSendTo(i % 2 == 0 ? inside : outside, junkSmall.data(), junkSmall.size(), broadcast);
                SockSendTo(inside, junkBig.data(), junkBig.size(), updateA);
            }
            ASSERT_EQ(Exchange(syncUpdate, refusedInvitation, updateA, GUARD_MS), SIM_ANSWER_TOO_BIG) << nSent;
            ASSERT_EQ(Exchange(syncDiscovery, "LN", broadcast, GUARD_MS).size(), 30u) << nSent;
            ASSERT_EQ(SockWaitReadable(syncDiscovery, GUARD_MS), 1) << "the other unit's reply";
            char buf[64];
            ASSERT_EQ(SockRecv(syncDiscovery, buf, sizeof(buf)), 30);
        }
    }
    sample("after the junk datagrams");

    // Connections that never finish their command, all held open at once.
    {
        sockaddr_in to;
        ASSERT_TRUE(MakeSockAddr(unitA.c_str(), COMMAND_PORT, &to));
        std::vector<CSocket> conns;
        for (int i = 0; i < HALF_OPEN; ++i) {
            conns.push_back(CSocket::Create(SOCK_STREAM));
            ASSERT_EQ(SockConnect(conns.back(), to), 0) << i;
            SockSend(conns.back(), "VER", 3);
        }
        sample("with the half-open connections");
        // The unit closes every one it does not serve at once.
        int nClosed = 0;
        for (CSocket& c : conns) {
            char buf[16];
            if (SockWaitReadable(c, 0) == 1 && SockRecv(c, buf, sizeof(buf)) <= 0)
                ++nClosed;
        }
        for (CSocket& c : conns) {
            if (nClosed >= HALF_OPEN - SIM_CONNECTION_LIMIT)
                break;
            char buf[16];
            if (SockWaitReadable(c, GUARD_MS) == 1 && SockRecv(c, buf, sizeof(buf)) <= 0)
                ++nClosed;
        }
        EXPECT_GE(nClosed, HALF_OPEN - SIM_CONNECTION_LIMIT);
        sample("half-open connections closed");
    }

    // Connections that send half a command and then never stop: each is cut off.
    {
        sockaddr_in to;
        ASSERT_TRUE(MakeSockAddr(unitB.c_str(), COMMAND_PORT, &to));
        const std::string chunk(64 * 1024, 'x');
        constexpr size_t MOST = 64 * 1024 * 1024;
        for (int i = 0; i < ENDLESS_SENDERS; ++i) {
            CSocket c = CSocket::Create(SOCK_STREAM);
            ASSERT_EQ(SockConnect(c, to), 0);
            SockSend(c, "VER", 3);
            size_t nSent = 0;
            while (nSent < MOST && SockSend(c, chunk.data(), chunk.size()) > 0)
                nSent += chunk.size();
            EXPECT_LT(nSent, MOST) << "connection " << i << " was never cut off";
        }
        sample("after the endless senders");
    }

    // The PC's listener for the invitations below; it never sends an image.
    CSocket listener = CSocket::Create(SOCK_STREAM);
    ASSERT_EQ(SockBind(listener, pc.c_str(), 0), 0);
    ASSERT_EQ(SockListen(listener, 1024), 0);
    uint16_t wListenPort = 0;
    ASSERT_EQ(SockLocalPort(listener, &wListenPort), 0);
    CSocket udp = datagramSocket(pc);

    // An image of 2,000,000,000 bytes is refused at the invitation.
    EXPECT_EQ(Exchange(udp, "0 " + std::to_string(wListenPort) + " 2000000000 " + MD5 + "\n", updateA, GUARD_MS),
              SIM_ANSWER_TOO_BIG);
    sample("after the image of 2,000,000,000 bytes");

    // Hundreds of invitations: a few sessions, the rest refused while those last.
    int nOk = 0;
    for (int i = 0; i < INVITATIONS; ++i) {
        const std::string answer =
            Exchange(udp, "0 " + std::to_string(wListenPort) + " 100 " + MD5 + "\n", updateB, GUARD_MS);
        ASSERT_TRUE(answer == "OK" || answer == SIM_ANSWER_BUSY) << i << ": " << answer;
        nOk += answer == "OK" ? 1 : 0;
    }
    EXPECT_EQ(nOk, SIM_UPLOAD_SESSION_LIMIT) << "sessions that never end hold their places";
    sample("after the invitations");

    // It still answers a search from its segment.
    {
        CSocket s = datagramSocket(pc);
        SockSendTo(s, "LN", 2, broadcast);
        std::vector<std::string> senders;
        while (senders.size() < 2 && SockWaitReadable(s, GUARD_MS) == 1) {
            uint8_t buf[64];
            sockaddr_in sa;
            if (SockRecvFrom(s, buf, sizeof(buf), &sa) != 30)
                continue;
            char sz[16];
            AddrToText(sa.sin_addr.s_addr, sz);
            senders.emplace_back(sz);
        }
        std::sort(senders.begin(), senders.end());
        EXPECT_EQ(senders, (std::vector<std::string>{unitA, unitB}));
    }

    EXPECT_LT(nPeakKb - nBaseKb, GROWTH_LIMIT_KB) << "memory grew from " << nBaseKb << " kB to " << nPeakKb << " kB";
    EXPECT_LT(nPeakThreads, THREAD_LIMIT);
    EXPECT_EQ(sim.Signal(SIGTERM), 0) << "it stops cleanly with sessions still open";
}

} // namespace
