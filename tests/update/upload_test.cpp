// UploadFirmware against the simulated unit's update service over loopback:
// exact delivery, the whole log, every way an upload ends, and cancellation.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <openssl/evp.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <thread>

#include "net/socket.h"
#include "sim/simulator.h"
#include "sim/unit_line.h"
#include "support/upload_support.h"
#include "support/wait_until.h"

namespace {

constexpr size_t MIB = 1024 * 1024;
// Bound of a wait for an upload to reach a given step; a sound one does in milliseconds.
constexpr int REACH_MS = 30000;
// A stop or a cancel that is prompt: far below every time-out it cuts short
// (the unit's answer held 20 s, the 30 s read), with room for a busy machine.
constexpr double PROMPT_S = 2.0;


std::vector<int> BlocksOf(size_t nSize)
{
    std::vector<int> v;
    for (size_t n = nSize; n > 0; n -= std::min<size_t>(n, 1024))
        v.push_back(static_cast<int>(std::min<size_t>(n, 1024)));
    return v;
}

// The listener port the upload announced, read back from the invitation the unit received.
uint16_t AnnouncedPort(const SIM_UPDATE_RECORD& record)
{
    if (record.datagrams.empty())
        return 0;
    int nCommand = 0;
    int nPort = 0;
    std::sscanf(record.datagrams[0].c_str(), "%d %d", &nCommand, &nPort);
    return static_cast<uint16_t>(nPort);
}

class UploadTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // The upload answers with the password it is handed (UNIT_PASSWORD); the
        // setting, here another one, must never count.
        setenv("QUIVO_AUTH_PASSWORD", "not-the-unit-pass", 1);
        ASSERT_FALSE(m_dir.Path().empty());
        ASSERT_TRUE(m_bench.Reserve());
    }

    CTempDir m_dir;
    CUnitBench m_bench;
};

// ---- exact delivery ----

class DeliveryTest : public UploadTest, public ::testing::WithParamInterface<size_t> {};

TEST_P(DeliveryTest, ImageArrivesExactlyWithTheWholeLog)
{
    const size_t nSize = GetParam();
    const std::vector<uint8_t> bytes = ImageBytes(nSize, static_cast<uint32_t>(nSize));
    const std::string path = m_dir.Write("QUIVOWiFi_" + std::to_string(nSize) + ".bin", bytes);
    const int nFds = CountOpenFds();
    ASSERT_EQ(m_bench.Start(SIM_UPDATE_CONFIG{}), 0);

    UPLOAD_RUN run = m_bench.Upload(path);
    ASSERT_TRUE(m_bench.Service().WaitForTransfers(1, 10000));
    m_bench.Stop();
    SIM_UPDATE_RECORD rec = m_bench.Service().Record();

    EXPECT_EQ(run.nResult, RESULT_OK);
    EXPECT_TRUE(rec.bImageOk);
    EXPECT_TRUE(rec.image == bytes) << "received " << rec.image.size() << " of " << nSize << " bytes";
    // Stop-and-wait: nothing beyond one block arrives before its acknowledgement.
    EXPECT_EQ(rec.blockSizes, BlocksOf(nSize));
    // The unit answers each block with its size in digits and closes with "OK": a PC
    // that reads exactly that much leaves nothing unread, so its close is orderly.
    EXPECT_EQ(rec.eClose, SIM_CLOSE_ORDERLY);
    EXPECT_EQ(rec.strConnectedFrom, m_bench.Unit());
    EXPECT_EQ(rec.strPeerAddr, m_bench.Pc()) << "the invitation must leave from the listener's address";

    ASSERT_EQ(run.progress.size(), BlocksOf(nSize).size());
    EXPECT_TRUE(std::is_sorted(run.progress.begin(), run.progress.end()));
    EXPECT_EQ(run.progress.back(), 100);

    std::vector<std::string> expected = ExpectedHead(m_bench.Pc(), nSize, Md5Hex(bytes), AnnouncedPort(rec));
    expected.push_back("OKが帰ってきたときはそのまま送る。\r\n");
    for (const std::string& s : ExpectedTransfer(static_cast<int>(BlocksOf(nSize).size())))
        expected.push_back(s);
    EXPECT_EQ(run.log, expected);
    EXPECT_EQ(CountOpenFds(), nFds);
}

INSTANTIATE_TEST_SUITE_P(Sizes, DeliveryTest,
                         ::testing::Values(1, 1023, 1024, 1025, 2500, 4 * MIB, 4 * MIB + 1),
                         [](const ::testing::TestParamInfo<size_t>& p) {
                             return "Bytes" + std::to_string(p.param);
                         });

TEST_F(UploadTest, ProgressOfA2500ByteImageIs40Then81Then100)
{
    const std::string path = m_dir.Write("img.bin", ImageBytes(2500));
    ASSERT_EQ(m_bench.Start(SIM_UPDATE_CONFIG{}), 0);
    UPLOAD_RUN run = m_bench.Upload(path);
    EXPECT_EQ(run.nResult, RESULT_OK);
    EXPECT_EQ(run.progress, (std::vector<int>{40, 81, 100}));
    EXPECT_EQ(m_bench.Service().Record().blockSizes, (std::vector<int>{1024, 1024, 452}));
}

// The read sizes, seen from the unit. Sending every acknowledgement at once, after
// the first block, and the closing answer after the last: a PC that reads too
// much on an acknowledgement waits in a later read for bytes that never come (the
// short read time-out ends it). With one byte more behind the closing answer, or
// with the acknowledgements ahead at all, the exchange is out of step, and the PC
// reads to the unit's end before it closes: the unit sees an orderly close, never
// a reset. A unit in step that falls silent after its closing answer shows the
// other side: a PC that read too little would find bytes left behind an
// acknowledgement and wait for the unit's end (ending with the time-out) instead
// of finishing at once.
enum ACK_WAY : int { ACKS_AHEAD, ACKS_AHEAD_ONE_MORE, IN_STEP_SILENT_AFTER };

class AckReadSizeTest : public UploadTest, public ::testing::WithParamInterface<size_t> {};

