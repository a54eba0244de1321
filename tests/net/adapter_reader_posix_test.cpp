// The Linux reader of the interface tables on this machine (in a network
// namespace of the test's own, through quivo adapters: tests/cli).
#include <gtest/gtest.h>

#include <net/if.h>

#include <fstream>
#include <sstream>
#include <string>

#include "net/adapters.h"
#include "net/socket.h"

namespace {

// The interface that carries the default route, from /proc/net/route.
std::string DefaultRouteInterface()
{
    // One row is one route: the interface name comes first, then the destination as hex digits.
    // The fields after those two are not needed.
    std::ifstream in("/proc/net/route");
    std::string line;
    // The first line holds the column headings, so it is dropped before the loop.
    std::getline(in, line);
    while (std::getline(in, line)) {
        std::istringstream ss(line);
        std::string name, dest;
        ss >> name >> dest;
        if (dest == "00000000")
            return name;
    }
    // The empty name stands both for a table without a default route and for a file that could not
    // be opened; the test skips on it.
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
    // Without an IPv4 address the interface has no address row to build an entry from, so its
    // absence proves nothing. The loopback checks above have run by then.
    if (!bHasIpv4)
        GTEST_SKIP() << ifName << " has no IPv4 address";
    EXPECT_TRUE(bRealListed) << ifName << " carries the default route but is not listed";
}

} // namespace
