// quivo adapters, the built program: the adapters of a network namespace of the
// test's own, with their addresses and names (the reader sees the namespace's
// own /sys only in a process started inside it), and unreadable adapter records.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <string>

#include "support/netns.h"
#include "support/run_command.h"
#include "support/wait_until.h"

namespace {

constexpr int CARRIER_WAIT_MS = 5000;

TEST(AdaptersCli, UnreadableRecordsEndQuivoWithCode1)
{
    int nStatus = -1;
    std::string out = RunCommand("QUIVO_SYSFS_NET=/nonexistent/quivo-test " QUIVO_CLI_PATH " adapters 2>&1", &nStatus);
    EXPECT_EQ(nStatus, 1);
    EXPECT_NE(out.find("adapter records"), std::string::npos) << out;
    EXPECT_EQ(std::count(out.begin(), out.end(), '\n'), 1) << "exactly one line: " << out;
}

// Two namespaces joined by a veth pair; quivo runs in the first through `ip netns exec`,
// which gives it a /sys of that namespace.
class AdaptersCliNamespace : public ::testing::Test {
protected:
    void SetUp() override
    {
        std::string why;
        if (!CanMakeNetworkNamespaces(&why))
            GTEST_SKIP() << why;
        m_tag = std::to_string(getpid() % 100000);
        m_nsA = "quivo-ra" + m_tag;
        m_nsB = "quivo-rb" + m_tag;
        m_ifA = "qva" + m_tag;
        m_ifB = "qvb" + m_tag;
        const std::string cmds =
            "ip netns add " + m_nsA + " && ip netns add " + m_nsB +
            " && ip link add " + m_ifA + " netns " + m_nsA + " type veth peer name " + m_ifB + " netns " + m_nsB +
            " && ip -n " + m_nsA + " addr add 198.18.1.1/24 dev " + m_ifA +
            " && ip -n " + m_nsA + " addr add 198.18.2.1/24 dev " + m_ifA +
            " && ip -n " + m_nsB + " addr add 198.18.1.2/24 dev " + m_ifB +
            " && ip -n " + m_nsA + " link set " + m_ifA + " up && ip -n " + m_nsB + " link set " + m_ifB + " up" +
            " && ip -n " + m_nsA + " link set lo up";
        m_bMade = std::system(cmds.c_str()) == 0;
        ASSERT_TRUE(m_bMade) << "could not build the namespaces: " << cmds;
        // The link needs a moment to report carrier.
        const std::string operstate = "ip netns exec " + m_nsA + " cat /sys/class/net/" + m_ifA + "/operstate";
        EXPECT_TRUE(WaitUntil([&] { return RunCommand(operstate) == "up\n"; }, CARRIER_WAIT_MS));
    }

    void TearDown() override
    {
        if (!m_bMade && m_nsA.empty())
            return;
        std::system(("ip netns del " + m_nsA + " 2>/dev/null; ip netns del " + m_nsB + " 2>/dev/null").c_str());
    }

    std::string m_tag, m_nsA, m_nsB, m_ifA, m_ifB;
    bool m_bMade = false;
};

TEST_F(AdaptersCliNamespace, VethAddressesAreListedWithTheirName)
{
    std::string out = RunCommand("ip netns exec " + m_nsA + " " QUIVO_CLI_PATH " adapters");
    EXPECT_EQ(out, "198.18.1.1 (" + m_ifA + ")\n198.18.2.1 (" + m_ifA + ")\n");
}

TEST_F(AdaptersCliNamespace, AliasIsTheFriendlyName)
{
    ASSERT_EQ(std::system(("ip -n " + m_nsA + " link set " + m_ifA + " alias 'Unit LAN'").c_str()), 0);
    std::string out = RunCommand("ip netns exec " + m_nsA + " " QUIVO_CLI_PATH " adapters");
    EXPECT_EQ(out, "198.18.1.1 (Unit LAN)\n198.18.2.1 (Unit LAN)\n");
}

TEST_F(AdaptersCliNamespace, DownInterfaceIsNotListed)
{
    ASSERT_EQ(std::system(("ip -n " + m_nsA + " link set " + m_ifA + " down").c_str()), 0);
    int nStatus = -1;
    std::string out = RunCommand("ip netns exec " + m_nsA + " " QUIVO_CLI_PATH " adapters 2>&1", &nStatus);
    EXPECT_EQ(out, "ネットワークデバイスが見つかりませんでした。\n");
    EXPECT_EQ(nStatus, 1);
}

} // namespace
