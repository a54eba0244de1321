// Hostile units: units whose answers come in pieces, do not line up with the
// PC's reads or come before the blocks, units that acknowledge what they never
// took, and units that end the connection in every way right after their
// closing answer. Each row runs quivo write, the built program, against one
// simulated unit and checks the exit status, the result printed and the image
// as the unit received it. A status of 0 must always mean that the unit holds
// exactly the file. Each row prints one line of the table:
//   HOSTILE-UNIT | mode | exit 0 "正常終了" | unit received 100000 of 100000 bytes, exactly the file
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "e2e_support.h"
#include "net/socket.h"
#include "sim/unit_line.h"
#include "support/run_command.h"
#include "support/sim_segment.h"
#include "update/result_codes.h"

namespace {

using namespace e2e;

constexpr int UNIT_HOST = 11;
// Far more than the unit's receive window takes at once: a reset from the PC
// then also throws away the blocks still queued on the PC's side.
constexpr size_t IMAGE_SIZE = 100000;
// The units' receive buffer, as small as a real unit's; they read and acknowledge
// block by block.
constexpr int UNIT_RECEIVE_BUFFER = 4096;
// Five blocks: with 64 KiB acknowledgements both sides soon block on sending, as
// such a unit stops reading while it cannot send. A unit that answers everything
// first is caught whenever its answers come, before the first block goes out or
// behind the first acknowledgement. (With one block only, answers that come just
// after the unit's TCP has taken the block look exactly like a unit in step that
// resets after its closing answer.)
constexpr size_t FIVE_BLOCK_IMAGE_SIZE = 5000;
// Long enough that no row can end by it unnoticed: a wait for a silent unit
// ends with 10060, never with 0.
constexpr int READ_TIMEOUT_S = 10;
// Hang guard for the unit's side of a row.
constexpr int UNIT_DONE_MS = 20000;

constexpr int EXIT_OK = 0;
constexpr int EXIT_NETWORK = 5;

struct HOSTILE_ROW {
    const char* pszName;
    const char* pszMode;             // as the table shows it
    const char* pszWords;            // the simulated unit's words (quivo-unit-sim --unit)
    size_t nImageSize = IMAGE_SIZE;
    int nStatus = EXIT_OK;
    int nResult = RESULT_OK;
    const char* pszLast = "";        // the log's last line; empty: not checked
    bool bUnitHoldsFile = true;      // the unit received exactly the file
    bool bHeldOpen = false;          // the unit still held the connection when quivo had ended
    int nReadTimeoutS = READ_TIMEOUT_S;
};

void PrintTo(const HOSTILE_ROW& row, std::ostream* os)
{
    *os << row.pszName;
}

const char* const LOG_DONE = "全終了。";
const char* const LOG_RESET = "recv error.10054";
const char* const LOG_TIMED_OUT = "recv error.10060";
// The units' receive buffer, as small as a real unit's; they read and
// acknowledge block by block.
#define SMALL_UNIT "rcvbuf=4096 blockbyblock=1 "

const HOSTILE_ROW ROWS[] = {
    // ---- answers in pieces: a stream keeps no boundaries ----
    {.pszName = "AckInTwoPieces1MsApart", .pszMode = "each acknowledgement in 2 pieces 1 ms apart",
     .pszWords = "acksplit=1", .pszLast = LOG_DONE},
    {.pszName = "AckInTwoPieces5MsApart", .pszMode = "each acknowledgement in 2 pieces 5 ms apart",
     .pszWords = "acksplit=5", .pszLast = LOG_DONE},
    {.pszName = "AckInTwoPieces20MsApart", .pszMode = "each acknowledgement in 2 pieces 20 ms apart",
     .pszWords = "acksplit=20", .nImageSize = 30000, .pszLast = LOG_DONE},
    {.pszName = "AckInFourOneBytePieces", .pszMode = "each acknowledgement in 4 one-byte pieces 2 ms apart",
     .pszWords = "acksplit=2 ackpieces=4", .nImageSize = 30000, .pszLast = LOG_DONE},
    {.pszName = "AckInTwoPiecesSmallWindow", .pszMode = "small window, each acknowledgement in 2 pieces 5 ms apart",
     .pszWords = SMALL_UNIT "acksplit=5", .pszLast = LOG_DONE},
    {.pszName = "OneByteAckOfOtherContent", .pszMode = "acknowledges each block with \".\"",
     .pszWords = "ack=.", .pszLast = LOG_DONE},

    // ---- out of step: the PC's reads run ahead of the unit ----
    {.pszName = "AckWithLineEnd", .pszMode = "acknowledges each block with \"1024\\r\\n\"",
     .pszWords = SMALL_UNIT "ack=1024\\r\\n", .pszLast = LOG_DONE},
    {.pszName = "BytesBeforeTheFirstBlock", .pszMode = "37 bytes before the first block",
     .pszWords = SMALL_UNIT "greeting=#####################################", .pszLast = LOG_DONE},
    {.pszName = "HugeAcks", .pszMode = "64 KiB acknowledgements", .pszWords = nullptr,
     .nImageSize = FIVE_BLOCK_IMAGE_SIZE, .pszLast = LOG_DONE},
    {.pszName = "ResetWhileDraining", .pszMode = "acknowledges with \"1024\\r\\n\", resets after its closing answer",
     .pszWords = SMALL_UNIT "ack=1024\\r\\n afterclosing=reset", .nStatus = EXIT_NETWORK,
     .nResult = WSAECONNRESET, .pszLast = LOG_RESET},
    {.pszName = "ByteAfterClosingThenTrickle", .pszMode = "in step, then one byte every 100 ms after its closing answer",
     .pszWords = SMALL_UNIT "afterclosing=trickle", .nStatus = EXIT_NETWORK, .nResult = WSAETIMEDOUT,
     .pszLast = LOG_TIMED_OUT, .nReadTimeoutS = 2},

    // ---- nothing arrived: never 0 ----
    {.pszName = "AnswersFirst1000", .pszMode = "every answer before the block (1,000 bytes), then closes unread",
     .pszWords = "updatefault=answersfirst", .nImageSize = 1000, .nStatus = EXIT_NETWORK,
     .nResult = WSAECONNRESET, .bUnitHoldsFile = false},
    {.pszName = "AnswersFirst1024", .pszMode = "every answer before the block (1,024 bytes), then closes unread",
     .pszWords = "updatefault=answersfirst", .nImageSize = 1024, .nStatus = EXIT_NETWORK,
     .nResult = WSAECONNRESET, .bUnitHoldsFile = false},
    {.pszName = "AnswersFirst100000", .pszMode = "every answer before any block, then closes unread",
     .pszWords = "updatefault=answersfirst", .nStatus = EXIT_NETWORK, .nResult = WSAECONNRESET,
     .bUnitHoldsFile = false},
    {.pszName = "WindowShut", .pszMode = "acknowledges blocks it never reads until its window shuts",
     .pszWords = "updatefault=windowshut rcvbuf=4096", .nImageSize = 10000, .nStatus = EXIT_NETWORK,
     .nResult = WSAETIMEDOUT, .pszLast = LOG_TIMED_OUT, .bUnitHoldsFile = false, .bHeldOpen = true,
     .nReadTimeoutS = 2},

    // ---- in step: today's exchange, and the unit's end after the closing answer ----
    {.pszName = "InStepResetsAfterClosing", .pszMode = "in step, resets right after its closing answer",
     .pszWords = SMALL_UNIT "afterclosing=reset", .pszLast = LOG_DONE},
    {.pszName = "InStepClosesAfterClosing", .pszMode = "in step, ends the connection right after its closing answer",
     .pszWords = SMALL_UNIT "afterclosing=close", .pszLast = LOG_DONE},
    {.pszName = "InStepWaitsForThePc", .pszMode = "in step, waits for the PC to close after its closing answer",
     .pszWords = SMALL_UNIT "afterclosing=wait", .pszLast = LOG_DONE},
    {.pszName = "InStepSilentAfterClosing", .pszMode = "in step, silent after its closing answer",
     .pszWords = SMALL_UNIT "afterclosing=silent", .pszLast = LOG_DONE, .bHeldOpen = true},
    {.pszName = "ClosingAnswerWithLineEnd", .pszMode = "closing answer \"OK\\r\\n\"",
     .pszWords = SMALL_UNIT "closing=OK\\r\\n", .pszLast = LOG_DONE},
};

class HostileUnit : public SimSegmentTest, public ::testing::WithParamInterface<HOSTILE_ROW> {};

TEST_P(HostileUnit, ZeroOnlyWhenTheUnitHoldsTheExactFile)
{
    const HOSTILE_ROW& row = GetParam();
    CTempDir dir;
    ASSERT_FALSE(dir.Path().empty());
    const std::vector<uint8_t> image = ImageBytes(row.nImageSize, 29);
    const std::string path = dir.Write("QZ_hostile.bin", image);

    SIM_UNIT unit = MakeUnit(UNIT_HOST, 'S');
    unit.byModel = 1;
    unit.byMode = 1;
    if (row.pszWords != nullptr) {
        std::string error;
        ASSERT_TRUE(ParseUnitLine(row.pszWords, &unit, &error)) << error;
    } else {
        // Answers too long for one word: with them both sides soon block on sending.
        unit.update.strAck = std::string(64 * 1024, 'A');
        unit.update.nReceiveBufferBytes = UNIT_RECEIVE_BUFFER;
        unit.update.bBlockByBlock = true;
    }
    const int nId = m_sim.AddUnit(unit);
    StartSim();

    const std::string errPath = dir.Path() + "/stderr.txt";
    const std::string cmd = "env QUIVO_AUTH_PASSWORD='' XDG_CONFIG_HOME='" + dir.Path() + "' " + QUIVO_CLI_PATH +
                            " write --local " + m_strLocal + " --unit " + Addr(UNIT_HOST) + " --file " + path +
                            " --discovery-port " + std::to_string(m_endpoints.wDiscoveryPort) + " --command-port " +
                            std::to_string(m_endpoints.wCommandPort) + " --update-port " +
                            std::to_string(m_endpoints.wUpdatePort) + " --read-timeout " +
                            std::to_string(row.nReadTimeoutS) + " --yes --verbose </dev/null 2>" + errPath;
    int nStatus = -1;
    const std::string out = RunCommand(cmd, &nStatus);
    std::stringstream err;
    err << std::ifstream(errPath).rdbuf();

    // What the unit received is final once its connection has ended (or, for a
    // unit silent after its closing answer, once that answer is out).
    SIM_UPDATE_RECORD rec = m_sim.UpdateRecord(nId);
    for (int nWaited = 0; rec.nTransfers < 1 && nWaited < UNIT_DONE_MS; nWaited += 20) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        rec = m_sim.UpdateRecord(nId);
    }
    m_sim.Stop();

