// The fault matrix: every way the simulated units and their network misbehave,
// run end to end against a search or a write with the core functions the window
// and the command line use. Each row checks the outcome the user sees (listed or
// not with its line; result code and last log text), that the operation ends
// within the waits the protocol sets (with margin), that every socket and file is
// closed again, and that an image counts as written only when the unit holds
// exactly the file. Each row prints one line of the table:
//   FAULT-MATRIX | mode | outcome | 3.02 s | leaked 0
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/socket.h>

#include <algorithm>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "discovery/device_table.h"
#include "discovery/discovery.h"
#include "discovery/search_job.h"
#include "e2e_support.h"
#include "net/adapters.h"
#include "net/socket.h"
#include "net/text.h"
#include "sim/address_pool.h"
#include "sim/simulator.h"
#include "sim/unit_line.h"
#include "support/sim_segment.h"
#include "update/result_codes.h"
#include "update/upload.h"
#include "app/flow/write_command.h"

namespace {

using namespace e2e;

// The waits the protocol sets, in seconds.
constexpr double FIRST_WAIT_S = DISCOVERY_FIRST_WAIT_MS / 1000.0;   // discovery, nothing accepted yet
constexpr double NEXT_WAIT_S = DISCOVERY_NEXT_WAIT_MS / 1000.0;     // discovery, after an accepted unit
constexpr double QUERY_RECEIVE_S = 1.0;                             // each command-port receive
constexpr double DUMP_PAUSE_S = 0.1;                                // between VER and DUMP
constexpr double ANSWER_WAIT_S = UPLOAD_ANSWER_TIMEOUT_MS / 1000.0; // per invitation attempt, and the auth result
constexpr double CONNECT_WAIT_S = UPLOAD_CONNECT_WAIT_MS / 1000.0;  // the unit's connection back
// Stalls end on the connection read time-out, set short here instead of 30 s.
constexpr int READ_TIMEOUT_MS = 1000;
constexpr double READ_TIMEOUT_S = READ_TIMEOUT_MS / 1000.0;
// A wait never ends much before its length; the end may come late on a loaded machine.
constexpr double EARLY_S = 0.1;
constexpr double LATE_S = 2.5;

constexpr int UNIT_HOST = 11;           // the unit under test
constexpr int FOREIGN_HOST = 13;        // another local address the unit connects from first
constexpr int DECOY_HOST = 14;          // another host that answers "OK" before the unit
constexpr size_t IMAGE_SIZE = 5000;     // five blocks, the last one short
constexpr const char* UNIT_MAC = "00-11-22-33-44-55";
constexpr const char* PASSWORD = "unit-pass";
constexpr int SLOW_MS = 200;

enum ROW_KIND : int { ROW_SEARCH, ROW_WRITE };

enum : int {
    PEER_NONE = 0,
    PEER_FOREIGN = 1,    // the update service connects from FOREIGN_HOST first
    PEER_DECOY = 2,      // a decoy at DECOY_HOST answers before the unit
};

struct MATRIX_ROW {
    const char* pszName;          // the test case
    const char* pszMode;          // as the table shows it
    ROW_KIND eKind;
    const char* pszUnit;          // the unit, as quivo-unit-sim's --unit words
    SIM_UPDATE_CONFIG update;
    int nPeer = PEER_NONE;
    // A search: whether the unit is listed, and its line after "address / MAC / ".
    bool bListed = false;
    const char* pszLineTail = "";
    // A write: the result, the log's last text, and whether the unit then holds the image.
    int nResult = RESULT_OK;
    const char* pszLast = "";
    bool bImage = false;
    // The wait the protocol forces on this row; the row ends between it and it plus LATE_S.
    // A search's command-port queries run beside its reading of replies: it ends
    // at the later of the silence after the last reply and the end of the last query.
    double dForcedS = 0;
};

void PrintTo(const MATRIX_ROW& row, std::ostream* os)
{
    *os << row.pszName;
}

SIM_UPDATE_CONFIG Update(SIM_UPDATE_FAULT eFault = SIM_UPDATE_OK, SIM_AUTH eAuth = SIM_AUTH_NONE, int nAfter = 1,
                         bool bAtClosing = false)
{
    SIM_UPDATE_CONFIG c;
    c.eFault = eFault;
    c.eAuth = eAuth;
    c.strPassword = PASSWORD;
    c.nFaultAfterBlocks = nAfter;
    c.bFaultAtClosing = bAtClosing;
    return c;
}

SIM_UPDATE_CONFIG Slow(int nMs)
{
    SIM_UPDATE_CONFIG c = Update();
    c.nSlowMs = nMs;
    return c;
}

SIM_UPDATE_CONFIG WrongPassword()
{
    SIM_UPDATE_CONFIG c = Update(SIM_UPDATE_OK, SIM_AUTH_MD5);
    c.strPassword = "another-pass";
    return c;
}

// A type-D unit: asked only for its signal after the discovery.
constexpr const char* UNIT_D = "type=D ver=105 model=34 mode=3 rssi=-61";
// Type letter L from version 2.00 on is a type-D unit asked over the command port:
// VER, DUMP, and RSSI after the discovery.
constexpr const char* UNIT_L = "type=L ver=205 model=34 mode=3 rssi=-61";

const std::string LINE_D = "VR-D34 / ver. 1.05 (-61 dBm)";
const std::string LINE_L = "VR-D34 / ver. 2.05 (-61 dBm)";
const std::string LINE_L_NO_SIGNAL = "VR-D34 / ver. 2.05";
const std::string LINE_L_NO_MODEL = "VR-C00 / ver. 2.05 (-61 dBm)";

const char* const LOG_DONE = "全終了。\r\n";
const char* const LOG_NO_PAYLOAD = "要求だけでペイロードはないので注意すること。\r\n";

// Waits of a search: the discovery ends after a silence, and a unit that is not
// accepted leaves the next wait at its full first length.
constexpr double SEARCH_LISTED_S = NEXT_WAIT_S;
constexpr double SEARCH_EMPTY_S = FIRST_WAIT_S;

const MATRIX_ROW ROWS[] = {
    // ---- discovery ----
    {.pszName = "DiscoveryAnswers", .pszMode = "discovery ok", .eKind = ROW_SEARCH, .pszUnit = UNIT_D,
     .bListed = true, .pszLineTail = LINE_D.c_str(), .dForcedS = SEARCH_LISTED_S},
    {.pszName = "DiscoverySilent", .pszMode = "discovery silent", .eKind = ROW_SEARCH,
     .pszUnit = "type=D ver=105 model=34 mode=3 discovery=silent", .dForcedS = SEARCH_EMPTY_S},
    {.pszName = "DiscoveryShortReply", .pszMode = "discovery short (29 bytes)", .eKind = ROW_SEARCH,
     .pszUnit = "type=D ver=105 model=34 mode=3 discovery=short", .dForcedS = SEARCH_EMPTY_S},
    {.pszName = "DiscoveryLongReply", .pszMode = "discovery long (31 bytes)", .eKind = ROW_SEARCH,
     .pszUnit = "type=D ver=105 model=34 mode=3 discovery=long", .dForcedS = SEARCH_EMPTY_S},
    {.pszName = "DiscoveryWrongMarker", .pszMode = "discovery marker not '_'", .eKind = ROW_SEARCH,
     .pszUnit = "type=D ver=105 model=34 mode=3 marker=x", .dForcedS = SEARCH_EMPTY_S},
    {.pszName = "DiscoveryLateWithinWait", .pszMode = "discovery delay 2000 ms", .eKind = ROW_SEARCH,
     .pszUnit = "type=D ver=105 model=34 mode=3 rssi=-61 delay=2000", .bListed = true,
     .pszLineTail = LINE_D.c_str(), .dForcedS = 2.0 + NEXT_WAIT_S},
    {.pszName = "DiscoveryTooLate", .pszMode = "discovery delay 4000 ms", .eKind = ROW_SEARCH,
     .pszUnit = "type=D ver=105 model=34 mode=3 delay=4000", .dForcedS = SEARCH_EMPTY_S},

    // ---- command port ----
    {.pszName = "CommandPortAnswers", .pszMode = "command ok (VER, DUMP, RSSI)", .eKind = ROW_SEARCH,
     .pszUnit = UNIT_L, .bListed = true, .pszLineTail = LINE_L.c_str(), .dForcedS = std::max(DUMP_PAUSE_S, NEXT_WAIT_S)},
    {.pszName = "CommandPortRefused", .pszMode = "command refuse", .eKind = ROW_SEARCH,
     .pszUnit = "type=L ver=205 model=34 mode=3 command=refuse", .dForcedS = SEARCH_EMPTY_S},
    {.pszName = "VerSilent", .pszMode = "command silent on VER", .eKind = ROW_SEARCH,
     .pszUnit = "type=L ver=205 model=34 mode=3 command=silent faultcmds=ver",
     .dForcedS = std::max(QUERY_RECEIVE_S, SEARCH_EMPTY_S)},
    {.pszName = "DumpSilent", .pszMode = "command silent on DUMP", .eKind = ROW_SEARCH,
     .pszUnit = "type=L ver=205 model=34 mode=3 command=silent faultcmds=dump",
     .dForcedS = std::max(DUMP_PAUSE_S + QUERY_RECEIVE_S, SEARCH_EMPTY_S)},
    {.pszName = "RssiSilent", .pszMode = "command silent on RSSI", .eKind = ROW_SEARCH,
     .pszUnit = "type=L ver=205 model=34 mode=3 rssi=-61 command=silent faultcmds=rssi", .bListed = true,
     .pszLineTail = LINE_L_NO_SIGNAL.c_str(), .dForcedS = std::max(DUMP_PAUSE_S, NEXT_WAIT_S) + QUERY_RECEIVE_S},
    {.pszName = "VerClosedEarly", .pszMode = "command close after 10 bytes of VER", .eKind = ROW_SEARCH,
     .pszUnit = "type=L ver=205 model=34 mode=3 command=close closeafter=10 faultcmds=ver",
     .dForcedS = SEARCH_EMPTY_S},
    {.pszName = "DumpClosedEarly", .pszMode = "command close after 20 bytes of DUMP", .eKind = ROW_SEARCH,
     .pszUnit = "type=L ver=205 model=34 mode=3 command=close closeafter=20 faultcmds=dump",
     .dForcedS = std::max(DUMP_PAUSE_S, SEARCH_EMPTY_S)},
    {.pszName = "RssiClosedEarly", .pszMode = "command close after 3 bytes of RSSI", .eKind = ROW_SEARCH,
     .pszUnit = "type=L ver=205 model=34 mode=3 command=close closeafter=3 faultcmds=rssi", .bListed = true,
     .pszLineTail = LINE_L_NO_SIGNAL.c_str(), .dForcedS = std::max(DUMP_PAUSE_S, NEXT_WAIT_S)},
    {.pszName = "VerBytesTooSlow", .pszMode = "command 1500 ms per byte of VER", .eKind = ROW_SEARCH,
     .pszUnit = "type=L ver=205 model=34 mode=3 bytedelay=1500 faultcmds=ver",
     .dForcedS = std::max(QUERY_RECEIVE_S, SEARCH_EMPTY_S)},
    {.pszName = "VerBytesSlowButInTime", .pszMode = "command 40 ms per byte of VER", .eKind = ROW_SEARCH,
     .pszUnit = "type=L ver=205 model=34 mode=3 rssi=-61 bytedelay=40 faultcmds=ver", .bListed = true,
     .pszLineTail = LINE_L.c_str(), .dForcedS = std::max(32 * 0.040 + DUMP_PAUSE_S, NEXT_WAIT_S)},
    {.pszName = "VerLfOnly", .pszMode = "command LF-only VER", .eKind = ROW_SEARCH,
     .pszUnit = "type=L ver=205 model=34 mode=3 lfonly=1 faultcmds=ver", .dForcedS = SEARCH_EMPTY_S},
    {.pszName = "RssiLfOnly", .pszMode = "command LF-only RSSI", .eKind = ROW_SEARCH,
     .pszUnit = "type=L ver=205 model=34 mode=3 rssi=-61 lfonly=1 faultcmds=rssi", .bListed = true,
     .pszLineTail = LINE_L_NO_SIGNAL.c_str(), .dForcedS = std::max(DUMP_PAUSE_S, NEXT_WAIT_S)},
    {.pszName = "DumpWithoutModel", .pszMode = "dump without MODEL", .eKind = ROW_SEARCH,
     .pszUnit = "type=L ver=205 model=34 mode=3 rssi=-61 dump=nomodel", .bListed = true,
     .pszLineTail = LINE_L_NO_MODEL.c_str(), .dForcedS = std::max(DUMP_PAUSE_S, NEXT_WAIT_S)},
    {.pszName = "DumpOversize", .pszMode = "dump over 4096 bytes without END", .eKind = ROW_SEARCH,
     .pszUnit = "type=L ver=205 model=34 mode=3 rssi=-61 dump=oversize", .bListed = true,
     .pszLineTail = LINE_L.c_str(), .dForcedS = std::max(DUMP_PAUSE_S, NEXT_WAIT_S)},

    // ---- update service ----
    {.pszName = "UpdateOk", .pszMode = "update ok", .eKind = ROW_WRITE, .pszUnit = UNIT_D, .update = Update(),
     .nResult = RESULT_OK, .pszLast = LOG_DONE, .bImage = true},
    {.pszName = "UpdateMd5Challenge", .pszMode = "update auth MD5", .eKind = ROW_WRITE, .pszUnit = UNIT_D,
     .update = Update(SIM_UPDATE_OK, SIM_AUTH_MD5), .nResult = RESULT_OK, .pszLast = LOG_DONE, .bImage = true},
    {.pszName = "UpdateSha256Challenge", .pszMode = "update auth SHA-256", .eKind = ROW_WRITE, .pszUnit = UNIT_D,
     .update = Update(SIM_UPDATE_OK, SIM_AUTH_SHA256), .nResult = RESULT_OK, .pszLast = LOG_DONE, .bImage = true},
    {.pszName = "UpdateWrongPassword", .pszMode = "update auth MD5, other password", .eKind = ROW_WRITE,
     .pszUnit = UNIT_D, .update = WrongPassword(), .nResult = RESULT_COMM_ERROR, .pszLast = "FAIL\r\n"},
    {.pszName = "UpdateSilent", .pszMode = "update silent", .eKind = ROW_WRITE, .pszUnit = UNIT_D,
     .update = Update(SIM_UPDATE_SILENT), .nResult = RESULT_COMM_ERROR, .pszLast = "no-recv error.\r\n",
     .dForcedS = UPLOAD_INVITATION_ATTEMPTS * ANSWER_WAIT_S},
    // The closed port answers each invitation at once: no attempt waits for an answer.
    {.pszName = "UpdateServiceDown", .pszMode = "update service not running", .eKind = ROW_WRITE,
     .pszUnit = "type=D ver=105 model=34 mode=3 update=0", .nResult = RESULT_COMM_ERROR,
     .pszLast = "no-recv error.\r\n"},
    {.pszName = "UpdateBadAnswer", .pszMode = "update bad answer", .eKind = ROW_WRITE, .pszUnit = UNIT_D,
     .update = Update(SIM_UPDATE_BAD_ANSWER), .nResult = RESULT_COMM_ERROR, .pszLast = "Bad Answer: ERR\r\n"},
    {.pszName = "UpdateRefuseAuth", .pszMode = "update refuse auth", .eKind = ROW_WRITE, .pszUnit = UNIT_D,
     .update = Update(SIM_UPDATE_REFUSE_AUTH, SIM_AUTH_SHA256), .nResult = RESULT_COMM_ERROR,
     .pszLast = "FAIL\r\n"},
    {.pszName = "UpdateSilentAfterReply", .pszMode = "update silent after auth reply", .eKind = ROW_WRITE,
     .pszUnit = UNIT_D, .update = Update(SIM_UPDATE_SILENT_AFTER_REPLY, SIM_AUTH_MD5), .nResult = WSAETIMEDOUT,
     .pszLast = "ERROR: 10060\r\n", .dForcedS = ANSWER_WAIT_S},
    {.pszName = "UpdateNeverConnects", .pszMode = "update never connects", .eKind = ROW_WRITE, .pszUnit = UNIT_D,
     .update = Update(SIM_UPDATE_NEVER_CONNECT), .nResult = RESULT_TIMEOUT, .pszLast = LOG_NO_PAYLOAD,
     .dForcedS = CONNECT_WAIT_S},
    {.pszName = "UpdateForeignConnectionFirst", .pszMode = "update foreign connection first", .eKind = ROW_WRITE,
     .pszUnit = UNIT_D, .update = Update(SIM_UPDATE_FOREIGN_FIRST), .nPeer = PEER_FOREIGN, .nResult = RESULT_OK,
     .pszLast = LOG_DONE, .bImage = true},
    {.pszName = "UpdateDecoyAnswers", .pszMode = "update decoy answers first (SHA-256)", .eKind = ROW_WRITE,
     .pszUnit = UNIT_D, .update = Update(SIM_UPDATE_OK, SIM_AUTH_SHA256), .nPeer = PEER_DECOY,
     .nResult = RESULT_OK, .pszLast = LOG_DONE, .bImage = true},
    {.pszName = "UpdateStallAfterBlock2", .pszMode = "update stall after 2 blocks", .eKind = ROW_WRITE,
     .pszUnit = UNIT_D, .update = Update(SIM_UPDATE_STALL, SIM_AUTH_NONE, 2), .nResult = WSAETIMEDOUT,
     .pszLast = "recv error.10060\r\n", .dForcedS = READ_TIMEOUT_S},
    {.pszName = "UpdateStallAtClosing", .pszMode = "update stall at closing answer", .eKind = ROW_WRITE,
     .pszUnit = UNIT_D, .update = Update(SIM_UPDATE_STALL, SIM_AUTH_NONE, 0, true), .nResult = WSAETIMEDOUT,
     .pszLast = "recv error.10060\r\n", .dForcedS = READ_TIMEOUT_S},
    {.pszName = "UpdateResetAfterBlock2", .pszMode = "update reset after 2 blocks", .eKind = ROW_WRITE,
     .pszUnit = UNIT_D, .update = Update(SIM_UPDATE_RESET, SIM_AUTH_NONE, 2), .nResult = WSAECONNRESET,
     .pszLast = "recv error.10054\r\n"},
    {.pszName = "UpdateResetAtClosing", .pszMode = "update reset at closing answer", .eKind = ROW_WRITE,
     .pszUnit = UNIT_D, .update = Update(SIM_UPDATE_RESET, SIM_AUTH_NONE, 0, true), .nResult = WSAECONNRESET,
     .pszLast = "recv error.10054\r\n"},
    {.pszName = "UpdateResetAtConnect", .pszMode = "update reset at connect", .eKind = ROW_WRITE,
     .pszUnit = UNIT_D, .update = Update(SIM_UPDATE_RESET_AT_CONNECT), .nResult = WSAECONNRESET,
     .pszLast = "send error.10054\r\n"},
    {.pszName = "UpdateEmptyClosing", .pszMode = "update closes without closing answer", .eKind = ROW_WRITE,
     .pszUnit = UNIT_D, .update = Update(SIM_UPDATE_EMPTY_CLOSING), .nResult = RESULT_OK, .pszLast = LOG_DONE,
     .bImage = true},
    {.pszName = "UpdateAcksAhead", .pszMode = "update all acknowledgements at once", .eKind = ROW_WRITE,
     .pszUnit = UNIT_D, .update = Update(SIM_UPDATE_ACK_AHEAD), .nResult = RESULT_OK, .pszLast = LOG_DONE,
     .bImage = true},
    {.pszName = "UpdateSlowUnit", .pszMode = "update every answer 200 ms late", .eKind = ROW_WRITE,
     .pszUnit = UNIT_D, .update = Slow(SLOW_MS), .nResult = RESULT_OK, .pszLast = LOG_DONE, .bImage = true,
     // the answer, five acknowledgements and the closing answer
     .dForcedS = 7 * SLOW_MS / 1000.0},
};

class FaultMatrix : public SimSegmentTest, public ::testing::WithParamInterface<MATRIX_ROW> {
protected:
    void SetUp() override
    {
        // The password never comes from the machine's own settings in a test.
        setenv("QUIVO_AUTH_PASSWORD", PASSWORD, 1);
        ASSERT_FALSE(m_dir.Path().empty());
        SimSegmentTest::SetUp();
    }

