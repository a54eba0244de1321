// The fixed listener port: the invitation carries it and the unit connects
// there; a busy port is named; the texts the window and the command line show;
// the window's QUIVO_LISTEN_PORT setting.
#include <sys/socket.h>

#include <set>

#include "app/flow/app_args.h"
#include "fleet_fixture.h"
#include "net/socket.h"
#include "net/text.h"
#include "support/invitation.h"
#include "update/firewall.h"
#include "app/flow/write_command.h"

namespace {

// nCount consecutive ports that are free on the address now, the first of them;
// 0 when none were found. The sockets that held them are closed on return.
uint16_t FreePorts(const std::string& addr, int nCount)
{
    // A try fails when a neighbouring port is taken, so another starting port is drawn, up to 50
    // times.
    for (int nTry = 0; nTry < 50; ++nTry) {
        CSocket first = CSocket::Create(SOCK_STREAM);
        uint16_t wFirst = 0;
        // The limit of 65000 leaves room above the first port, so that wFirst + k stays within 16
        // bits for the small ranges used here.
        if (SockBind(first, addr.c_str(), 0) != 0 || SockLocalPort(first, &wFirst) != 0 || wFirst > 65000)
            continue;
        std::vector<CSocket> rest;
        bool bAll = true;
        // For nCount 3 and a first port of 40000 this binds 40001 and 40002, and stops at the
        // first one that is taken. For nCount 1 the loop does not run and the first port is
        // returned as it is.
        for (int k = 1; k < nCount && bAll; ++k) {
            CSocket s = CSocket::Create(SOCK_STREAM);
            bAll = SockBind(s, addr.c_str(), static_cast<uint16_t>(wFirst + k)) == 0;
            rest.push_back(std::move(s));
        }
        if (bAll)
            return wFirst;
    }
    return 0;
}

TEST_F(FleetCliTest, EachUploadSlotListensOnItsOwnPortOfTheRange)
{
    // The units are slowed so that the three uploads overlap. If one ended early, its slot could
    // take the next unit and two units would share a port.
    AddUnits(3, [](int, SIM_UNIT& unit) { unit.update.nSlowMs = 5; });
    StartSim();
    WriteImage(6000);
    const uint16_t wPort = FreePorts(m_strLocal, 3);
    ASSERT_NE(wPort, 0);

    const QUIVO_RUN run = Write(UnitArgs(0, 3) + " --parallel 3 --yes --listen-port " + std::to_string(wPort));
    ASSERT_EQ(run.nStatus, 0) << ::testing::PrintToString(run);
    // A set drops duplicates, so its size at the end is the number of different ports invited.
    std::set<int> ports;
    for (int k = 0; k < 3; ++k) {
        // The unit received the image, so it connected to the port its invitation named.
        EXPECT_TRUE(DeliveredOnce(k));
        const int nPort = InvitedPort(m_sim.UpdateRecord(m_ids[k]));
        // Only the range is checked, from wPort to wPort + 2, because which slot serves which unit
        // is not fixed.
        EXPECT_GE(nPort, wPort);
        EXPECT_LE(nPort, wPort + 2);
        ports.insert(nPort);
    }
    EXPECT_EQ(ports.size(), 3u) << "one port per upload slot";
}

TEST_F(FleetCliTest, TheListenPortVariableIsTheDefault)
{
    AddUnits(1);
    StartSim();
    WriteImage(3000);
    const uint16_t wPort = FreePorts(m_strLocal, 1);
    ASSERT_NE(wPort, 0);

    // The variable is handed over in the second argument and no --listen-port is given, so the
    // port in the invitation can only come from the environment.
    const QUIVO_RUN run = Write(UnitArgs(0, 1) + " --yes", "QUIVO_LISTEN_PORT=" + std::to_string(wPort));
    ASSERT_EQ(run.nStatus, 0) << ::testing::PrintToString(run);
    EXPECT_TRUE(DeliveredOnce(0));
    EXPECT_EQ(InvitedPort(m_sim.UpdateRecord(m_ids[0])), wPort);
}

TEST_F(FleetCliTest, ABusyListenPortIsRefusedByNumber)
{
    AddUnits(2);
    StartSim();
    WriteImage(3000);
    // Two consecutive ports are needed because --parallel 2 uses one per slot.
    const uint16_t wPort = FreePorts(m_strLocal, 2);
    ASSERT_NE(wPort, 0);
    // Another program listens on the second port of the range.
    CSocket other = CSocket::Create(SOCK_STREAM);
    ASSERT_EQ(SockBind(other, m_strLocal.c_str(), static_cast<uint16_t>(wPort + 1)), 0);
    ASSERT_EQ(SockListen(other, 1), 0);

    const QUIVO_RUN run = Write(UnitArgs(0, 2) + " --parallel 2 --yes --listen-port " + std::to_string(wPort));
    EXPECT_EQ(run.nStatus, 6) << ::testing::PrintToString(run);
    // The message names wPort + 1, the port that is taken, and not the start of the range: the
    // probe covers the port of each slot.
    EXPECT_NE(run.err.find("ファイアウォールを許可してください\n待ち受けポート " + std::to_string(wPort + 1) +
                           " は使用中です（ネットワークエラー:10048）。"),
              std::string::npos)
        << run.err;
    for (int k = 0; k < 2; ++k)
        EXPECT_TRUE(m_sim.UpdateRecord(m_ids[k]).datagrams.empty()) << "refused before any invitation";
}

// A slot's next unit takes the same port at once. The previous upload's
// connection leaves that port in TIME_WAIT, which only a listener that allows
// address reuse can bind over.
TEST_F(FleetCliTest, ASlotReusesItsPortForItsNextUnit)
{
    // The first run writes unit 0, the second writes units 1 and 2 through a single slot. The port
    // is thus taken again both by a new process and within one process.
    AddUnits(3);
    StartSim();
    WriteImage(3000);
    const uint16_t wPort = FreePorts(m_strLocal, 1);
    ASSERT_NE(wPort, 0);

    const QUIVO_RUN first = Write(UnitArgs(0, 1) + " --yes --listen-port " + std::to_string(wPort));
    ASSERT_EQ(first.nStatus, 0) << ::testing::PrintToString(first);
    const QUIVO_RUN run = Write(UnitArgs(1, 2) + " --parallel 1 --yes --listen-port " + std::to_string(wPort));
    EXPECT_EQ(run.nStatus, 0) << ::testing::PrintToString(run);
    EXPECT_TRUE(DeliveredOnce(1));
    EXPECT_TRUE(DeliveredOnce(2));
}

// What the window shows through PrepareWrite: the same probe, the same text.
TEST_F(FleetCliTest, TheWriteCommandNamesTheBusyPortOfItsProbe)
{
    // This unit is never added to the simulator; it only supplies an address for the table row
    // filled in below.
    SIM_UNIT unit = MakeUnit(11, 'S');
    unit.byModel = 1;
    unit.byMode = 1;
    DEVICE_INFO table[MAX_DEVICES] = {};
    CopyTextCut(table[0].szAddr, sizeof(table[0].szAddr), unit.strAddr);
    table[0].nType = DEVTYPE_S;
    table[0].nModel = 1;
    // The row describes a unit in its update state, so the stop expected below is due to the port
    // and not to the unit.
    table[0].nMode = MODE_UPDATE;

    CSocket other = CSocket::Create(SOCK_STREAM);
    ASSERT_EQ(SockBind(other, m_strLocal.c_str(), 0), 0);
    ASSERT_EQ(SockListen(other, 1), 0);
    uint16_t wBusy = 0;
    ASSERT_EQ(SockLocalPort(other, &wBusy), 0);

    std::vector<std::string> messages;
    std::string log;
    WRITE_PROMPTS prompts;
    // Message and log texts are collected separately: the user sees the first, while the bind
    // error with its address goes to the second.
    prompts.message = [&messages](const std::string& text) { messages.push_back(text); };
    prompts.log = [&log](const std::string& text) { log += text; };
    std::string path;
    std::string password;
    int nProbeError = 0;
    // The last argument is the fixed port. WRITE_STOPPED means that the command ended itself after
    // telling the user.
    EXPECT_EQ(PrepareWrite(table, 0, m_strLocal.c_str(), false, prompts, &path, &password, &nProbeError, wBusy),
              WRITE_STOPPED);
    // The variable started at 0, so the number was set by the call.
    EXPECT_EQ(nProbeError, WSAEADDRINUSE);
    ASSERT_EQ(messages.size(), 1u);
    EXPECT_EQ(messages.front(), "ファイアウォールを許可してください\n待ち受けポート " + std::to_string(wBusy) +
                                    " は使用中です（ネットワークエラー:10048）。");
    EXPECT_NE(log.find("bind \"" + m_strLocal + "\":ERROR: 10048"), std::string::npos) << log;
}

struct PORT_TEXT_ROW {
    const char* pszText;
    uint16_t wPort;            // 0: not a port
};

TEST(ListenPortText, OnlyDecimalPortsFromOneTo65535AreTaken)
{
    // 65536 would become 0 in 16 bits, and 4294967376 is 2^32 + 80, which would become 80 in 32
    // bits; both must be refused, not wrapped. Signs, spaces, hexadecimal and exponent forms of 80
    // are refused too, as is 000080 with its six digits.
    const PORT_TEXT_ROW rows[] = {
        {"1", 1},     {"3232", 3232}, {"65535", 65535}, {"0", 0},     {"65536", 0}, {"99999", 0},
        {"", 0},      {" 80", 0},     {"80 ", 0},       {"+80", 0},   {"-1", 0},    {"0x50", 0},
        {"8e1", 0},   {"000080", 0},  {"4294967376", 0},
    };
    for (const PORT_TEXT_ROW& row : rows) {
        // No row expects 7, so finding it after a refusal shows that the output was not written.
        uint16_t wPort = 7;
        const bool bTaken = ParseListenPort(row.pszText, &wPort);
        EXPECT_EQ(bTaken, row.wPort != 0) << "\"" << row.pszText << "\"";
        if (bTaken)
            EXPECT_EQ(wPort, row.wPort) << row.pszText;
        else
            EXPECT_EQ(wPort, 7) << "left alone for \"" << row.pszText << "\"";
    }
}

TEST(ListenPortText, MessagesNameAFixedPortOnly)
{
    // The system's port: the window's own text, unchanged.
    EXPECT_EQ(ProbeFailureMessage(0, WSAEADDRINUSE), "ファイアウォールを許可してください");
    EXPECT_EQ(ProbeFailureMessage(40000, WSAEACCES),
              "ファイアウォールを許可してください\n待ち受けポート 40000 を開く権限がありません（ネットワークエラー:10013）。");
    EXPECT_EQ(ProbeFailureMessage(40000, WSAEADDRNOTAVAIL),
              "ファイアウォールを許可してください\n待ち受けポート 40000 を開けません（ネットワークエラー:10049）。");

    EXPECT_EQ(ListenPortNote(0, RESULT_TIMEOUT), "");
    EXPECT_EQ(ListenPortNote(40001, RESULT_TIMEOUT),
              "待ち受けポート 40001（TCP）への接続が届きませんでした。ファイアウォールでこのポートを許可してください。");
    EXPECT_EQ(ListenPortNote(40001, WSAEADDRINUSE), "待ち受けポート 40001 は使用中です。");
    // Other results give no note, among them WSAETIMEDOUT, which is distinct from RESULT_TIMEOUT.
    // The casts give the list one element type, which the loop needs.
    for (int nResult : {static_cast<int>(RESULT_OK), static_cast<int>(RESULT_COMM_ERROR), static_cast<int>(RESULT_FILE_ERROR), static_cast<int>(WSAETIMEDOUT)})
        EXPECT_EQ(ListenPortNote(40001, nResult), "") << nResult;
}

TEST(ListenPortText, TheWindowIgnoresABadSettingAndSaysSoOnce)
{
    // Starting from a non-empty text shows that the notice is cleared even when there is no
    // setting.
    std::string notice = "stale";
    EXPECT_EQ(ListenPortSetting(nullptr, &notice), 0);
    EXPECT_EQ(notice, "");
    EXPECT_EQ(ListenPortSetting("", &notice), 0);
    EXPECT_EQ(notice, "");
    EXPECT_EQ(ListenPortSetting("40000", &notice), 40000);
    EXPECT_EQ(notice, "");
    for (const char* pszBad : {"0", "65536", "port", "40000 "}) {
        EXPECT_EQ(ListenPortSetting(pszBad, &notice), 0) << pszBad;
        EXPECT_NE(notice.find(std::string("QUIVO_LISTEN_PORT の値「") + pszBad + "」"), std::string::npos) << notice;
        EXPECT_NE(notice.find("待ち受けポートはシステムが選びます"), std::string::npos) << notice;
    }
    // A long value is cut, not shown whole.
    EXPECT_LT(ListenPortSetting(std::string(5000, '9').c_str(), &notice), 1);
    EXPECT_LT(notice.size(), 400u);
    // ... at a character boundary.
    std::string wide;
    // Each of these characters takes three bytes in UTF-8, so the setting is 120 bytes long.
    for (int i = 0; i < 40; ++i)
        wide += "あ";
    EXPECT_EQ(ListenPortSetting(wide.c_str(), &notice), 0);
    // Moves past the opening bracket, so that the next line compares only the quoted value. It
    // must be 21 whole characters, 63 bytes; the 22nd would occupy bytes 64 to 66 and is left out
    // rather than split.
    const size_t nOpen = notice.find("「") + std::string("「").size();
    EXPECT_EQ(notice.substr(nOpen, notice.find("」") - nOpen), wide.substr(0, 21 * 3)) << notice;
}

} // namespace
