// The Linux reader of the interface tables, on this machine and in a network
// namespace of the test's own.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <net/if.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>

#include "net/adapters.h"
#include "net/socket.h"
#include "support/netns.h"
#include "support/run_command.h"

namespace {

// The interface that carries the default route, from /proc/net/route.
std::string DefaultRouteInterface()
{
    std::ifstream in("/proc/net/route");
    std::string line;
    std::getline(in, line);
    while (std::getline(in, line)) {
        std::istringstream ss(line);
        std::string name, dest;
        ss >> name >> dest;
        if (dest == "00000000")
            return name;
    }
    return {};
}

TEST(AdapterReader, RealAdapterIsListedAndLoopbackIsNot)
{
    std::string ifName = DefaultRouteInterface();
    if (ifName.empty())
        GTEST_SKIP() << "this machine has no default route, so no real adapter to look for";

    SYSTEM_TABLES t;
    ReadSystemTables(&t);
    ASSERT_TRUE(t.bIfTableOk);
    ASSERT_TRUE(t.bAddrTableOk);
    ASSERT_TRUE(t.bAdapterRecordsOk);

    LOCAL_ADAPTER table[MAX_ADAPTERS];
    int n = 0;
    ASSERT_EQ(EnumerateAdapters(t, table, &n), ENUM_OK);

    bool bRealListed = false;
    for (int i = 0; i < n; ++i) {
        char sz[16];
        AddrToText(table[i].dwAddress, sz);
        EXPECT_STRNE(sz, "127.0.0.1");
        EXPECT_STRNE(table[i].szDescription, "lo") << "the loopback has no hardware address";
        if (ifName == table[i].szDescription)
            bRealListed = true;
    }
    bool bHasIpv4 = false;
    uint32_t idx = if_nametoindex(ifName.c_str());
    for (const IPADDR_ROW& r : t.addrRows)
        bHasIpv4 = bHasIpv4 || r.dwIndex == idx;
    if (!bHasIpv4)
        GTEST_SKIP() << ifName << " has no IPv4 address";
    EXPECT_TRUE(bRealListed) << ifName << " carries the default route but is not listed";
}

TEST(AdapterReader, UnreadableRecordsEndQuivoWithCode1)
{
    int nStatus = -1;
    std::string out = RunCommand("QUIVO_SYSFS_NET=/nonexistent/quivo-test " QUIVO_CLI_PATH " adapters 2>&1", &nStatus);
    EXPECT_EQ(nStatus, 1);
    EXPECT_NE(out.find("adapter records"), std::string::npos) << out;
    EXPECT_EQ(std::count(out.begin(), out.end(), '\n'), 1) << "exactly one line: " << out;
}

// Two namespaces joined by a veth pair; the reader runs in the first through `ip netns exec`,
// which gives it a /sys of that namespace.
class NamespaceVeth : public ::testing::Test {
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
        for (int i = 0; i < 50; ++i) {
            if (RunCommand("ip netns exec " + m_nsA + " cat /sys/class/net/" + m_ifA + "/operstate") == "up\n")
                break;
            usleep(100000);
        }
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

TEST_F(NamespaceVeth, VethAddressesAreListedWithTheirName)
{
    std::string out = RunCommand("ip netns exec " + m_nsA + " " QUIVO_CLI_PATH " adapters");
    EXPECT_EQ(out, "198.18.1.1 (" + m_ifA + ")\n198.18.2.1 (" + m_ifA + ")\n");
}

TEST_F(NamespaceVeth, AliasIsTheFriendlyName)
{
    ASSERT_EQ(std::system(("ip -n " + m_nsA + " link set " + m_ifA + " alias 'Unit LAN'").c_str()), 0);
    std::string out = RunCommand("ip netns exec " + m_nsA + " " QUIVO_CLI_PATH " adapters");
    EXPECT_EQ(out, "198.18.1.1 (Unit LAN)\n198.18.2.1 (Unit LAN)\n");
}

TEST_F(NamespaceVeth, DownInterfaceIsNotListed)
{
    ASSERT_EQ(std::system(("ip -n " + m_nsA + " link set " + m_ifA + " down").c_str()), 0);
    int nStatus = -1;
    std::string out = RunCommand("ip netns exec " + m_nsA + " " QUIVO_CLI_PATH " adapters 2>&1", &nStatus);
    EXPECT_EQ(out, "ネットワークデバイスが見つかりませんでした。\n");
    EXPECT_EQ(nStatus, 1);
}

} // namespace