    // The unit's line as the search must show it.
    std::string ExpectedLine(const MATRIX_ROW& row) const
    {
        return Addr(UNIT_HOST) + " / " + UNIT_MAC + " / " + row.pszLineTail;
    }

    CTempDir m_dir;
};

// The search's lines, and the index of the unit's entry (-1 when not listed).
struct SEARCH_RUN {
    std::vector<std::string> lines;
    int nEntry = -1;
    double dSeconds = 0;
};

SEARCH_RUN Search(const SEGMENT& segment, DEVICE_INFO* pTable, const std::string& unitAddr)
{
    SEARCH_RUN run;
    SEARCH_SINK sink;
    sink.addLine = [&run](const std::string& line) { run.lines.push_back(line); };
    const auto t0 = Clock::now();
    const int nLines = RunSearchJob(segment, pTable, sink);
    run.dSeconds = SecondsSince(t0);
    for (int i = 0; i < nLines; ++i) {
        if (unitAddr == pTable[i].szAddr)
            run.nEntry = i;
    }
    return run;
}

TEST_P(FaultMatrix, EndsAsItsRowSaysInTimeWithNothingLeftOpen)
{
    const MATRIX_ROW& row = GetParam();
    const std::vector<uint8_t> image = ImageBytes(IMAGE_SIZE, 11);
    const std::string path = m_dir.Write("QUIVO_D_fault.bin", image);
    const std::string unitAddr = Addr(UNIT_HOST);

    SIM_UNIT unit;
    std::string error;
    ASSERT_TRUE(ParseUnitLine(row.pszUnit, &unit, &error)) << error;
    unit.strAddr = unitAddr;
    if (row.eKind == ROW_WRITE && unit.bUpdateService) {
        unit.update = row.update;
        if (row.nPeer == PEER_FOREIGN)
            unit.update.strForeignAddr = Addr(FOREIGN_HOST);
        if (row.nPeer == PEER_DECOY)
            unit.update.strDecoyAddr = Addr(DECOY_HOST);
    }

    // Everything the simulator and the operation open is counted from here.
    const int nFdsBefore = CountOpenFds();
    ASSERT_GE(m_sim.AddUnit(unit), 0);
    ASSERT_EQ(m_sim.Start(), 0);
    const UNIT_ENDPOINTS endpoints = m_sim.Endpoints();

    std::string outcome;
    double dSeconds = 0;
    int nResult = -1;
    std::vector<std::string> log;
    SEARCH_RUN search = Search(SEGMENT{m_strLocal, endpoints}, m_devices, unitAddr);

    if (row.eKind == ROW_SEARCH) {
        dSeconds = search.dSeconds;
        outcome = search.nEntry >= 0 ? "listed \"" + search.lines[static_cast<size_t>(search.nEntry)].substr(
                                                          unitAddr.size() + 3 + std::strlen(UNIT_MAC) + 3) + "\""
                                     : "not listed";
    } else {
        ASSERT_GE(search.nEntry, 0) << "the unit must be listed before it can be written";
        std::vector<std::string> messages;
        WRITE_PROMPTS prompts;
        prompts.message = [&messages](const std::string& text) { messages.push_back(text); };
        prompts.confirm = [](const std::string&) { return true; };
        prompts.chooseFile = [&path](const std::string&, std::string* pPath, std::string* pName) {
            *pPath = path;
            *pName = path.substr(path.rfind('/') + 1);
            return true;
        };
        prompts.clearLog = [&log] { log.clear(); };
        prompts.log = [&log](const std::string& text) { log.push_back(text); };
        UPLOAD_SINK sink;
        sink.log = [&log](const std::string& text) { log.push_back(text); };
        UPLOAD_OPTIONS options;
        options.nConnectionReadTimeoutMs = READ_TIMEOUT_MS;
        WRITE_TARGET target{SEGMENT{m_strLocal, endpoints}, m_devices[search.nEntry].szAddr, std::string()};

        const auto t0 = Clock::now();
        std::string chosen;
        int nProbeError = 0;
        const int nGo = PrepareWrite(m_devices, search.nEntry, m_strLocal.c_str(), false, prompts, &chosen,
                                     &target.strPassword, &nProbeError);
        ASSERT_EQ(nGo, WRITE_GO) << "refused before the upload: " << Joined(messages);
        nResult = UploadFirmware(target, chosen.c_str(), sink, options);
        dSeconds = SecondsSince(t0);
        // A unit that was told it succeeded may still be checking the last bytes.
        if (nResult == RESULT_OK)
            m_sim.WaitForImages(0, 1, 10000);
    }

    // Stopping joins every thread of the simulator: what it received is final.
    m_sim.Stop();
    const std::vector<std::vector<uint8_t>> images = m_sim.Images(0);
    const int nLeaked = CountOpenFds() - nFdsBefore;

    if (row.eKind == ROW_WRITE) {
        outcome = "result " + std::to_string(nResult) + " \"" + Bare(ResultMessage(nResult)) + "\", last \"" +
                  Bare(log.empty() ? std::string() : log.back()) + "\", " +
                  (images.empty() ? "unit holds no image" : "image delivered exactly");
        // The message text has a line break for code 4; keep the table on one line.
        for (char& c : outcome) {
            if (c == '\r' || c == '\n')
                c = ' ';
        }
    }
    std::printf("FAULT-MATRIX | %s | %s | %.2f s | leaked %d\n", row.pszMode, outcome.c_str(), dSeconds, nLeaked);
    std::fflush(stdout);

    if (row.eKind == ROW_SEARCH) {
        if (row.bListed) {
            EXPECT_EQ(search.lines, std::vector<std::string>{ExpectedLine(row)});
        } else {
            EXPECT_TRUE(search.lines.empty()) << Joined(search.lines);
        }
    } else {
        EXPECT_EQ(nResult, row.nResult) << Joined(log);
        ASSERT_FALSE(log.empty());
        EXPECT_EQ(log.back(), row.pszLast) << Joined(log);
        EXPECT_EQ(images.empty(), !row.bImage);
    }
    // Never a failure reported as success, and never a success without the exact image.
    for (const std::vector<uint8_t>& got : images)
        EXPECT_TRUE(got == image) << "the unit holds " << got.size() << " bytes that differ from the file";
    if (nResult == RESULT_OK) {
        EXPECT_EQ(images.size(), 1u) << "success reported, but the unit holds no complete image";
    }

    EXPECT_GE(dSeconds, row.dForcedS - EARLY_S);
    EXPECT_LE(dSeconds, row.dForcedS + LATE_S);
    EXPECT_EQ(nLeaked, 0) << "a socket or file was left open";
}

INSTANTIATE_TEST_SUITE_P(Rows, FaultMatrix, ::testing::ValuesIn(ROWS),
                         [](const ::testing::TestParamInfo<MATRIX_ROW>& p) { return p.param.pszName; });

// ---- a unit that ends the transfer early with an orderly close ----
// The simulator has no such mode: a unit that gives up (a flash error, a
// watchdog) closes its end without a reset. This peer, written here, takes the
// invitation, connects back, reads and acknowledges some blocks, then closes.

enum EARLY_WAY : int {
    EARLY_CLOSE,        // close(): a FIN, and a reset for whatever the PC sends after it
    EARLY_HALF_CLOSE,   // shutdown for writing: a FIN, then it reads nothing more
};

struct EARLY_ROW {
    const char* pszName;
    const char* pszMode;
    EARLY_WAY eWay;
    int nBlocksTaken;          // blocks read and acknowledged before the close
    bool bClosingAnswer;       // after the last block: the closing answer before the close
};

void PrintTo(const EARLY_ROW& row, std::ostream* os)
{
    *os << row.pszName;
}

class CEarlyClosingUnit {
public:
    // Listens for the invitation at addr; false when the socket cannot be set up.
    bool Start(const std::string& addr, const EARLY_ROW& row)
    {
        m_udp = CSocket::Create(SOCK_DGRAM);
        if (!m_udp.Valid() || SockBind(m_udp, addr.c_str(), 0) != 0 || SockLocalPort(m_udp, &m_wPort) != 0)
            return false;
        m_thread = std::thread([this, addr, row] { Serve(addr, row); });
        return true;
    }
    // Lets a half-closed unit go, then joins it.
    void Stop()
    {
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            m_bStop = true;
        }
        m_cv.notify_all();
        // A unit still waiting for an invitation that never came wakes up too.
        if (m_udp.Valid())
            shutdown(m_udp.Fd(), SHUT_RDWR);
        if (m_thread.joinable())
            m_thread.join();
        m_udp.Close();
    }
    ~CEarlyClosingUnit() { Stop(); }

