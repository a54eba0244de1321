// A real segment: two network namespaces joined by a veth pair. quivo-unit-sim
// runs several units on one side, each at its own address on the veth, with the
// units' own ports (discovery 30718, command port 9998, update 3232; nothing else
// listens inside the namespace); quivo runs on the other side through
// `ip netns exec`. The adapter table, a broadcast search and a write go over the
// veth exactly as they would over a LAN. Nothing leaves the two namespaces.
// Needs root and `ip netns`; skipped with the reason otherwise.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "e2e_support.h"
#include "support/netns.h"
#include "support/run_command.h"

extern char** environ;

namespace {

using namespace e2e;

// The segment inside the namespaces: the PC at .2, the units from .11.
constexpr const char* SEGMENT = "198.18.0.0/24";
constexpr const char* PC_ADDR = "198.18.0.2";
constexpr const char* PREFIX_BITS = "/24";

struct SEGMENT_UNIT {
    const char* pszAddr;
    const char* pszWords;     // quivo-unit-sim's words, without addr=
    const char* pszLine;      // the search's line
};

// Replies spaced in time, so that the list's order is the order given here. The
// Wi-Fi and JX units need the command port, the D unit is asked for its signal.
const SEGMENT_UNIT UNITS[] = {
    {"198.18.0.11", "type=D ver=105 model=34 mode=3 rssi=-61 mac=02-00-00-00-00-0b",
     "198.18.0.11 / 02-00-00-00-00-0B / VR-D34 / ver. 1.05 (-61 dBm)"},
    {"198.18.0.12", "type=S ver=210 model=1 mode=1 mac=02-00-00-00-00-0c delay=200",
     "198.18.0.12 / 02-00-00-00-00-0C / QZ-M01 / ver. 2.10 / UPDATE"},
    {"198.18.0.13", "type=L ver=130 rssi=-55 mac=02-00-00-00-00-0d delay=400",
     "198.18.0.13 / 02-00-00-00-00-0D / WiFi / ver. 1.30 (-55 dBm)"},
    {"198.18.0.14", "type=T ver=110 mac=02-00-00-00-00-0e delay=600",
     "198.18.0.14 / 02-00-00-00-00-0E / JX / ver. 1.10"},
};

// A program with its standard output on a pipe, ended with SIGTERM.
class CProcess {
public:
    explicit CProcess(const std::vector<std::string>& args)
    {
        int afd[2];
        if (pipe2(afd, O_CLOEXEC) != 0)
            return;
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, afd[1], STDOUT_FILENO);
        std::vector<std::string> copy = args;
        std::vector<char*> argv;
        for (std::string& a : copy)
            argv.push_back(a.data());
        argv.push_back(nullptr);
        if (posix_spawnp(&m_pid, argv[0], &actions, nullptr, argv.data(), environ) != 0)
            m_pid = -1;
        posix_spawn_file_actions_destroy(&actions);
        close(afd[1]);
        m_fdOut = afd[0];
    }
    ~CProcess()
    {
        Stop();
        if (m_fdOut >= 0)
            close(m_fdOut);
    }
    CProcess(const CProcess&) = delete;
    CProcess& operator=(const CProcess&) = delete;

    bool Running() const { return m_pid > 0; }

    // Reads output until it contains text or nMs pass.
    bool WaitFor(const std::string& text, int nMs)
    {
        const auto tEnd = Clock::now() + std::chrono::milliseconds(nMs);
        while (m_out.find(text) == std::string::npos) {
            const auto nLeft = std::chrono::duration_cast<std::chrono::milliseconds>(tEnd - Clock::now()).count();
            if (nLeft <= 0 || !ReadSome(static_cast<int>(nLeft)))
                return m_out.find(text) != std::string::npos;
        }
        return true;
    }

    // Everything printed so far.
    const std::string& Output()
    {
        while (ReadSome(0)) {
        }
        return m_out;
    }