    const bool bExact = rec.image == image;
    const std::string printed = Bare(out);
    const std::string lastLine = printed.substr(printed.rfind('\n') == std::string::npos ? 0 : printed.rfind('\n') + 1);
    std::printf("HOSTILE-UNIT | %s | exit %d \"%s\" | unit received %zu of %zu bytes, %s\n", row.pszMode, nStatus,
                lastLine.c_str(), rec.image.size(), image.size(), bExact ? "exactly the file" : "not the file");
    std::fflush(stdout);

    EXPECT_EQ(nStatus, row.nStatus) << "stdout:\n" << out << "\nstderr:\n" << err.str();
    // The result message is the last line; the log (--verbose) comes before it.
    const std::string message = ResultMessage(row.nResult) + "\n";
    ASSERT_GE(out.size(), message.size()) << out;
    EXPECT_EQ(out.substr(out.size() - message.size()), message) << out;
    if (row.pszLast[0] != '\0') {
        const std::string tail = std::string(row.pszLast) + "\n" + message;
        EXPECT_EQ(out.size() - out.rfind(tail), tail.size()) << out;
    }
    ASSERT_GE(rec.nTransfers, 1) << "the unit's connection did not end";
    EXPECT_EQ(bExact, row.bUnitHoldsFile) << "the unit received " << rec.image.size() << " bytes";
    if (nStatus == EXIT_OK) {
        EXPECT_TRUE(bExact) << "written reported, but the unit received " << rec.image.size() << " of "
                            << image.size() << " bytes or other bytes";
    }
    if (row.bHeldOpen) {
        // quivo had ended while the unit still held the connection open: the PC
        // did not wait for the unit after its closing answer.
        EXPECT_TRUE(rec.bHolding);
    }
}

INSTANTIATE_TEST_SUITE_P(Rows, HostileUnit, ::testing::ValuesIn(ROWS),
                         [](const ::testing::TestParamInfo<HOSTILE_ROW>& p) { return p.param.pszName; });

} // namespace