    uint16_t Port() const { return m_wPort; }
    // What the unit read from the connection.
    std::vector<uint8_t> Received() const
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_received;
    }

private:
    void Serve(const std::string& addr, const EARLY_ROW& row)
    {
        if (SockWaitReadable(m_udp, 10000) != 1)
            return;
        char szText[256] = {};
        sockaddr_in pc{};
        if (SockRecvFrom(m_udp, szText, sizeof(szText) - 1, &pc) <= 0)
            return;
        int nCommand = -1;
        int nPort = 0;
        long long nSize = 0;
        if (std::sscanf(szText, "%d %d %lld", &nCommand, &nPort, &nSize) != 3 || nCommand != 0)
            return;
        SockSendTo(m_udp, "OK", 2, pc);

        CSocket s = CSocket::Create(SOCK_STREAM);
        sockaddr_in to = pc;
        to.sin_port = htons(static_cast<uint16_t>(nPort));
        if (!s.Valid() || SockBind(s, addr.c_str(), 0) != 0 || SockConnect(s, to) != 0)
            return;
        SockSetRecvTimeout(s, 5000);
        long long nLeft = nSize;
        uint8_t buf[UPLOAD_BLOCK_SIZE];
        for (int b = 0; b < row.nBlocksTaken && nLeft > 0; ++b) {
            const size_t nBlock = static_cast<size_t>(std::min<long long>(nLeft, UPLOAD_BLOCK_SIZE));
            size_t nGot = 0;
            while (nGot < nBlock) {
                const ssize_t n = SockRecv(s, buf + nGot, nBlock - nGot);
                if (n <= 0)
                    return;
                nGot += static_cast<size_t>(n);
            }
            {
                std::lock_guard<std::mutex> lock(m_mutex);
                m_received.insert(m_received.end(), buf, buf + nBlock);
            }
            nLeft -= static_cast<long long>(nBlock);
            const std::string ack = std::to_string(nBlock);
            SockSend(s, ack.data(), ack.size());
        }
        if (nLeft == 0 && row.bClosingAnswer)
            SockSend(s, "OK", 2);
        if (row.eWay == EARLY_HALF_CLOSE) {
            shutdown(s.Fd(), SHUT_WR);
            // Reads nothing more until the test is done with the PC.
            std::unique_lock<std::mutex> lock(m_mutex);
            m_cv.wait_for(lock, std::chrono::seconds(20), [this] { return m_bStop; });
        }
    }

    CSocket m_udp;
    uint16_t m_wPort = 0;
    std::thread m_thread;
    mutable std::mutex m_mutex;
    std::condition_variable m_cv;
    bool m_bStop = false;
    std::vector<uint8_t> m_received;
};

