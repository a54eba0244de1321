// The command line's shared pieces: the order of exit statuses, the texts for
// terminals and tables, and the progress board in both of its forms.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "cli/cli_support.h"
#include "cli/progress_board.h"
#include "cli/write_fleet.h"
#include "net/sockaddr.h"
#include "net/text.h"
#include "update/result_codes.h"

namespace {

struct WORST_ROW {
    std::vector<int> statuses;
    int nWorst;
};

TEST(CliSupport, TheWorstStatusIsTheUnitLeftMostInDoubt)
{
    const WORST_ROW rows[] = {
        {{}, 0},
        {{0, 0, 0}, 0},
        {{0, 6}, 6},
        {{6, 2}, 2},
        {{2, 3}, 3},
        {{3, 1}, 1},
        {{1, 4}, 4},
        {{4, 5, 0}, 5},
        {{5, 7, 6}, 7},
        {{7, 5, 4, 1, 3, 2, 6, 0}, 7},
        {{0, 2, 6, 1}, 1},
        // A status outside the list (usage) is never hidden behind a unit's.
        {{7, 64, 5}, 64},
    };
    for (const WORST_ROW& row : rows)
        EXPECT_EQ(WorstExitStatus(row.statuses), row.nWorst) << ::testing::PrintToString(row.statuses);
}

TEST(CliSupport, ResultsMapToExitStatuses)
{
    for (int nResult = RESULT_OK; nResult <= RESULT_TIMEOUT; ++nResult)
        EXPECT_EQ(ExitStatusFor(nResult), nResult);
    EXPECT_EQ(ExitStatusFor(10060), EXIT_NETWORK_ERROR);
    EXPECT_EQ(ExitStatusFor(-1), EXIT_NETWORK_ERROR);

    FLEET_UNIT unit;
    const std::pair<int, int> outcomes[] = {{FLEET_REFUSED, 6}, {FLEET_WRITTEN, 0}, {FLEET_BACK, 0},
                                            {FLEET_NOT_BACK, 7}};
    for (const auto& [eOutcome, nStatus] : outcomes) {
        unit.eOutcome = eOutcome;
        EXPECT_EQ(FleetExitStatus(unit), nStatus) << eOutcome;
    }
    unit.eOutcome = FLEET_FAILED;
    unit.nResult = 10054;
    EXPECT_EQ(FleetExitStatus(unit), 5);
    unit.nResult = RESULT_TIMEOUT;
    EXPECT_EQ(FleetExitStatus(unit), 4);
}

TEST(CliSupport, TextsForTerminalsAndTables)
{
    EXPECT_EQ(TerminalText("a\r\nb\r\n\r"), "a\nb\n\r");
    EXPECT_EQ(OneLine("通信タイムアウト\r\nファイアウォール設定が誤っている可能性があります\n"),
              "通信タイムアウト ファイアウォール設定が誤っている可能性があります");
    EXPECT_EQ(DisplayWidth("QZ-M01"), 6u);
    EXPECT_EQ(DisplayWidth("正常終了"), 8u);
    EXPECT_EQ(DisplayWidth("ok（1）"), 7u);
    EXPECT_EQ(PadRight("正常", 6), "正常  ");
    EXPECT_EQ(PadRight("too wide", 3), "too wide");
    EXPECT_EQ(VersionText(210), "2.10");
    EXPECT_EQ(VersionText(5), "0.05");
    EXPECT_EQ(VersionText(255), "2.55");
}

TEST(CliSupport, AddressesAreWholeTexts)
{
    for (const std::string& ok : {std::string("127.0.0.11"), std::string("10.1.2.3")})
        EXPECT_TRUE(IsIpv4(ok)) << ok;
    // The zero byte would end the text for the address parser: "127.0.0.50" and junk after it.
    for (const std::string& bad : {std::string("127.0.0.50\0junk", 15), std::string("127.0.0.1 "),
                                   std::string("unit-11"), std::string("127.0.0.300"), std::string()})
        EXPECT_FALSE(IsIpv4(bad)) << EscapeControls(bad);
}

// What a board wrote to its stream.
class BoardOutput {
public:
    BoardOutput() : m_pFile(std::tmpfile()) {}
    ~BoardOutput()
    {
        if (m_pFile != nullptr)
            std::fclose(m_pFile);
    }
    FILE* File() { return m_pFile; }
    std::string Text()
    {
        std::fflush(m_pFile);
        std::rewind(m_pFile);
        std::string s;
        char buf[4096];
        size_t n;
        while ((n = std::fread(buf, 1, sizeof(buf), m_pFile)) > 0)
            s.append(buf, n);
        return s;
    }

private:
    FILE* m_pFile;
};

TEST(ProgressBoard, PlainLinesForEachStepAndEachAnnouncedEvent)
{
    BoardOutput out;
    {
        CProgressBoard board(out.File(), {"127.0.0.11", "127.0.0.2"});
        EXPECT_FALSE(board.Live()) << "a file is no terminal";
        board.Status(0, "writing", false);
        for (int n : {0, 3, 9, 10, 15, 40, 99, 100})
            board.Progress(0, n);
        board.Status(0, "0 正常終了\r\n", true);
        board.Finish();
    }
    const std::string text = out.Text();
    EXPECT_EQ(text,
              "127.0.0.11 [........................................]   0%\n"
              "127.0.0.11 [####....................................]  10%\n"
              "127.0.0.11 [################........................]  40%\n"
              "127.0.0.11 [#######################################.]  99%\n"
              "127.0.0.11 [########################################] 100%\n"
              "127.0.0.11: 0 正常終了\n");
}

TEST(ProgressBoard, LiveRowsAreRedrawnInPlace)
{
    BoardOutput out;
    {
        CProgressBoard board(out.File(), {"a", "bb"}, PROGRESS_LIVE);
        board.Status(0, "writing", false);
        board.Status(1, "waiting", false);
        board.Progress(0, 50);
        board.Status(0, "done", true);
        board.Finish();
    }
    const std::string text = out.Text();
    // The first drawing starts where the cursor is; every later one climbs the
    // board's two rows first and clears each line it writes.
    EXPECT_EQ(text.rfind("\r\x1b[2Ka ", 0), 0u) << text;
    EXPECT_NE(text.find("\x1b[2A"), std::string::npos) << text;
    const std::string last = text.substr(text.rfind("\x1b[2A"));
    EXPECT_NE(last.find("\r\x1b[2Ka  [####################....................]  50%  done\n"), std::string::npos)
        << last;
    EXPECT_NE(last.find("\r\x1b[2Kbb" + std::string(PROGRESS_WIDTH + 8, ' ') + "  waiting\n"), std::string::npos)
        << last;
}

} // namespace