TEST_P(AckReadSizeTest, ReadsAsManyBytesAsTheBlockSizeHasDigits)
{
    const size_t nSize = GetParam();
    const std::vector<uint8_t> bytes = ImageBytes(nSize, 7);
    const std::string path = m_dir.Write("img.bin", bytes);
    for (ACK_WAY eWay : {ACKS_AHEAD, ACKS_AHEAD_ONE_MORE, IN_STEP_SILENT_AFTER}) {
        SCOPED_TRACE("way: " + std::to_string(eWay));
        SIM_UPDATE_CONFIG config;
        if (eWay == IN_STEP_SILENT_AFTER) {
            config.eAfterClosing = SIM_AFTER_SILENT;
        } else {
            config.eFault = SIM_UPDATE_ACK_AHEAD;
            config.nAckAheadExtra = eWay == ACKS_AHEAD_ONE_MORE ? 1 : 0;
        }
        ASSERT_EQ(m_bench.Start(config), 0);
        UPLOAD_OPTIONS options = m_bench.Options();
        options.nConnectionReadTimeoutMs = 2000;
        UPLOAD_RUN run = m_bench.Upload(path, options);
        ASSERT_TRUE(m_bench.Service().WaitForTransfers(1, 15000));
        const SIM_UPDATE_RECORD held = m_bench.Service().Record();
        m_bench.Stop();
        SIM_UPDATE_RECORD rec = m_bench.Service().Record();
        EXPECT_EQ(run.nResult, RESULT_OK) << run.Joined();
        EXPECT_TRUE(rec.bImageOk) << rec.image.size() << " bytes, blocks " << ::testing::PrintToString(rec.blockSizes);
        if (eWay == IN_STEP_SILENT_AFTER) {
            EXPECT_TRUE(held.bHolding) << "the unit let go first: its close, not the upload, ended the connection";
        } else {
            EXPECT_EQ(rec.eClose, SIM_CLOSE_ORDERLY);
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Sizes, AckReadSizeTest, ::testing::Values(1, 99, 100, 1023, 1024, 1025, 2500),
                         [](const ::testing::TestParamInfo<size_t>& p) {
                             return "Bytes" + std::to_string(p.param);
                         });

// ---- acknowledgements as a stream ----

// The update service's behaviour from the simulator's own words, as a unit line gives them.
SIM_UPDATE_CONFIG Words(const std::string& words)
{
    SIM_UNIT unit;
    std::string error;
    EXPECT_TRUE(ParseUnitLine(words, &unit, &error)) << words << ": " << error;
    return unit.update;
}

// Units whose acknowledgements keep to the exchange but not to the PC's reads:
// a stream keeps no boundaries, so an answer may come in pieces. Each must be
// written, byte for byte.
struct STREAM_ROW {
    const char* pszName;
    const char* pszWords;
    size_t nSize;
};

void PrintTo(const STREAM_ROW& row, std::ostream* os)
{
    *os << row.pszName;
}

const STREAM_ROW STREAM_ROWS[] = {
    {"AckInTwoPieces1MsApart", "acksplit=1", 100000},
    {"AckInTwoPieces5MsApart", "acksplit=5", 100000},
    {"AckInTwoPieces20MsApart", "acksplit=20", 30000},
    {"AckInFourOneBytePieces2MsApart", "acksplit=2 ackpieces=4", 30000},
    // The same behind a small window, reading one block at a time.
    {"AckInTwoPiecesBlockByBlock", "acksplit=5 rcvbuf=4096 blockbyblock=1", 30000},
    // The closing answer in pieces too: "O", then "K".
    {"ClosingAnswerInPieces", "acksplit=5 closing=O", 5000},
};

class StreamAckTest : public UploadTest, public ::testing::WithParamInterface<STREAM_ROW> {};

TEST_P(StreamAckTest, AnAcknowledgementInPiecesIsWrittenExactly)
{
    const STREAM_ROW& row = GetParam();
    const std::vector<uint8_t> bytes = ImageBytes(row.nSize, 41);
    const std::string path = m_dir.Write("img.bin", bytes);
    ASSERT_EQ(m_bench.Start(Words(row.pszWords)), 0);
    UPLOAD_REPORT report;
    UPLOAD_RUN run;
    {
        UPLOAD_SINK sink;
        sink.log = [&run](const std::string& text) { run.log.push_back(text); };
        run.nResult = UploadFirmware(m_bench.Target(), path.c_str(), sink, m_bench.Options(), &report);
    }
    ASSERT_TRUE(m_bench.Service().WaitForTransfers(1, 15000));
    m_bench.Stop();
    const SIM_UPDATE_RECORD rec = m_bench.Service().Record();
    EXPECT_EQ(run.nResult, RESULT_OK) << run.Joined();
    EXPECT_TRUE(rec.image == bytes) << "the unit received " << rec.image.size() << " of " << bytes.size() << " bytes";
    // (Which blocks went out in step is not asserted: on a loaded machine a piece
    // may come later than the PC waits for it, and the ending has to cope.)
    EXPECT_EQ(report.qwBytesSent, row.nSize);
    EXPECT_EQ(rec.eClose, SIM_CLOSE_ORDERLY);
}

INSTANTIATE_TEST_SUITE_P(Table, StreamAckTest, ::testing::ValuesIn(STREAM_ROWS),
                         [](const ::testing::TestParamInfo<STREAM_ROW>& p) { return p.param.pszName; });

// An acknowledgement of other content may be one byte; it is taken as it comes.
// A PC that waited for more of it on every block would take 50 ms a block.
TEST_F(UploadTest, AOneByteAcknowledgementOfOtherContentAddsNoWait)
{
    constexpr size_t SIZE = 60 * 1024;
    const std::vector<uint8_t> bytes = ImageBytes(SIZE, 5);
    const std::string path = m_dir.Write("img.bin", bytes);
    for (const char* pszAck : {".", "K"}) {
        SCOPED_TRACE(pszAck);
        SIM_UPDATE_CONFIG config;
        config.strAck = pszAck;
        ASSERT_EQ(m_bench.Start(config), 0);
        UPLOAD_RUN run = m_bench.Upload(path);
        ASSERT_TRUE(m_bench.Service().WaitForTransfers(1, 15000));
        m_bench.Stop();
        EXPECT_EQ(run.nResult, RESULT_OK) << run.Joined();
        EXPECT_TRUE(m_bench.Service().Record().image == bytes);
        // A wait on every block would make it at least this long, however fast the machine.
        EXPECT_LT(run.dSeconds, 60 * UPLOAD_ANSWER_PIECES_MS / 1000.0) << "a wait was added to every block";
    }
}

// A unit that sends every acknowledgement and its closing answer with its
// connection, before any block, and closes without reading: nothing arrived,
// and no run may say otherwise. The race between the unit's close and the
// PC's first block is run many times.
class AnswersFirstTest : public UploadTest, public ::testing::WithParamInterface<size_t> {};

TEST_P(AnswersFirstTest, IsNeverReportedWritten)
{
    constexpr int RUNS = 20;
    const size_t nSize = GetParam();
    const std::string path = m_dir.Write("img.bin", ImageBytes(nSize, 9));
    for (int i = 0; i < RUNS; ++i) {
        SCOPED_TRACE("run " + std::to_string(i + 1));
        ASSERT_EQ(m_bench.Start(Words("updatefault=answersfirst")), 0);
        UPLOAD_OPTIONS options = m_bench.Options();
        options.nConnectionReadTimeoutMs = 3000;
        UPLOAD_RUN run = m_bench.Upload(path, options);
        ASSERT_TRUE(m_bench.Service().WaitForTransfers(1, 10000));
        m_bench.Stop();
        EXPECT_NE(run.nResult, RESULT_OK) << run.Joined();
        EXPECT_EQ(m_bench.Service().Record().strConnectedFrom, m_bench.Unit()) << "the unit never connected";
    }
}

INSTANTIATE_TEST_SUITE_P(Sizes, AnswersFirstTest, ::testing::Values(1000, 1024, 100000),
                         [](const ::testing::TestParamInfo<size_t>& p) {
                             return "Bytes" + std::to_string(p.param);
                         });

// A unit that acknowledges blocks it never read: its window shuts, the last
// blocks stay on the PC's side, and the upload ends with the read time-out.
TEST_F(UploadTest, BlocksTheUnitsTcpNeverTookAreNeverReportedWritten)
{
    // More than the unit's window takes, less than the PC's side holds.
    const std::string path = m_dir.Write("img.bin", ImageBytes(10000, 13));
    ASSERT_EQ(m_bench.Start(Words("updatefault=windowshut rcvbuf=4096")), 0);
    UPLOAD_OPTIONS options = m_bench.Options();
    options.nConnectionReadTimeoutMs = 1000;
    UPLOAD_REPORT report;
    UPLOAD_RUN run;
    UPLOAD_SINK sink;
    sink.log = [&run](const std::string& text) { run.log.push_back(text); };
    const auto t0 = std::chrono::steady_clock::now();
    run.nResult = UploadFirmware(m_bench.Target(), path.c_str(), sink, options, &report);
    const double dSeconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    EXPECT_TRUE(m_bench.Service().Record().bHolding) << "the unit let go before the upload ended";
    m_bench.Stop();
    EXPECT_EQ(run.nResult, WSAETIMEDOUT) << run.Joined();
    EXPECT_EQ(run.Last(), "recv error.10060\r\n");
    EXPECT_EQ(report.qwBytesSent, 10000u) << "every block was handed over; the unit's TCP took only some";
    EXPECT_LT(dSeconds, 5.0) << "bounded by the read time-out";
}

// ---- every way an upload ends ----

enum FILE_KIND : int { FILE_IMAGE, FILE_MISSING, FILE_EMPTY, FILE_HUGE };

enum SETUP : int {
    SETUP_NONE,
    SETUP_BUSY_LISTEN_PORT,       // the listener's port is taken
    SETUP_NO_FD_FOR_DATAGRAM,     // one descriptor is left: the listener gets it, the datagram socket none
    SETUP_UPDATE_PORT_ZERO,       // the invitation cannot be sent
    SETUP_DELETE_AT_INVITATION,   // the file goes away before the upload opens it
    SETUP_SHRINK_AT_INVITATION,   // the file gets shorter than its announced size
    SETUP_GROW_AT_INVITATION,     // another program appends to the file after its digest
    SETUP_REWRITE_AT_INVITATION,  // another program rewrites the file in place, same size
};

struct FAILURE_ROW {
    const char* pszName;
    FILE_KIND eFile;
    SETUP eSetup;
    SIM_UPDATE_CONFIG config;
    int nExpected;
    std::string strLast;          // the last log text
    std::string strBeforeLast;    // the one before it (empty: not checked)
    double dMinSeconds;
    double dMaxSeconds;
    int nDatagrams;               // datagrams the unit must have received (-1: not checked)
};

SIM_UPDATE_CONFIG Fault(SIM_UPDATE_FAULT e, SIM_AUTH eAuth = SIM_AUTH_NONE, int nAfter = 1, bool bAtClosing = false)
{
    SIM_UPDATE_CONFIG c;
    c.eFault = e;
    c.eAuth = eAuth;
    c.strPassword = UNIT_PASSWORD;
    c.nFaultAfterBlocks = nAfter;
    c.bFaultAtClosing = bAtClosing;
    return c;
}

// A unit whose acknowledgements run out of step with the PC's reads ("1024\r\n"
// to a read of 4), and what it does after its closing answer.
SIM_UPDATE_CONFIG OutOfStep(SIM_AFTER_CLOSING eAfter)
{
    SIM_UPDATE_CONFIG c = Fault(SIM_UPDATE_OK);
    c.strAck = "1024\r\n";
    c.eAfterClosing = eAfter;
    return c;
}

// A unit that accepts the authentication with a result longer than the answer buffer.
SIM_UPDATE_CONFIG LongAuthResult()
{
    SIM_UPDATE_CONFIG c = Fault(SIM_UPDATE_OK, SIM_AUTH_SHA256);
    c.strAuthResult = "OK" + std::string(1100, 'k');
    return c;
}

// A unit in step whose closing answer is followed by more bytes, and what it does then.
SIM_UPDATE_CONFIG BytesAfterClosing(const char* pszClosing, SIM_AFTER_CLOSING eAfter)
{
    SIM_UPDATE_CONFIG c = Fault(SIM_UPDATE_OK);
    c.strClosing = pszClosing;
    c.eAfterClosing = eAfter;
    return c;
}

SIM_UPDATE_CONFIG InStep(SIM_AFTER_CLOSING eAfter)
{
    SIM_UPDATE_CONFIG c = Fault(SIM_UPDATE_OK);
    c.eAfterClosing = eAfter;
    return c;
}

const std::string LOG_WRITING = "ここから書き込み。\r\n";
const std::string LOG_FILE_CHANGED = "read error. (the file changed during the upload)\r\n";
const std::string LOG_NO_PAYLOAD = "要求だけでペイロードはないので注意すること。\r\n";
const std::string LOG_SENT = "ファームウェアを送信終了。\r\n";
const std::string LOG_DATAGRAM = "UDPで相手にアクセス。ファームウェアを送るぞ告知。\r\n";

const FAILURE_ROW FAILURE_ROWS[] = {
    {"FileMissing", FILE_MISSING, SETUP_NONE, Fault(SIM_UPDATE_OK), RESULT_FILE_ERROR, "ERROR: Open\r\n",
     "ファイルチェック: ", 0, 3, 0},
    {"FileTooLarge", FILE_HUGE, SETUP_NONE, Fault(SIM_UPDATE_OK), RESULT_FILE_ERROR,
     "ERROR: Size 2147483648 (2 GiB 以上のファイルは送れません)\r\n", "ファイルチェック: ", 0, 3, 0},
    {"DigestFails", FILE_EMPTY, SETUP_NONE, Fault(SIM_UPDATE_OK), RESULT_INTERNAL_ERROR, "ERROR: getMD5\r\n",
     "size 0 :", 0, 3, 0},
    {"ListenerPortBusy", FILE_IMAGE, SETUP_BUSY_LISTEN_PORT, Fault(SIM_UPDATE_OK), WSAEADDRINUSE, "ERROR: 10048\r\n",
     "", 0, 3, 0},
    {"NoDatagramSocket", FILE_IMAGE, SETUP_NO_FD_FOR_DATAGRAM, Fault(SIM_UPDATE_OK), WSAEMFILE, "ERROR: 10024\r\n",
     LOG_DATAGRAM, 0, 3, 0},
    {"InvitationNotSent", FILE_IMAGE, SETUP_UPDATE_PORT_ZERO, Fault(SIM_UPDATE_OK), WSAEINVAL, "ERROR: 10022\r\n",
     "", 0, 3, -1},
    {"NoAnswer", FILE_IMAGE, SETUP_NONE, Fault(SIM_UPDATE_SILENT), RESULT_COMM_ERROR, "no-recv error.\r\n",
     "no-recv.\r\n", 8.5, 14, 3},
    {"BadAnswer", FILE_IMAGE, SETUP_NONE, Fault(SIM_UPDATE_BAD_ANSWER), RESULT_COMM_ERROR, "Bad Answer: ERR\r\n",
     "AUTHが帰ってきたときは認証パスワードをエンコードして他にもいろいろやって送る。\r\n", 0, 3, 1},
    {"AuthResultMissing", FILE_IMAGE, SETUP_NONE, Fault(SIM_UPDATE_SILENT_AFTER_REPLY, SIM_AUTH_SHA256),
     WSAETIMEDOUT, "ERROR: 10060\r\n", "recvfrom: ", 2.8, 7, 2},
    {"AuthResultTooLong", FILE_IMAGE, SETUP_NONE, LongAuthResult(), WSAEMSGSIZE, "ERROR: 10040\r\n", "recvfrom: ", 0,
     3, 2},
    {"AuthRefused", FILE_IMAGE, SETUP_NONE, Fault(SIM_UPDATE_REFUSE_AUTH, SIM_AUTH_MD5), RESULT_COMM_ERROR,
     "FAIL\r\n", "done: ", 0, 3, 2},
    {"FileGoneBeforeOpen", FILE_IMAGE, SETUP_DELETE_AT_INVITATION, Fault(SIM_UPDATE_OK), RESULT_FILE_ERROR,
     LOG_WRITING, "OKが帰ってきたときはそのまま送る。\r\n", 0, 3, 1},
    {"NeverConnects", FILE_IMAGE, SETUP_NONE, Fault(SIM_UPDATE_NEVER_CONNECT), RESULT_TIMEOUT, LOG_NO_PAYLOAD, "",
     4.8, 8, 1},
    {"FileShrinks", FILE_IMAGE, SETUP_SHRINK_AT_INVITATION, Fault(SIM_UPDATE_OK), RESULT_FILE_ERROR,
     "read error.\r\n", ".", 0, 3, 1},
    // What goes out is what the invitation announced: the last block is held back.
    {"FileGrows", FILE_IMAGE, SETUP_GROW_AT_INVITATION, Fault(SIM_UPDATE_OK), RESULT_FILE_ERROR, LOG_FILE_CHANGED,
     ".", 0, 3, 1},
    {"FileRewritten", FILE_IMAGE, SETUP_REWRITE_AT_INVITATION, Fault(SIM_UPDATE_OK), RESULT_FILE_ERROR,
     LOG_FILE_CHANGED, ".", 0, 3, 1},
    {"BlockSendFails", FILE_IMAGE, SETUP_NONE, Fault(SIM_UPDATE_RESET_AT_CONNECT), WSAECONNRESET,
     "send error.10054\r\n", ".", 0, 3, 1},
    {"AckResetByUnit", FILE_IMAGE, SETUP_NONE, Fault(SIM_UPDATE_RESET, SIM_AUTH_NONE, 1), WSAECONNRESET,
     "recv error.10054\r\n", ".", 0, 3, 1},
    {"AckNeverComes", FILE_IMAGE, SETUP_NONE, Fault(SIM_UPDATE_STALL, SIM_AUTH_NONE, 2), WSAETIMEDOUT,
     "recv error.10060\r\n", ".", 0.9, 5, 1},
    {"ClosingResetByUnit", FILE_IMAGE, SETUP_NONE, Fault(SIM_UPDATE_RESET, SIM_AUTH_NONE, 0, true), WSAECONNRESET,
     "recv error.10054\r\n", LOG_SENT, 0, 3, 1},
    {"ClosingNeverComes", FILE_IMAGE, SETUP_NONE, Fault(SIM_UPDATE_STALL, SIM_AUTH_NONE, 0, true), WSAETIMEDOUT,
     "recv error.10060\r\n", LOG_SENT, 0.9, 5, 1},
    // Out of step, the PC reads to the unit's end before it closes, bounded in
    // total by the read time-out (1000 ms here), not per receive.
    {"OutOfStepUnitClosesInOrder", FILE_IMAGE, SETUP_NONE, OutOfStep(SIM_AFTER_WAIT), RESULT_OK, "全終了。\r\n", "",
     0, 3, 1},
    {"OutOfStepUnitResets", FILE_IMAGE, SETUP_NONE, OutOfStep(SIM_AFTER_RESET), WSAECONNRESET,
     "recv error.10054\r\n", LOG_SENT, 0, 3, 1},
    {"OutOfStepUnitNeverCloses", FILE_IMAGE, SETUP_NONE, OutOfStep(SIM_AFTER_SILENT), WSAETIMEDOUT,
     "recv error.10060\r\n", LOG_SENT, 0.9, 5, 1},
    {"OutOfStepUnitTricklesOn", FILE_IMAGE, SETUP_NONE, OutOfStep(SIM_AFTER_TRICKLE), WSAETIMEDOUT,
     "recv error.10060\r\n", LOG_SENT, 0.9, 5, 1},
    {"OutOfStepUnitEndsAtOnce", FILE_IMAGE, SETUP_NONE, OutOfStep(SIM_AFTER_CLOSE), RESULT_OK, "全終了。\r\n", "",
     0, 3, 1},
    // In step, a byte after the closing answer shows that it was part of an
    // acknowledgement: the exchange is out of step after all.
    {"ByteAfterClosingThenTrickle", FILE_IMAGE, SETUP_NONE, InStep(SIM_AFTER_TRICKLE), WSAETIMEDOUT,
     "recv error.10060\r\n", LOG_SENT, 0.9, 5, 1},
    {"BytesAfterClosingThenReset", FILE_IMAGE, SETUP_NONE, BytesAfterClosing("OKxx", SIM_AFTER_RESET), WSAECONNRESET,
     "recv error.10054\r\n", LOG_SENT, 0, 3, 1},
    {"BytesAfterClosingThenEndInOrder", FILE_IMAGE, SETUP_NONE, BytesAfterClosing("OK\r\n", SIM_AFTER_CLOSE),
     RESULT_OK, "全終了。\r\n", "", 0, 3, 1},
    // The unit took every byte and answered: its reset is how it restarts.
    {"ResetAfterEverythingTaken", FILE_IMAGE, SETUP_NONE, InStep(SIM_AFTER_RESET), RESULT_OK, "全終了。\r\n", "", 0,
     3, 1},
    // A unit that says nothing after its closing answer costs the wait for its end.
    {"SilentAfterClosing", FILE_IMAGE, SETUP_NONE, InStep(SIM_AFTER_SILENT), RESULT_OK, "全終了。\r\n", "", 0.9, 3,
     1},
    {"EmptyClosingAnswer", FILE_IMAGE, SETUP_NONE, Fault(SIM_UPDATE_EMPTY_CLOSING), RESULT_OK, "全終了。\r\n", "", 0,
     3, 1},
    {"Success", FILE_IMAGE, SETUP_NONE, Fault(SIM_UPDATE_OK), RESULT_OK, "全終了。\r\n",
     "OKの文字列がきたら相手はリセットがかかる（文字列の内容は確認してないけど）。\r\n", 0, 3, 1},
};

// Leaves exactly nFree descriptors that can still be opened, until destroyed.
class CFdSqueeze {
public:
    explicit CFdSqueeze(int nFree)
    {
        getrlimit(RLIMIT_NOFILE, &m_old);
        int nHighest = 0;
        for (const auto& e : std::filesystem::directory_iterator("/proc/self/fd"))
            nHighest = std::max(nHighest, std::atoi(e.path().filename().c_str()));
        rlimit r = m_old;
        r.rlim_cur = static_cast<rlim_t>(nHighest + 1 + nFree + 4);
        setrlimit(RLIMIT_NOFILE, &r);
        for (;;) {
            int fd = open("/dev/null", O_RDONLY | O_CLOEXEC);
            if (fd < 0)
                break;
            m_fillers.push_back(fd);
        }
        for (int i = 0; i < nFree && !m_fillers.empty(); ++i) {
            close(m_fillers.back());
            m_fillers.pop_back();
        }
    }
    ~CFdSqueeze()
    {
        for (int fd : m_fillers)
            close(fd);
        setrlimit(RLIMIT_NOFILE, &m_old);
    }
    CFdSqueeze(const CFdSqueeze&) = delete;
    CFdSqueeze& operator=(const CFdSqueeze&) = delete;

private:
    rlimit m_old{};
    std::vector<int> m_fillers;
};

void PrintTo(const FAILURE_ROW& row, std::ostream* os)
{
    *os << row.pszName;
}

class FailureTest : public UploadTest, public ::testing::WithParamInterface<FAILURE_ROW> {};

TEST_P(FailureTest, EndsWithItsCodeAndLogTextWithEverythingClosed)
{
    const FAILURE_ROW& row = GetParam();
    const std::vector<uint8_t> bytes = ImageBytes(2500, 3);
    std::string path = m_dir.Path() + "/img.bin";
    if (row.eFile == FILE_IMAGE) {
        path = m_dir.Write("img.bin", bytes);
    } else if (row.eFile == FILE_EMPTY) {
        path = m_dir.Write("img.bin", {});
    } else if (row.eFile == FILE_HUGE) {
        path = m_dir.Write("img.bin", {});
        ASSERT_EQ(truncate(path.c_str(), 2147483648LL), 0);
    }

    SIM_UPDATE_CONFIG config = row.config;
    if (row.eSetup == SETUP_DELETE_AT_INVITATION)
        config.onInvitation = [path] { unlink(path.c_str()); };
    if (row.eSetup == SETUP_SHRINK_AT_INVITATION)
        config.onInvitation = [path] { (void)truncate(path.c_str(), 1500); };
    if (row.eSetup == SETUP_GROW_AT_INVITATION)
        config.onInvitation = [path] { std::ofstream(path, std::ios::binary | std::ios::app) << "more"; };
    if (row.eSetup == SETUP_REWRITE_AT_INVITATION) {
        config.onInvitation = [path] {
            std::fstream f(path, std::ios::binary | std::ios::in | std::ios::out);
            f.seekp(2000);
            f << "rewritten";
        };
    }

    const int nFds = CountOpenFds();
    ASSERT_EQ(m_bench.Start(config), 0);
    UPLOAD_OPTIONS options = m_bench.Options();
    options.nConnectionReadTimeoutMs = 1000;

    CSocket busy;
    if (row.eSetup == SETUP_BUSY_LISTEN_PORT) {
        busy = CSocket::Create(SOCK_STREAM);
        ASSERT_EQ(SockBind(busy, m_bench.Pc().c_str(), 0), 0);
        ASSERT_EQ(SockListen(busy, 1), 0);
        ASSERT_EQ(SockLocalPort(busy, &options.wListenPort), 0);
    }
    WRITE_TARGET target = m_bench.Target();
    if (row.eSetup == SETUP_UPDATE_PORT_ZERO)
        target.segment.endpoints.wUpdatePort = 0;

    UPLOAD_RUN run;
    if (row.eSetup == SETUP_NO_FD_FOR_DATAGRAM) {
        CFdSqueeze squeeze(1);
        run = m_bench.Upload(path, target, options);
    } else {
        run = m_bench.Upload(path, target, options);
    }
    busy.Close();
    m_bench.Stop();
    const SIM_UPDATE_RECORD rec = m_bench.Service().Record();

    EXPECT_EQ(run.nResult, row.nExpected) << run.Joined();
    EXPECT_EQ(run.Last(), row.strLast) << run.Joined();
    if (!row.strBeforeLast.empty()) {
        ASSERT_GE(run.log.size(), 2u);
        EXPECT_EQ(run.log[run.log.size() - 2], row.strBeforeLast) << run.Joined();
    }
    EXPECT_GE(run.dSeconds, row.dMinSeconds);
    EXPECT_LE(run.dSeconds, row.dMaxSeconds);
    // Waiting sleeps: a loose bound only, the figures belong to the benchmarks.
    EXPECT_LT(run.dCpuSeconds, 1.0);
    if (row.nDatagrams >= 0) {
        EXPECT_EQ(static_cast<int>(rec.datagrams.size()), row.nDatagrams);
    }
    if (row.config.eFault == SIM_UPDATE_SILENT && rec.datagrams.size() == 3) {
        // The same invitation three times.
        EXPECT_EQ(rec.datagrams[0], rec.datagrams[1]);
        EXPECT_EQ(rec.datagrams[1], rec.datagrams[2]);
    }
    EXPECT_EQ(CountOpenFds(), nFds) << "a socket or the file was left open";
}

INSTANTIATE_TEST_SUITE_P(Table, FailureTest, ::testing::ValuesIn(FAILURE_ROWS),
                         [](const ::testing::TestParamInfo<FAILURE_ROW>& p) { return p.param.pszName; });

// ---- answers and peers ----

TEST_F(UploadTest, OnlyTheFirstTwoCharactersOfTheAnswerAreCompared)
{
    const std::vector<uint8_t> bytes = ImageBytes(1500);
    const std::string path = m_dir.Write("img.bin", bytes);
    SIM_UPDATE_CONFIG config;
    config.strAnswer = "OKAY";
    ASSERT_EQ(m_bench.Start(config), 0);
    UPLOAD_RUN run = m_bench.Upload(path);
    EXPECT_EQ(run.nResult, RESULT_OK) << run.Joined();
    EXPECT_NE(std::find(run.log.begin(), run.log.end(), "OKが帰ってきたときはそのまま送る。\r\n"), run.log.end());
    EXPECT_EQ(run.Joined().find("Authenticating"), std::string::npos);
}

// The answer buffer holds 1023 characters. A longer answer from the unit is a
// failed receive: "no-recv." and the next attempt, never the part that fit.
struct ANSWER_LENGTH_ROW {
    const char* pszName;
    std::string strAnswer;
    int nExpected;
    std::string strLast;
    size_t nInvitations;
};

void PrintTo(const ANSWER_LENGTH_ROW& row, std::ostream* os)
{
    *os << row.pszName;
}

std::string OkOfLength(size_t nLen)
{
    return "OK" + std::string(nLen - 2, 'k');
}

const ANSWER_LENGTH_ROW ANSWER_LENGTH_ROWS[] = {
    {"BadAnswerOf300", std::string(300, 'Z'), RESULT_COMM_ERROR, "Bad Answer: " + std::string(300, 'Z') + "\r\n", 1},
    {"BadAnswerOf1023", std::string(1023, 'Z'), RESULT_COMM_ERROR, "Bad Answer: " + std::string(1023, 'Z') + "\r\n",
     1},
    {"BadAnswerOf1100", std::string(1100, 'Z'), RESULT_COMM_ERROR, "no-recv error.\r\n", 3},
    {"OkOf1023", OkOfLength(1023), RESULT_OK, "全終了。\r\n", 1},
    {"OkOf1024", OkOfLength(1024), RESULT_COMM_ERROR, "no-recv error.\r\n", 3},
    {"OkOf1102", OkOfLength(1102), RESULT_COMM_ERROR, "no-recv error.\r\n", 3},
};

class AnswerLengthTest : public UploadTest, public ::testing::WithParamInterface<ANSWER_LENGTH_ROW> {};

TEST_P(AnswerLengthTest, AnAnswerLongerThanTheBufferIsNoAnswer)
{
    const ANSWER_LENGTH_ROW& row = GetParam();
    const std::string path = m_dir.Write("img.bin", ImageBytes(100));
    SIM_UPDATE_CONFIG config;
    config.strAnswer = row.strAnswer;
    ASSERT_EQ(m_bench.Start(config), 0);
    UPLOAD_RUN run = m_bench.Upload(path);
    m_bench.Stop();
    const SIM_UPDATE_RECORD rec = m_bench.Service().Record();
    EXPECT_EQ(run.nResult, row.nExpected) << run.Joined();
    EXPECT_EQ(run.Last(), row.strLast);
    EXPECT_EQ(rec.datagrams.size(), row.nInvitations);
    EXPECT_EQ(static_cast<size_t>(std::count(run.log.begin(), run.log.end(), "no-recv.\r\n")),
              row.nInvitations == 1 ? 0 : row.nInvitations);
    if (row.nExpected != RESULT_OK) {
        EXPECT_EQ(std::count(run.log.begin(), run.log.end(), "OKが帰ってきたときはそのまま送る。\r\n"), 0);
        EXPECT_TRUE(rec.image.empty()) << "the unit received " << rec.image.size() << " bytes";
    }
}

INSTANTIATE_TEST_SUITE_P(Table, AnswerLengthTest, ::testing::ValuesIn(ANSWER_LENGTH_ROWS),
                         [](const ::testing::TestParamInfo<ANSWER_LENGTH_ROW>& p) { return p.param.pszName; });

// A refusal full of terminal controls reaches the log as received (the window
// keeps it so), and a sink that asks for it gets the unit's part on its own.
TEST_F(UploadTest, TheUnitsPartOfABadAnswerCanBeTakenApart)
{
    const std::string path = m_dir.Write("img.bin", ImageBytes(100));
    const std::string hostile = "ERR\r\n\x1b]0;owned\x07\x1b[2J正常終了\xC2\x9B\xFF";
    SIM_UPDATE_CONFIG config;
    config.eFault = SIM_UPDATE_BAD_ANSWER;
    config.strBadAnswer = hostile;
    ASSERT_EQ(m_bench.Start(config), 0);

    UPLOAD_RUN whole = m_bench.Upload(path);
    EXPECT_EQ(whole.nResult, RESULT_COMM_ERROR);
    EXPECT_EQ(whole.Last(), "Bad Answer: " + hostile + "\r\n");

    std::vector<std::string> log;
    std::vector<std::vector<std::string>> parts;
    UPLOAD_SINK sink;
    sink.log = [&log](const std::string& text) { log.push_back(text); };
    sink.logUnitText = [&parts](const std::string& before, const std::string& unitText, const std::string& after) {
        parts.push_back({before, unitText, after});
    };
    const int nResult = UploadFirmware(m_bench.Target(), path.c_str(), sink, m_bench.Options());
    EXPECT_EQ(nResult, RESULT_COMM_ERROR);
    EXPECT_EQ(parts, (std::vector<std::vector<std::string>>{{"Bad Answer: ", hostile, "\r\n"}}));
    ASSERT_FALSE(log.empty());
    EXPECT_EQ(log.back(), "AUTHが帰ってきたときは認証パスワードをエンコードして他にもいろいろやって送る。\r\n")
        << "the unit's text goes to one place only";
    for (const std::string& text : log)
        EXPECT_EQ(text.find("ERR"), std::string::npos) << text;
}

// Another host answers "OK" just before the unit does: its datagrams must be ignored.
struct DECOY_ROW {
    const char* pszName;
    SIM_UPDATE_FAULT eFault;
    SIM_AUTH eAuth;
    int nExpected;
    const char* pszLast;
    size_t nDecoyLength = 0;      // the decoy's "OK" filled up to this length; 0: "OK" alone
};

void PrintTo(const DECOY_ROW& row, std::ostream* os)
{
    *os << row.pszName;
}

class DecoyTest : public UploadTest, public ::testing::WithParamInterface<DECOY_ROW> {};

TEST_P(DecoyTest, ADatagramFromAnotherAddressIsNotTheAnswer)
{
    const DECOY_ROW& row = GetParam();
    const std::string path = m_dir.Write("img.bin", ImageBytes(3000));
    SIM_UPDATE_CONFIG config = Fault(row.eFault, row.eAuth);
    config.strDecoyAddr = m_bench.Other(12);
    if (row.nDecoyLength > 0)
        config.strDecoyAnswer = OkOfLength(row.nDecoyLength);
    ASSERT_EQ(m_bench.Start(config), 0);
    UPLOAD_RUN run = m_bench.Upload(path);
    EXPECT_EQ(run.nResult, row.nExpected) << run.Joined();
    EXPECT_EQ(run.Last(), row.pszLast) << run.Joined();
    EXPECT_EQ(run.Joined().find("no-recv"), std::string::npos) << run.Joined();
}

const DECOY_ROW DECOY_ROWS[] = {
    {"InvitationRefused", SIM_UPDATE_BAD_ANSWER, SIM_AUTH_NONE, RESULT_COMM_ERROR, "Bad Answer: ERR\r\n"},
    {"AuthenticationRefused", SIM_UPDATE_REFUSE_AUTH, SIM_AUTH_MD5, RESULT_COMM_ERROR, "FAIL\r\n"},
    {"ChallengeAnswered", SIM_UPDATE_OK, SIM_AUTH_SHA256, RESULT_OK, "全終了。\r\n"},
    // Whatever its size: a datagram from another host is not cut short into a failure.
    {"OversizeFromAnotherHost", SIM_UPDATE_OK, SIM_AUTH_SHA256, RESULT_OK, "全終了。\r\n", 1102},
};

INSTANTIATE_TEST_SUITE_P(Table, DecoyTest, ::testing::ValuesIn(DECOY_ROWS),
                         [](const ::testing::TestParamInfo<DECOY_ROW>& p) { return p.param.pszName; });

TEST_F(UploadTest, AConnectionFromAnotherAddressIsClosedAndTheWaitGoesOn)
{
    const std::vector<uint8_t> bytes = ImageBytes(2100);
    const std::string path = m_dir.Write("img.bin", bytes);
    SIM_UPDATE_CONFIG config = Fault(SIM_UPDATE_FOREIGN_FIRST);
    config.strForeignAddr = m_bench.Other(13);
    ASSERT_EQ(m_bench.Start(config), 0);
    UPLOAD_RUN run = m_bench.Upload(path);
    ASSERT_TRUE(m_bench.Service().WaitForTransfers(1, 10000));
    SIM_UPDATE_RECORD rec = m_bench.Service().Record();
    EXPECT_EQ(run.nResult, RESULT_OK) << run.Joined();
    EXPECT_EQ(rec.nForeignBytes, 0);
    EXPECT_TRUE(rec.bForeignClosedByPc);
    EXPECT_TRUE(rec.image == bytes);
}

TEST_F(UploadTest, ASlowUnitIsStillServed)
{
    const std::vector<uint8_t> bytes = ImageBytes(2100);
    const std::string path = m_dir.Write("img.bin", bytes);
    SIM_UPDATE_CONFIG config = Fault(SIM_UPDATE_OK, SIM_AUTH_MD5);
    config.nSlowMs = 400;
    ASSERT_EQ(m_bench.Start(config), 0);
    UPLOAD_RUN run = m_bench.Upload(path);
    EXPECT_EQ(run.nResult, RESULT_OK) << run.Joined();
    ASSERT_TRUE(m_bench.Service().WaitForTransfers(1, 10000));
    EXPECT_TRUE(m_bench.Service().Record().image == bytes);
}

TEST_F(UploadTest, AnAnswerThatComesLateIsTakenByTheNextAttempt)
{
    const std::string path = m_dir.Write("img.bin", ImageBytes(10));
    SIM_UPDATE_CONFIG config;
    config.nSlowMs = 3400;      // past the first attempt's 3000 ms, within the second's
    ASSERT_EQ(m_bench.Start(config), 0);
    UPLOAD_OPTIONS options = m_bench.Options();
    UPLOAD_RUN run = m_bench.Upload(path, options);
    EXPECT_EQ(run.nResult, RESULT_OK) << run.Joined();
    EXPECT_EQ(std::count(run.log.begin(), run.log.end(), "no-recv.\r\n"), 1);
}

// ---- a closed update port ----

// A unit whose update port is closed refuses the invitation at once: three
// "no-recv." without a wait each, then result 1, where three waits for an
// answer would take 9 s.
TEST_F(UploadTest, AClosedUpdatePortRefusesTheInvitationAtOnce)
{
    const std::string path = m_dir.Write("img.bin", ImageBytes(1000));
    WRITE_TARGET target = m_bench.Target();
    {
        CSocket closed = CSocket::Create(SOCK_DGRAM);
        ASSERT_EQ(SockBind(closed, m_bench.Unit().c_str(), 0), 0);
        ASSERT_EQ(SockLocalPort(closed, &target.segment.endpoints.wUpdatePort), 0);
    }
    UPLOAD_RUN run = m_bench.Upload(path, target, m_bench.Options());
    EXPECT_EQ(run.nResult, RESULT_COMM_ERROR) << run.Joined();
    EXPECT_EQ(std::count(run.log.begin(), run.log.end(), "no-recv.\r\n"), 3);
    EXPECT_EQ(run.Last(), "no-recv error.\r\n");
    EXPECT_LT(run.dSeconds, UPLOAD_ANSWER_TIMEOUT_MS / 1000.0) << "an attempt waited for its answer";
}

// A unit that asks for authentication and then closes its port: the reply meets
// the closed port, and the upload ends with the number Winsock gives for it.
TEST_F(UploadTest, APortClosedAfterTheChallengeEndsWith10054)
{
    const std::string path = m_dir.Write("img.bin", ImageBytes(1000));
    CSocket unit = CSocket::Create(SOCK_DGRAM);
    ASSERT_EQ(SockBind(unit, m_bench.Unit().c_str(), 0), 0);
    WRITE_TARGET target = m_bench.Target();
    ASSERT_EQ(SockLocalPort(unit, &target.segment.endpoints.wUpdatePort), 0);
    // The port is closed before the challenge leaves (from another port of the
    // unit's address), so the reply can only meet the closed port.
    const std::string unitAddr = m_bench.Unit();
    std::thread answer([&unit, unitAddr] {
        char buf[256];
        sockaddr_in from{};
        const bool bInvited = SockWaitReadable(unit, 10000) == 1 && SockRecvFrom(unit, buf, sizeof(buf), &from) > 0;
        unit.Close();
        CSocket other = CSocket::Create(SOCK_DGRAM);
        if (bInvited && SockBind(other, unitAddr.c_str(), 0) == 0) {
            const std::string challenge = "AUTH 0123456789abcdef0123456789abcdef";
            SockSendTo(other, challenge.data(), challenge.size(), from);
        }
    });
    UPLOAD_RUN run = m_bench.Upload(path, target, m_bench.Options());
    answer.join();
    EXPECT_EQ(run.nResult, WSAECONNRESET) << run.Joined();
    EXPECT_EQ(run.Last(), "ERROR: 10054\r\n");
    EXPECT_LT(run.dSeconds, UPLOAD_ANSWER_TIMEOUT_MS / 1000.0);
}

// ---- the simulated unit never holds Stop ----

TEST_F(UploadTest, StoppingTheUnitIsPromptWhileAnAnswerIsPending)
{
    SIM_UPDATE_CONFIG config;
    config.nSlowMs = 20000;
    ASSERT_EQ(m_bench.Start(config), 0);
    CSocket pc = CSocket::Create(SOCK_DGRAM);
    ASSERT_EQ(SockBind(pc, m_bench.Pc().c_str(), 0), 0);
    sockaddr_in to{};
    ASSERT_TRUE(MakeSockAddr(m_bench.Unit().c_str(), m_bench.Service().Port(), &to));
    const std::string invitation = "0 40000 10 00112233445566778899aabbccddeeff\n";
    ASSERT_EQ(SockSendTo(pc, invitation.data(), invitation.size(), to), static_cast<ssize_t>(invitation.size()));
    ASSERT_TRUE(WaitUntil([this] { return !m_bench.Service().Record().datagrams.empty(); }, REACH_MS));
    ASSERT_EQ(m_bench.Service().Record().datagrams.size(), 1u);
    const auto t0 = std::chrono::steady_clock::now();
    m_bench.Stop();
    EXPECT_LT(std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count(), PROMPT_S);
}

TEST_F(UploadTest, StoppingTheUnitIsPromptDuringAStalledTransfer)
{
    const std::string path = m_dir.Write("img.bin", ImageBytes(5000));
    ASSERT_EQ(m_bench.Start(Fault(SIM_UPDATE_STALL, SIM_AUTH_NONE, 1)), 0);
    CCancelToken token;
    UPLOAD_RUN run;
    std::thread worker([&] {
        CCancelScope scope(&token);
        run = m_bench.Upload(path);
    });
    EXPECT_TRUE(WaitUntil([this] { return !m_bench.Service().Record().blockSizes.empty(); }, REACH_MS));
    const auto t0 = std::chrono::steady_clock::now();
    m_bench.Stop();
    const double dStop = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    token.Cancel();
    worker.join();
    EXPECT_EQ(m_bench.Service().Record().blockSizes.size(), 1u);
    EXPECT_LT(dStop, PROMPT_S);
}

// ---- cancellation ----

struct CANCEL_ROW {
    const char* pszName;
    SIM_UPDATE_CONFIG config;
    std::string strLast;
    // The upload has reached the wait that the cancel is to end, as the unit's
    // record or the upload's log so far shows it.
    std::function<bool(const SIM_UPDATE_RECORD& record, const std::string& log)> reached;
};

void PrintTo(const CANCEL_ROW& row, std::ostream* os)
{
    *os << row.pszName;
}

class CancelTest : public UploadTest, public ::testing::WithParamInterface<CANCEL_ROW> {};

TEST_P(CancelTest, ACancelledUploadEndsPromptly)
{
    const CANCEL_ROW& row = GetParam();
    const std::string path = m_dir.Write("img.bin", ImageBytes(5000));
    const int nFds = CountOpenFds();
    ASSERT_EQ(m_bench.Start(row.config), 0);
    CCancelToken token;
    std::mutex logMutex;
    std::string log;
    UPLOAD_RUN run;
    UPLOAD_SINK sink;
    sink.log = [&](const std::string& text) {
        run.log.push_back(text);
        std::lock_guard<std::mutex> lock(logMutex);
        log += text;
    };
    std::thread worker([&] {
        CCancelScope scope(&token);
        run.nResult = UploadFirmware(m_bench.Target(), path.c_str(), sink, m_bench.Options());
    });
    EXPECT_TRUE(WaitUntil(
        [&] {
            std::lock_guard<std::mutex> lock(logMutex);
            return row.reached(m_bench.Service().Record(), log);
        },
        REACH_MS));
    const auto t0 = std::chrono::steady_clock::now();
    token.Cancel();
    worker.join();
    const double dAfterCancel = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    m_bench.Stop();
    EXPECT_EQ(run.nResult, WSAEINTR) << run.Joined();
    EXPECT_EQ(run.Last(), row.strLast) << run.Joined();
    EXPECT_LT(dAfterCancel, PROMPT_S);
    EXPECT_EQ(CountOpenFds(), nFds);
}

const CANCEL_ROW CANCEL_ROWS[] = {
    {"WhileTheUnitIsSilent", Fault(SIM_UPDATE_SILENT), "ERROR: 10004\r\n",
     [](const SIM_UPDATE_RECORD& r, const std::string&) { return !r.datagrams.empty(); }},
    {"WhileWaitingForTheConnection", Fault(SIM_UPDATE_NEVER_CONNECT), LOG_NO_PAYLOAD,
     [](const SIM_UPDATE_RECORD&, const std::string& log) { return log.find(LOG_NO_PAYLOAD) != std::string::npos; }},
    {"WhileTheUnitStalls", Fault(SIM_UPDATE_STALL, SIM_AUTH_NONE, 2), "recv error.10004\r\n",
     [](const SIM_UPDATE_RECORD& r, const std::string&) { return r.blockSizes.size() >= 2; }},
    {"WhileReadingToTheUnitsEnd", OutOfStep(SIM_AFTER_SILENT), "recv error.10004\r\n",
     [](const SIM_UPDATE_RECORD& r, const std::string&) { return r.bHolding; }},
};

INSTANTIATE_TEST_SUITE_P(Table, CancelTest, ::testing::ValuesIn(CANCEL_ROWS),
                         [](const ::testing::TestParamInfo<CANCEL_ROW>& p) { return p.param.pszName; });

} // namespace