class EarlyClose : public ::testing::TestWithParam<EARLY_ROW> {
protected:
    void SetUp() override
    {
        ASSERT_FALSE(m_dir.Path().empty());
        ASSERT_TRUE(m_block.Reserve());
    }

    CTempDir m_dir;
    CAddressBlock m_block;
};

TEST_P(EarlyClose, AnImageTheUnitDidNotTakeWholeIsNeverReportedAsWritten)
{
    const EARLY_ROW& row = GetParam();
    const std::vector<uint8_t> image = ImageBytes(IMAGE_SIZE, 13);
    const std::string path = m_dir.Write("QUIVO_D_early.bin", image);
    const int nBlocks = static_cast<int>((IMAGE_SIZE + UPLOAD_BLOCK_SIZE - 1) / UPLOAD_BLOCK_SIZE);

    const int nFdsBefore = CountOpenFds();
    CEarlyClosingUnit unit;
    ASSERT_TRUE(unit.Start(m_block.Address(UNIT_HOST), row));
    std::vector<std::string> log;
    UPLOAD_SINK sink;
    sink.log = [&log](const std::string& text) { log.push_back(text); };
    UPLOAD_OPTIONS options;
    options.nConnectionReadTimeoutMs = READ_TIMEOUT_MS;
    WRITE_TARGET target{SEGMENT{m_block.Address(2), UNIT_ENDPOINTS{}}, m_block.Address(UNIT_HOST), std::string()};
    target.segment.endpoints.wUpdatePort = unit.Port();
    const auto t0 = Clock::now();
    const int nResult = UploadFirmware(target, path.c_str(), sink, options);
    const double dSeconds = SecondsSince(t0);
    unit.Stop();
    const bool bWhole = unit.Received() == image;
    const int nLeaked = CountOpenFds() - nFdsBefore;

    std::printf("FAULT-MATRIX | %s | result %d \"%s\", last \"%s\", %s | %.2f s | leaked %d\n", row.pszMode, nResult,
                Bare(ResultMessage(nResult)).c_str(), Bare(log.empty() ? std::string() : log.back()).c_str(),
                bWhole ? "unit read the whole image" : "unit read part of the image", dSeconds, nLeaked);
    std::fflush(stdout);

    if (row.nBlocksTaken >= nBlocks) {
        // Every block acknowledged: a missing closing answer is no failure.
        EXPECT_TRUE(bWhole);
        EXPECT_EQ(nResult, RESULT_OK) << Joined(log);
    } else {
        EXPECT_FALSE(bWhole);
        EXPECT_NE(nResult, RESULT_OK) << "a write the unit broke off was reported as done:\n" << Joined(log);
        // The close reads like a reset: on the next acknowledgement, or on the
        // next block when the unit's reset to it has come back first.
        EXPECT_EQ(nResult, WSAECONNRESET) << Joined(log);
        ASSERT_FALSE(log.empty());
        EXPECT_TRUE(log.back() == "recv error.10054\r\n" || log.back() == "send error.10054\r\n") << Joined(log);
    }
    EXPECT_LE(dSeconds, READ_TIMEOUT_S + LATE_S);
    EXPECT_EQ(nLeaked, 0);
}

const EARLY_ROW EARLY_ROWS[] = {
    {"ClosesAfterBlock2Of5", "unit closes after 2 of 5 blocks (test peer)", EARLY_CLOSE, 2, false},
    {"ClosesBeforeTheLastBlock", "unit closes after 4 of 5 blocks (test peer)", EARLY_CLOSE, 4, false},
    {"StopsTalkingBeforeTheLastBlock", "unit half-closes after 4 of 5 blocks (test peer)", EARLY_HALF_CLOSE, 4,
     false},
    {"ClosesAfterTheLastAcknowledgement", "unit closes after 5 of 5 blocks, no closing answer (test peer)",
     EARLY_CLOSE, 5, false},
    {"ClosesAfterTheClosingAnswer", "unit closes after 5 of 5 blocks and the closing answer (test peer)", EARLY_CLOSE,
     5, true},
};

INSTANTIATE_TEST_SUITE_P(Rows, EarlyClose, ::testing::ValuesIn(EARLY_ROWS),
                         [](const ::testing::TestParamInfo<EARLY_ROW>& p) { return p.param.pszName; });

} // namespace
