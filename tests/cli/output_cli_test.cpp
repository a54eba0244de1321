// quivo with standard streams that fail: an output whose reader has gone or
// that was closed at the start is reported once on standard error, a write
// goes on to its end and keeps its status, a listing ends with the output
// error's status; a closed descriptor is never taken by a file or socket.
#include <nlohmann/json.hpp>

#include "fleet_fixture.h"
#include "support/child_process.h"

namespace {

using JSON = nlohmann::json;

constexpr int GUARD_MS = 60000;
constexpr const char* OUTPUT_FAILED = "quivo: standard output cannot be written: ";
constexpr const char* REASON_GONE = "Broken pipe";
constexpr const char* REASON_CLOSED = "it was closed when quivo started";
constexpr int EXIT_OUTPUT = 74;

enum OUTPUT_COMMAND : int { OUTPUT_WRITE, OUTPUT_WRITE_JSON, OUTPUT_HISTORY, OUTPUT_HISTORY_JSON, OUTPUT_SEARCH };

struct OUTPUT_ROW {
    const char* pszName;
    OUTPUT_COMMAND eCommand;
    CHILD_STDOUT eStdout;
    int nStatus;
    const char* pszReason;
};

void PrintTo(const OUTPUT_ROW& row, std::ostream* os)
{
    *os << row.pszName;
}

class OutputTest : public FleetCliTest, public ::testing::WithParamInterface<OUTPUT_ROW> {
protected:
    std::string Command(OUTPUT_COMMAND eCommand) const
    {
        const std::string history = "env XDG_STATE_HOME='" + StateDir() + "' " + QUIVO_CLI_PATH + " history";
        switch (eCommand) {
        case OUTPUT_WRITE: return WriteCommand(UnitArgs(0, 1) + " --yes");
        case OUTPUT_WRITE_JSON: return WriteCommand(UnitArgs(0, 1) + " --yes --json");
        case OUTPUT_HISTORY: return history;
        case OUTPUT_HISTORY_JSON: return history + " --json";
        default:
            return std::string(QUIVO_CLI_PATH) + " search --local " + m_strLocal + " --discovery-port " +
                   std::to_string(m_endpoints.wDiscoveryPort) + " --command-port " +
                   std::to_string(m_endpoints.wCommandPort);
        }
    }
};

TEST_P(OutputTest, TheFailedOutputIsToldOnceAndAWriteGoesOnToItsEnd)
{
    const OUTPUT_ROW& row = GetParam();
    AddUnits(1);
    StartSim();
    WriteImage(3000);
    const bool bWrite = row.eCommand == OUTPUT_WRITE || row.eCommand == OUTPUT_WRITE_JSON;
    if (!bWrite) {
        // A history with a record to list, written the way every write leaves one.
        ASSERT_EQ(Write(UnitArgs(0, 1) + " --yes").nStatus, 0);
        ASSERT_TRUE(DeliveredOnce(0));
    }

    CChildProcess quivo(Command(row.eCommand), CHILD_STDIN_NULL, row.eStdout);
    ASSERT_TRUE(quivo.Started());
    EXPECT_EQ(quivo.Wait(GUARD_MS), row.nStatus) << quivo.Err();
    const QUIVO_RUN run{0, quivo.Out(), quivo.Err()};
    EXPECT_EQ(run.Count(OUTPUT_FAILED, true), 1u) << run.err;
    EXPECT_NE(run.err.find(OUTPUT_FAILED + std::string(row.pszReason) + "\n"), std::string::npos) << run.err;

    // The history holds the records and nothing that was meant for the output.
    const std::vector<std::string> lines = HistoryLines();
    ASSERT_EQ(lines.size(), 1u) << ::testing::PrintToString(lines);
    const JSON record = JSON::parse(lines[0], nullptr, false);
    ASSERT_TRUE(record.is_object()) << lines[0];
    EXPECT_EQ(record["result"], 0);
    if (bWrite) {
        EXPECT_TRUE(DeliveredOnce(0));
    }
}

INSTANTIATE_TEST_SUITE_P(
    Rows, OutputTest,
    ::testing::Values(OUTPUT_ROW{"WriteToAReaderThatHasGone", OUTPUT_WRITE, CHILD_STDOUT_NO_READER, 0, REASON_GONE},
                      OUTPUT_ROW{"WriteJsonToAReaderThatHasGone", OUTPUT_WRITE_JSON, CHILD_STDOUT_NO_READER, 0,
                                 REASON_GONE},
                      OUTPUT_ROW{"WriteWithTheOutputClosed", OUTPUT_WRITE, CHILD_STDOUT_CLOSED, 0, REASON_CLOSED},
                      OUTPUT_ROW{"HistoryToAReaderThatHasGone", OUTPUT_HISTORY, CHILD_STDOUT_NO_READER,
                                 EXIT_OUTPUT, REASON_GONE},
                      OUTPUT_ROW{"HistoryJsonWithTheOutputClosed", OUTPUT_HISTORY_JSON, CHILD_STDOUT_CLOSED,
                                 EXIT_OUTPUT, REASON_CLOSED},
                      OUTPUT_ROW{"SearchToAReaderThatHasGone", OUTPUT_SEARCH, CHILD_STDOUT_NO_READER, EXIT_OUTPUT,
                                 REASON_GONE}),
    [](const ::testing::TestParamInfo<OUTPUT_ROW>& p) { return std::string(p.param.pszName); });

// A closed standard input is no input: the question reads no answer, and
// nothing the program opens is read in its place.
TEST_F(FleetCliTest, TheQuestionWithTheInputClosedIsNotConfirmed)
{
    AddUnits(1);
    StartSim();
    WriteImage(3000);
    CChildProcess quivo(WriteCommand(UnitArgs(0, 1)), CHILD_STDIN_CLOSED);
    ASSERT_TRUE(quivo.Started());
    EXPECT_EQ(quivo.Wait(GUARD_MS), 6) << quivo.Err();
    EXPECT_NE(quivo.Err().find("[y/N]"), std::string::npos) << quivo.Err();
    m_sim.Stop();
    EXPECT_TRUE(m_sim.UpdateRecord(m_ids[0]).datagrams.empty()) << "an invitation went out";
    EXPECT_TRUE(HistoryLines().empty());
}

} // namespace