// --adapter NAME against fixture tables: the friendly name or the description
// of exactly one entry gives its address; anything else is wrong usage that
// lists the candidates.
namespace {

uint32_t Ip(uint8_t a, uint8_t b, uint8_t c, uint8_t d)
{
    return htonl((static_cast<uint32_t>(a) << 24) | (static_cast<uint32_t>(b) << 16) |
                 (static_cast<uint32_t>(c) << 8) | d);
}

SYSTEM_TABLES SiteTables()
{
    SYSTEM_TABLES t;
    t.bIfTableOk = t.bAddrTableOk = t.bAdapterRecordsOk = true;
    const uint32_t UP = IF_OPER_STATUS_OPERATIONAL;
    t.ifRows = {{2, "eth0", UP, 6, 1000000000},
                {3, "wlan0", UP, 6, 0},
                {7, "Intel(R) Ethernet Connection", UP, 6, 0},
                {9, "usb0", UP, 6, 0},
                {11, "tun0", UP, 6, 0}};
    const uint32_t MASK = Ip(255, 255, 255, 0);
    t.addrRows = {{Ip(192, 168, 10, 5), MASK, 2},
                  {Ip(10, 1, 0, 5), MASK, 3},
                  {Ip(10, 2, 0, 5), MASK, 3},
                  {Ip(172, 16, 0, 9), MASK, 7},
                  {Ip(169, 254, 3, 3), MASK, 9},
                  {Ip(10, 9, 0, 1), Ip(255, 255, 255, 252), 11}};
    t.adapterRecords = {{2, "Ethernet"}, {3, "Wi-Fi"}, {7, "LAN 2"},
                        // A friendly name that is another interface's description.
                        {9, "eth0"},
                        // A name a unit-facing adapter might carry, with a control character.
                        {11, "VPN\x1b[2J"}};
    return t;
}

struct PICK_ROW {
    const char* pszName;
    int nStatus;
    const char* pszLocal;                  // the address picked, or ""
    std::vector<std::string> errorHas;     // texts the message holds
    std::vector<std::string> errorLacks;
};

TEST(CliSupport, AdapterByFriendlyNameOrDescription)
{
    const SYSTEM_TABLES tables = SiteTables();
    const PICK_ROW rows[] = {
        {"Ethernet", EXIT_OK, "192.168.10.5", {}, {}},
        {"LAN 2", EXIT_OK, "172.16.0.9", {}, {}},
        {"Intel(R) Ethernet Connection", EXIT_OK, "172.16.0.9", {}, {}},
        // Names are taken as typed.
        {"ethernet", EXIT_USAGE, "", {"no adapter named \"ethernet\"", "  192.168.10.5 (Ethernet)  description: eth0\n",
                                      "  10.1.0.5 (Wi-Fi)", "  10.2.0.5 (Wi-Fi)", "  172.16.0.9 (LAN 2)"}, {}},
        {"", EXIT_USAGE, "", {"no adapter named \"\""}, {}},
        // One adapter, two addresses: which of them faces the units is the user's to say.
        {"Wi-Fi", EXIT_USAGE, "", {"several addresses", "--local", "  10.1.0.5 (Wi-Fi)  description: wlan0\n",
                                   "  10.2.0.5 (Wi-Fi)  description: wlan0\n"}, {"192.168.10.5", "172.16.0.9"}},
        {"wlan0", EXIT_USAGE, "", {"several addresses", "10.1.0.5", "10.2.0.5"}, {}},
        // One adapter's description, another's friendly name.
        {"eth0", EXIT_USAGE, "", {"several addresses", "192.168.10.5 (Ethernet)", "169.254.3.3 (eth0)"}, {"Wi-Fi"}},
        {"tun0", EXIT_OK, "10.9.0.1", {}, {}},
        // The candidates are shown with their control characters made visible.
        {"nothing", EXIT_USAGE, "", {"VPN\\x1b[2J"}, {"\x1b"}},
    };
    for (const PICK_ROW& row : rows) {
        SCOPED_TRACE(row.pszName);
        const ADAPTER_PICK pick = PickAdapter(row.pszName, &tables);
        EXPECT_EQ(pick.nStatus, row.nStatus) << pick.strError;
        EXPECT_EQ(pick.strLocal, row.pszLocal);
        // The picked entry's own mask goes with its address (tun0's is a /30).
        if (row.nStatus == EXIT_OK) {
            EXPECT_EQ(pick.dwMask, Ip(255, 255, 255, std::string(row.pszLocal) == "10.9.0.1" ? 252 : 0));
        }
        for (const std::string& text : row.errorHas)
            EXPECT_NE(pick.strError.find(text), std::string::npos) << text << " in\n" << pick.strError;
        for (const std::string& text : row.errorLacks)
            EXPECT_EQ(pick.strError.find(text), std::string::npos) << text << " in\n" << pick.strError;
    }
}

// --local ADDR: the search learns the subnet from the adapter table when the
// address is in it; otherwise every sender counts as the segment's (mask 0).
TEST(CliSupport, TheMaskOfALocalAddressComesFromTheAdapterTable)
{
    const SYSTEM_TABLES tables = SiteTables();
    SYSTEM_TABLES unreadable = SiteTables();
    unreadable.bAdapterRecordsOk = false;
    const struct {
        const char* pszLocal;
        const SYSTEM_TABLES* pTables;
        uint32_t dwMask;
    } rows[] = {
        {"192.168.10.5", &tables, Ip(255, 255, 255, 0)},
        {"10.9.0.1", &tables, Ip(255, 255, 255, 252)},
        {"10.2.0.5", &tables, Ip(255, 255, 255, 0)},      // the second address of an adapter
        {"10.9.0.2", &tables, 0},                         // not this machine's
        {"127.0.0.2", &tables, 0},                        // loopback is no adapter of the table
        {"not an address", &tables, 0},
        {"172.16.0.9", &unreadable, Ip(255, 255, 255, 0)},   // the addresses are there without the names
    };
    for (const auto& row : rows)
        EXPECT_EQ(AdapterMaskOf(row.pszLocal, row.pTables), row.dwMask) << row.pszLocal;
}

// The one warning of a search that its deadline stopped.
TEST(CliSupport, TheSearchDeadlineWarningSaysWhatWasCut)
{
    const auto report = [](bool bCut, size_t nUnits, int nSignals) {
        SEARCH_REPORT r;
        r.bDeadlineCut = bCut;
        r.unitsCut.assign(nUnits, "192.0.2.9");
        r.nSignalsCut = nSignals;
        return r;
    };
    const std::string head = "the search stopped at its deadline of ";
    const struct {
        SEARCH_REPORT report;
        int nTimeoutS;
        std::string text;
    } rows[] = {
        {report(false, 0, 0), 60, ""},
        {report(true, 0, 0), 60, head + "60 s (--search-timeout)"},
        {report(true, 1, 0), 60,
         head + "60 s (--search-timeout); 1 unit whose command port had not answered is not listed"},
        {report(true, 37, 0), 5,
         head + "5 s (--search-timeout); 37 units whose command port had not answered are not listed"},
        {report(true, 0, 1), 60, head + "60 s (--search-timeout); 1 unit is listed without its signal"},
        {report(true, 2, 3), 60,
         head + "60 s (--search-timeout); 2 units whose command port had not answered are not listed; 3 units are "
                "listed without their signal"},
    };
    for (const auto& row : rows)
        EXPECT_EQ(SearchDeadlineWarning(row.report, row.nTimeoutS), row.text);
}

TEST(CliSupport, AdapterWithoutTablesOrRecords)
{
    SYSTEM_TABLES none;
    none.bIfTableOk = none.bAddrTableOk = none.bAdapterRecordsOk = true;
    const ADAPTER_PICK empty = PickAdapter("Ethernet", &none);
    EXPECT_EQ(empty.nStatus, EXIT_USAGE);
    EXPECT_NE(empty.strError.find("no adapter that can face units"), std::string::npos) << empty.strError;

    SYSTEM_TABLES unreadable = SiteTables();
    unreadable.bAdapterRecordsOk = false;
    const ADAPTER_PICK broken = PickAdapter("Ethernet", &unreadable);
    EXPECT_EQ(broken.nStatus, ADAPTER_RECORDS_UNREADABLE_EXIT);
    EXPECT_NE(broken.strError.find(ADAPTER_RECORDS_UNREADABLE_TEXT), std::string::npos);
}

} // namespace