    // SIGTERM, a bounded wait, then SIGKILL.
    void Stop()
    {
        if (m_pid <= 0)
            return;
        kill(m_pid, SIGTERM);
        for (int i = 0; i < 50; ++i) {
            if (waitpid(m_pid, nullptr, WNOHANG) == m_pid) {
                m_pid = -1;
                return;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
        kill(m_pid, SIGKILL);
        waitpid(m_pid, nullptr, 0);
        m_pid = -1;
    }

private:
    bool ReadSome(int nMs)
    {
        pollfd p{m_fdOut, POLLIN, 0};
        if (poll(&p, 1, nMs) <= 0)
            return false;
        char buf[4096];
        const ssize_t n = read(m_fdOut, buf, sizeof(buf));
        if (n <= 0)
            return false;
        m_out.append(buf, static_cast<size_t>(n));
        return true;
    }

    pid_t m_pid = -1;
    int m_fdOut = -1;
    std::string m_out;
};

int Shell(const std::string& cmd)
{
    return std::system(cmd.c_str());
}

class RealSegment : public ::testing::Test {
protected:
    void SetUp() override
    {
        std::string why;
        if (!CanMakeNetworkNamespaces(&why))
            GTEST_SKIP() << "a real segment needs network namespaces: " << why;
        const std::string tag = std::to_string(getpid());
        m_nsPc = "quivo-e2e-pc" + tag;
        m_nsUnits = "quivo-e2e-un" + tag;
        m_ifPc = "qep" + tag;
        m_ifUnits = "qeu" + tag;
        std::string cmds = "ip netns add " + m_nsPc + " && ip netns add " + m_nsUnits + " && ip link add " + m_ifPc +
                           " netns " + m_nsPc + " type veth peer name " + m_ifUnits + " netns " + m_nsUnits +
                           " && ip -n " + m_nsPc + " addr add " + PC_ADDR + PREFIX_BITS + " dev " + m_ifPc;
        for (const SEGMENT_UNIT& u : UNITS)
            cmds += " && ip -n " + m_nsUnits + " addr add " + u.pszAddr + PREFIX_BITS + " dev " + m_ifUnits;
        cmds += " && ip -n " + m_nsPc + " link set lo up && ip -n " + m_nsUnits + " link set lo up && ip -n " +
                m_nsPc + " link set " + m_ifPc + " up && ip -n " + m_nsUnits + " link set " + m_ifUnits + " up";
        m_bMade = true;   // whatever part was made goes in TearDown
        ASSERT_EQ(Shell(cmds), 0) << "could not build the namespaces: " << cmds;
        // The link needs a moment to report carrier on both ends.
        bool bUp = false;
        for (int i = 0; i < 100 && !bUp; ++i) {
            bUp = RunCommand(InPc("cat /sys/class/net/" + m_ifPc + "/operstate")) == "up\n" &&
                  RunCommand("ip netns exec " + m_nsUnits + " cat /sys/class/net/" + m_ifUnits + "/operstate") ==
                      "up\n";
            if (!bUp)
                std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        ASSERT_TRUE(bUp) << "the veth pair did not come up";
    }

    void TearDown() override
    {
        m_pSim.reset();
        if (m_bMade)
            Shell("ip netns del " + m_nsPc + " 2>/dev/null; ip netns del " + m_nsUnits + " 2>/dev/null");
    }

    std::string InPc(const std::string& cmd) const { return "ip netns exec " + m_nsPc + " " + cmd; }

    // quivo-unit-sim on the units' side, with the units' own ports.
    void StartUnits()
    {
        std::vector<std::string> args = {"ip", "netns", "exec", m_nsUnits, QUIVO_SIM_PATH, "--segment", SEGMENT};
        for (const SEGMENT_UNIT& u : UNITS) {
            args.push_back("--unit");
            args.push_back(std::string("addr=") + u.pszAddr + " " + u.pszWords);
        }
        m_pSim = std::make_unique<CProcess>(args);
        ASSERT_TRUE(m_pSim->Running());
        ASSERT_TRUE(m_pSim->WaitFor("discovery on 0.0.0.0:30718, 4 units", 10000)) << m_pSim->Output();
    }

    std::string m_nsPc, m_nsUnits, m_ifPc, m_ifUnits;
    bool m_bMade = false;
    std::unique_ptr<CProcess> m_pSim;
};

TEST_F(RealSegment, AdaptersSearchAndWriteOverAVethPair)
{
    ASSERT_NO_FATAL_FAILURE(StartUnits());

    // The adapter table: the veth's address with its name, and nothing else (lo is no adapter).
    int nStatus = -1;
    std::string out = RunCommand(InPc(std::string(QUIVO_CLI_PATH) + " adapters"), &nStatus);
    EXPECT_EQ(nStatus, 0);
    EXPECT_EQ(out, std::string(PC_ADDR) + " (" + m_ifPc + ")\n");

    // A broadcast search: every unit, in the order of its reply, exactly.
    std::string expected;
    for (const SEGMENT_UNIT& u : UNITS)
        expected += std::string(u.pszLine) + "\n";
    out = RunCommand(InPc(std::string(QUIVO_CLI_PATH) + " search --local " + PC_ADDR), &nStatus);
    EXPECT_EQ(nStatus, 0);
    EXPECT_EQ(out, expected);
    // The request came over the veth, as a broadcast from the PC's address.
    EXPECT_NE(m_pSim->Output().find(std::string("discovery request from ") + PC_ADDR + ":"), std::string::npos)
        << m_pSim->Output();
    // The same search by the adapter's name, which is the interface's here.
    out = RunCommand(InPc(std::string(QUIVO_CLI_PATH) + " search --adapter " + m_ifPc), &nStatus);
    EXPECT_EQ(nStatus, 0);
    EXPECT_EQ(out, expected);

    // A write to the D unit.
    CTempDir dir;
    ASSERT_FALSE(dir.Path().empty());
    const std::vector<uint8_t> image = ImageBytes(100 * 1024 + 321, 31);
    const std::string path = dir.Write("QUIVO_D_segment.bin", image);
    out = RunCommand(InPc(std::string(QUIVO_CLI_PATH) + " write --local " + PC_ADDR + " --unit " + UNITS[0].pszAddr +
                          " --file " + path + " --yes --verbose 2>/dev/null"),
                     &nStatus);
    EXPECT_EQ(nStatus, 0) << out;
    EXPECT_NE(out.find("全終了。\n正常終了\n"), std::string::npos) << out;
    // Delivered exactly: the invitation carried the file's MD5 (computed here on
    // the file itself), and the unit reports an image only when what arrived has
    // that size and that MD5.
    EXPECT_NE(out.find("sendto message: 0 "), std::string::npos) << out;
    EXPECT_NE(out.find(" " + std::to_string(image.size()) + " " + Md5Hex(image) + "\n"), std::string::npos) << out;
    EXPECT_TRUE(m_pSim->WaitFor(std::string(UNITS[0].pszAddr) + ": image of " + std::to_string(image.size()) +
                                    " bytes received",
                                10000))
        << m_pSim->Output();
}

} // namespace
