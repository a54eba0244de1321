// The adapter table built from fixture system tables.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "net/adapters.h"
#include "net/socket.h"

namespace {

// Gives the address in the byte order the table rows use. EXPECT is used because ASSERT cannot
// return from a function that has a value to give back; a bad text fails the test but does not
// stop it.
uint32_t Ip(const char* psz)
{
    sockaddr_in sa{};
    EXPECT_TRUE(MakeSockAddr(psz, 0, &sa)) << psz;
    return sa.sin_addr.s_addr;
}

// An interface that gets through the filters as long as descr is not empty: operational, a
// six-byte hardware address and a speed of 1,000,000,000. The cases below start from it and spoil
// one property at a time.
IF_ROW Up(uint32_t dwIndex, std::string descr)
{
    return IF_ROW{dwIndex, std::move(descr), IF_OPER_STATUS_OPERATIONAL, 6, 1000000000ull};
}

// The index comes before the mask here so that the mask can have a default; the row itself holds
// address, mask, index.
IPADDR_ROW Addr(const char* pszAddr, uint32_t dwIndex, const char* pszMask = "255.255.255.0")
{
    return IPADDR_ROW{Ip(pszAddr), Ip(pszMask), dwIndex};
}

// Marks the three tables as read successfully, even when a list is empty. A test for an unreadable
// table clears one flag afterwards and leaves the rows in place.
SYSTEM_TABLES Tables(std::vector<IF_ROW> ifs, std::vector<IPADDR_ROW> addrs, std::vector<ADAPTER_RECORD> recs)
{
    SYSTEM_TABLES t;
    t.bIfTableOk = true;
    t.ifRows = std::move(ifs);
    t.bAddrTableOk = true;
    t.addrRows = std::move(addrs);
    t.bAdapterRecordsOk = true;
    t.adapterRecords = std::move(recs);
    return t;
}

// One row of the parameterized test: the tables that go in and the lines that must come out. An
// empty expectedLines means that every address is filtered out.
struct ADAPTER_CASE {
    const char* pszName;
    SYSTEM_TABLES tables;
    std::vector<std::string> expectedLines;   // selector lines, in table order
};

// GoogleTest finds this overload through the argument's namespace and prints the case's name with
// it; without it a failure would show the struct as raw bytes.
void PrintTo(const ADAPTER_CASE& c, std::ostream* os)
{
    *os << c.pszName;
}

// Runs the enumeration and formats its entries, expecting ENUM_OK. It therefore does not suit
// tables with unreadable adapter records, which give another result. If no count is written, n
// stays -1 and the result is empty.
std::vector<std::string> LinesOf(const SYSTEM_TABLES& t)
{
    // Static storage keeps the entries of an earlier call, so nothing past the first n may be
    // read.
    static LOCAL_ADAPTER s_table[MAX_ADAPTERS];
    int n = -1;
    EXPECT_EQ(EnumerateAdapters(t, s_table, &n), ENUM_OK);
    std::vector<std::string> lines;
    for (int i = 0; i < n; ++i)
        lines.push_back(FormatAdapterLine(s_table[i]));
    return lines;
}

// Takes the row by value, so the caller's row is unchanged, and replaces the three properties the
// filters look at. Index and description stay as they were.
IF_ROW With(IF_ROW row, uint32_t oper, uint32_t physLen, uint64_t speed)
{
    row.dwOperStatus = oper;
    row.dwPhysAddrLen = physLen;
    row.qwSpeed = speed;
    return row;
}

// Addresses are joined to interfaces and to adapter records by index. In the first case both
// addresses have index 2, so both take the name LAN from the one record with index 2, and eth0
// does not show in the lines. A wrong or missing interface row drops the address; a missing record
// just leaves the brackets empty.
std::vector<ADAPTER_CASE> Cases()
{
    return {
        {"TwoAddressesGiveTwoEntriesWithTheSameName",
         Tables({Up(2, "eth0")}, {Addr("192.0.2.5", 2), Addr("198.51.100.7", 2)}, {{2, "LAN"}}),
         {"192.0.2.5 (LAN)", "198.51.100.7 (LAN)"}},
        {"OnlyLoopbackOneIsSkipped",
         Tables({Up(1, "lo-like")}, {Addr("127.0.0.1", 1), Addr("127.0.0.2", 1)}, {{1, "Loop"}}),
         {"127.0.0.2 (Loop)"}},
        {"NotUpIsLeftOut",
         Tables({With(Up(3, "eth1"), IF_OPER_STATUS_DISCONNECTED, 6, 1000000000ull), Up(4, "eth2")},
                {Addr("10.0.0.1", 3), Addr("10.0.1.1", 4)}, {{3, "A"}, {4, "B"}}),
         {"10.0.1.1 (B)"}},
        {"ConnectedStatusQualifies",
         Tables({With(Up(3, "eth1"), IF_OPER_STATUS_CONNECTED, 6, 0)}, {Addr("10.0.0.1", 3)}, {{3, "A"}}),
         {"10.0.0.1 (A)"}},
        {"NoHardwareAddressDropsAllItsAddresses",
         Tables({With(Up(5, "tun0"), IF_OPER_STATUS_OPERATIONAL, 0, 0)},
                {Addr("10.8.0.1", 5), Addr("10.8.0.2", 5)}, {{5, "VPN"}}),
         {}},
        {"ExactlyTwoToTheThirtyBitsPerSecondIsLeftOut",
         Tables({With(Up(6, "v0"), IF_OPER_STATUS_OPERATIONAL, 6, EXCLUDED_IF_SPEED),
                 With(Up(7, "v1"), IF_OPER_STATUS_OPERATIONAL, 6, EXCLUDED_IF_SPEED + 1)},
                {Addr("10.6.0.1", 6), Addr("10.7.0.1", 7)}, {{6, "V0"}, {7, "V1"}}),
         {"10.7.0.1 (V1)"}},
        {"EmptyDescriptionDropsTheAddress",
         Tables({Up(8, "")}, {Addr("10.9.0.1", 8)}, {{8, "Nameless"}}), {}},
        {"NoAdapterRecordGivesEmptyFriendlyName",
         Tables({Up(9, "eth9")}, {Addr("10.9.9.9", 9)}, {{10, "Other"}}), {"10.9.9.9 ()"}},
        {"EmptyFriendlyNameLeavesTheFieldEmpty",
         Tables({Up(9, "eth9")}, {Addr("10.9.9.9", 9)}, {{9, ""}}), {"10.9.9.9 ()"}},
        {"IndexAboveTheRowCountIsListed",
         Tables({Up(1, "lo"), Up(37, "enp3s0")}, {Addr("192.168.1.20", 37)}, {{37, "Ethernet"}}),
         {"192.168.1.20 (Ethernet)"}},
        {"AddressWithoutInterfaceRowIsDropped",
         Tables({Up(2, "eth0")}, {Addr("10.0.0.2", 99), Addr("10.0.0.3", 2)}, {{2, "E"}}), {"10.0.0.3 (E)"}},
        {"AddressTableOrderIsKept",
         Tables({Up(2, "a"), Up(3, "b")}, {Addr("10.0.0.3", 3), Addr("10.0.0.2", 2)}, {{2, "A"}, {3, "B"}}),
         {"10.0.0.3 (B)", "10.0.0.2 (A)"}},
    };
}

class AdapterTableTest : public ::testing::TestWithParam<ADAPTER_CASE> {};

TEST_P(AdapterTableTest, SelectorLines)
{
    EXPECT_EQ(LinesOf(GetParam().tables), GetParam().expectedLines);
}

// GoogleTest accepts only letters, digits and underscores in a generated test name, and no name
// twice, so each pszName has to keep to that.
INSTANTIATE_TEST_SUITE_P(Fixtures, AdapterTableTest, ::testing::ValuesIn(Cases()),
                         [](const ::testing::TestParamInfo<ADAPTER_CASE>& param) { return param.param.pszName; });

TEST(AdapterTable, EntryFieldsComeFromTheirRows)
{
    // The index, the names and the mask all differ from the helpers' defaults, so a value taken
    // from the wrong field or row would show.
    SYSTEM_TABLES t = Tables({Up(4, "enp0s31f6")}, {Addr("192.0.2.9", 4, "255.255.0.0")}, {{4, "Wired"}});
    LOCAL_ADAPTER table[MAX_ADAPTERS];
    int n = 0;
    ASSERT_EQ(EnumerateAdapters(t, table, &n), ENUM_OK);
    ASSERT_EQ(n, 1);
    EXPECT_EQ(table[0].dwIfIndex, 4u);
    EXPECT_STREQ(table[0].szDescription, "enp0s31f6");
    EXPECT_STREQ(table[0].szFriendlyName, "Wired");
    EXPECT_EQ(table[0].dwAddress, Ip("192.0.2.9"));
    EXPECT_EQ(table[0].dwMask, Ip("255.255.0.0"));
}

TEST(AdapterTable, UnreadableTablesGiveNoEntries)
{
    SYSTEM_TABLES t = Tables({Up(2, "eth0")}, {Addr("10.0.0.1", 2)}, {{2, "E"}});
    // The rows stay filled, so only the flag can be what empties the result. LinesOf also expects
    // ENUM_OK: an unreadable interface or address table means an empty list, not an error.
    t.bIfTableOk = false;
    EXPECT_TRUE(LinesOf(t).empty());
    t.bIfTableOk = true;
    t.bAddrTableOk = false;
    EXPECT_TRUE(LinesOf(t).empty());
}

TEST(AdapterTable, ThreeHundredAddressesNeverOverrunTheTable)
{
    std::vector<IPADDR_ROW> addrs;
    for (int i = 0; i < 300; ++i)
        addrs.push_back(IPADDR_ROW{htonl(0x0A000000u + static_cast<uint32_t>(i) + 1), Ip("255.0.0.0"), 2});
    SYSTEM_TABLES t = Tables({Up(2, "eth0")}, addrs, {{2, "Busy"}});

    // A guard entry right behind the table shows any write past its end.
    struct GUARDED {
        // Both members have the same type, so the guard follows the last table entry without a
        // gap.
        LOCAL_ADAPTER table[MAX_ADAPTERS];
        LOCAL_ADAPTER guard;
    } g;
    std::memset(&g.guard, 0xA5, sizeof(g.guard));
    LOCAL_ADAPTER guardCopy;
    // The copy is taken before the enumeration and compared byte by byte after it, so a change to
    // the guard does not go unseen.
    std::memcpy(&guardCopy, &g.guard, sizeof(guardCopy));
    int n = 0;
    ASSERT_EQ(EnumerateAdapters(t, g.table, &n), ENUM_OK);
    EXPECT_EQ(n, MAX_ADAPTERS);
    EXPECT_EQ(std::memcmp(&g.guard, &guardCopy, sizeof(guardCopy)), 0);
    // The last entry comes from i = 255: 0x0A000000 + 256 is 10.0.1.0. The first 256 addresses are
    // thus kept in order and the remaining 44 dropped, with ENUM_OK as the result.
    EXPECT_EQ(FormatAdapterLine(g.table[255]), "10.0.1.0 (Busy)");
}

TEST(AdapterTable, ThreeHundredInterfacesKeepTheFirst256)
{
    std::vector<IF_ROW> ifs;
    std::vector<IPADDR_ROW> addrs;
    for (uint32_t i = 1; i <= 300; ++i) {
        // Here each interface has one address, where the test above gives all its addresses to one
        // interface. The limit must hold either way.
        ifs.push_back(Up(i, "if" + std::to_string(i)));
        addrs.push_back(IPADDR_ROW{htonl(0x0A000000u + i), Ip("255.0.0.0"), i});
    }
    LOCAL_ADAPTER table[MAX_ADAPTERS];
    int n = 0;
    // The record list is empty but marked as readable, so this is ENUM_OK with empty friendly
    // names and not ENUM_RECORDS_UNREADABLE.
    ASSERT_EQ(EnumerateAdapters(Tables(ifs, addrs, {}), table, &n), ENUM_OK);
    EXPECT_EQ(n, 256);
    EXPECT_STREQ(table[255].szDescription, "if256");
}

TEST(AdapterTable, LongTextsAreCutAtACharacterBoundary)
{
    std::string longDescr(400, 'd');
    std::string jp;
    for (int i = 0; i < 100; ++i)
        jp += "ネ";                       // three bytes each: 255 is not a boundary
    LOCAL_ADAPTER table[MAX_ADAPTERS];
    int n = 0;
    ASSERT_EQ(EnumerateAdapters(Tables({Up(2, longDescr)}, {Addr("10.0.0.1", 2)}, {{2, jp}}), table, &n), ENUM_OK);
    ASSERT_EQ(n, 1);
    // 400 bytes go in and 255 come out, with the terminating zero after them.
    EXPECT_EQ(std::strlen(table[0].szDescription), 255u);
    EXPECT_EQ(std::strlen(table[0].szFriendlyName), 255u - 255u % 3);
    EXPECT_EQ(std::string(table[0].szFriendlyName), jp.substr(0, 255 - 255 % 3));
}

TEST(AdapterTable, UnreadableRecordsAreReported)
{
    SYSTEM_TABLES t = Tables({Up(2, "eth0")}, {Addr("10.0.0.1", 2)}, {});
    t.bAdapterRecordsOk = false;
    LOCAL_ADAPTER table[MAX_ADAPTERS];
    int n = 0;
    // The interface and the address are usable, yet the unreadable records alone decide the
    // result. An empty list that was read successfully is no error.
    EXPECT_EQ(EnumerateAdapters(t, table, &n), ENUM_RECORDS_UNREADABLE);
}

TEST(AdapterTable, ReadingThisMachinesTablesReportsUnreadableRecordsToItsCaller)
{
    // These tables are handed to ReadLocalAdapters as its third argument, so the outcome depends
    // on the fixture and not on the machine's own interfaces.
    SYSTEM_TABLES t = Tables({Up(2, "eth0")}, {Addr("10.0.0.1", 2)}, {});
    t.bAdapterRecordsOk = false;
    LOCAL_ADAPTER table[MAX_ADAPTERS];
    int n = 0;
    // The program's entry turns this into the exit; the library never ends the process.
    EXPECT_EQ(ReadLocalAdapters(table, &n, &t), ENUM_RECORDS_UNREADABLE);
    t.bAdapterRecordsOk = true;
    // The same empty record list, now marked as readable, gives the one address as an entry.
    EXPECT_EQ(ReadLocalAdapters(table, &n, &t), ENUM_OK);
    EXPECT_EQ(n, 1);
}

// An interface row's description is its array up to the first zero byte,
// whatever length the row gives: a short or zero length cuts nothing.
TEST(AdapterTable, DescriptionsEndAtTheFirstZeroByteOfTheirArray)
{
    struct {
        const char* pszName;
        // The strings with zeros are built with an explicit length, or they would end at the first
        // zero. The 23 bytes of the first case are 17 of text, a zero, four of junk and the
        // literal's own terminator.
        std::string bytes;
        std::string expected;
    } const cases[] = {
        {"terminated", std::string("Intel(R) Ethernet\0junk", 23), "Intel(R) Ethernet"},
        {"empty", std::string(8, '\0'), ""},
        {"fills the whole array", std::string(8, 'x'), std::string(8, 'x')},
        {"zero at the last place", std::string("1234567\0", 8), "1234567"},
    };
    for (const auto& c : cases) {
        // The size passed is that of the whole array. It is what ends the text of eight x bytes,
        // which has no zero at all.
        EXPECT_EQ(DescriptionBytes(reinterpret_cast<const uint8_t*>(c.bytes.data()), c.bytes.size()), c.expected)
            << c.pszName;
    }
}

TEST(AdapterTable, AddressTextOfAnEntry)
{
    LOCAL_ADAPTER table[MAX_ADAPTERS];
    int n = 0;
    ASSERT_EQ(EnumerateAdapters(Tables({Up(2, "eth0")}, {Addr("192.0.2.5", 2), Addr("198.51.100.7", 2)}, {{2, "L"}}),
                                table, &n),
              ENUM_OK);
    ASSERT_EQ(n, 2);
    // The address alone, without the brackets and the friendly name that FormatAdapterLine adds.
    EXPECT_EQ(AdapterAddressText(table[0]), "192.0.2.5");
    EXPECT_EQ(AdapterAddressText(table[1]), "198.51.100.7");
    EXPECT_EQ(FormatAdapterLine(table[1]), "198.51.100.7 (L)");
}

} // namespace
