// quivo-unit-sim, the built program: units from the command line and a file,
// what it prints, and a clean stop on SIGINT and SIGTERM.
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "net/socket.h"
#include "quivo_version.h"
#include "sim/address_pool.h"
#include "support/run_command.h"

extern char** environ;

namespace {

// The program with its standard output on a pipe.
class CSimProcess {
public:
    explicit CSimProcess(const std::vector<std::string>& args)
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
        if (posix_spawn(&m_pid, path.c_str(), &actions, nullptr, argv.data(), environ) != 0)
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
        if (m_fdOut >= 0)
            close(m_fdOut);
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
        WaitFor("\x01", 200);   // collects what is left
        return WIFEXITED(st) ? WEXITSTATUS(st) : -1;
    }

    const std::string& Out() const { return m_out; }

private:
    pid_t m_pid = -1;
    int m_fdOut = -1;
    std::string m_out;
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

    for (int nSignal : {SIGTERM, SIGINT}) {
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

} // namespace
