// The IP Helper reader on what the system reports. Under Wine the system is the
// Linux host beneath, whose own view (Z:\sys\class\net) is the reference: every
// interface is reported with its Linux index and name.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <string>

#include "net/adapters.h"
#include "net/socket.h"

namespace {

// Wine maps drive Z: to the root of the host's file system by default, so this is the host's
// /sys/class/net.
const std::filesystem::path LINUX_INTERFACES = "Z:\\sys\\class\\net";

// Linux interface name -> index, or empty when this is not Wine on Linux.
std::map<std::string, uint32_t> LinuxInterfaces()
{
    std::map<std::string, uint32_t> result;
    std::error_code ec;
    // With the error_code overload a directory that cannot be opened gives an empty range instead
    // of an exception, so the map stays empty and the caller can skip.
    for (const auto& entry : std::filesystem::directory_iterator(LINUX_INTERFACES, ec)) {
        std::ifstream in(entry.path() / "ifindex");
        uint32_t dwIndex = 0;
        // An entry whose ifindex cannot be read as a number is left out, since there is no index
        // to look it up by.
        if (in >> dwIndex)
            result[entry.path().filename().string()] = dwIndex;
    }
    return result;
}

TEST(AdapterReaderWindows, TablesAreReadAndLoopbackOneIsNeverListed)
{
    SYSTEM_TABLES t;
    ReadSystemTables(&t);
    ASSERT_TRUE(t.bIfTableOk);
    ASSERT_TRUE(t.bAddrTableOk);
    ASSERT_TRUE(t.bAdapterRecordsOk);
    EXPECT_FALSE(t.ifRows.empty());
    EXPECT_FALSE(t.addrRows.empty());

    // The address goes through MakeSockAddr so that it has the same byte order as the rows it is
    // compared with.
    sockaddr_in loop{};
    ASSERT_TRUE(MakeSockAddr("127.0.0.1", 0, &loop));
    bool bLoopbackRow = false;
    for (const IPADDR_ROW& r : t.addrRows)
        bLoopbackRow = bLoopbackRow || r.dwAddr == loop.sin_addr.s_addr;
    EXPECT_TRUE(bLoopbackRow) << "the address table has 127.0.0.1";

    LOCAL_ADAPTER table[MAX_ADAPTERS];
    // Starting at -1 shows that the enumeration really wrote a count: zero entries is a valid
    // result here, an untouched count is not.
    int n = -1;
    ASSERT_EQ(EnumerateAdapters(t, table, &n), ENUM_OK);
    ASSERT_GE(n, 0);
    for (int i = 0; i < n; ++i) {
        EXPECT_NE(table[i].dwAddress, loop.sin_addr.s_addr);
        EXPECT_NE(table[i].szDescription[0], '\0');
    }
}

TEST(AdapterReaderWindows, EveryLinuxInterfaceIsReportedWithItsIndexAndName)
{
    const std::map<std::string, uint32_t> linux = LinuxInterfaces();
    if (linux.empty())
        GTEST_SKIP() << "not running under Wine on Linux: no " << LINUX_INTERFACES.string();

    SYSTEM_TABLES t;
    ReadSystemTables(&t);
    ASSERT_TRUE(t.bIfTableOk);
    ASSERT_TRUE(t.bAdapterRecordsOk);
    for (const auto& [name, dwIndex] : linux) {
        const IF_ROW* pRow = nullptr;
        // The pointer stays null when no row has the index; the assertion below stops the test
        // before it is dereferenced.
        for (const IF_ROW& r : t.ifRows)
            pRow = r.dwIndex == dwIndex ? &r : pRow;
        ASSERT_NE(pRow, nullptr) << name << " (index " << dwIndex << ") has no interface row";
        EXPECT_EQ(pRow->strDescription, name);
        // The zero length matters beyond this row: an interface without a hardware address is kept
        // out of the adapter table.
        if (name == "lo") {
            EXPECT_EQ(pRow->dwPhysAddrLen, 0u) << "the loopback has no hardware address";
        }
        bool bRecord = false;
        for (const ADAPTER_RECORD& rec : t.adapterRecords) {
            // The loop does not stop at the first match, so if an index has several records, each
            // of them must carry the right name.
            if (rec.dwIfIndex == dwIndex) {
                bRecord = true;
                EXPECT_EQ(rec.strFriendlyName, name);
            }
        }
        EXPECT_TRUE(bRecord) << name << " has no adapter record";
    }
}

} // namespace
