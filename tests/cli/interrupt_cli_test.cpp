// quivo write stopped by a signal: the uploads under way end at once and are
// recorded as interrupted, the units left are named, and the run ends with
// the signal's status; before any upload it ends at once and records nothing;
// units already written keep their success when their verification is cut short.
#include <signal.h>

#include <nlohmann/json.hpp>

#include <condition_variable>
#include <mutex>

#include "fleet_fixture.h"
#include "support/child_process.h"

namespace {

using JSON = nlohmann::json;

constexpr int GUARD_MS = 60000;            // hang guard; a sound run ends long before
constexpr size_t IMAGE_SIZE = 100000;
// Each acknowledgement comes this late: the image takes seconds, and the
// signal surely comes while it goes out.
constexpr int SLOW_UNIT_MS = 50;
constexpr const char* TENTH_OUT = " 10%";  // the progress line once a tenth has gone out

struct SIGNAL_ROW {
    const char* pszName;
    int nSignal;
    int nStatus;
    bool bJson;
};

void PrintTo(const SIGNAL_ROW& row, std::ostream* os)
{
    *os << row.pszName;
}

class InterruptTest : public FleetCliTest, public ::testing::WithParamInterface<SIGNAL_ROW> {};

// Two units one after the other: the signal comes while the first is written.
TEST_P(InterruptTest, TheUploadUnderWayIsRecordedAsInterruptedAndTheRunEndsWithTheSignalsStatus)
{
    const SIGNAL_ROW& row = GetParam();
    AddUnits(2, [](int, SIM_UNIT& unit) { unit.update.nSlowMs = SLOW_UNIT_MS; });
    StartSim();
    WriteImage(IMAGE_SIZE);

    CChildProcess quivo(WriteCommand(UnitArgs(0, 2) + " --parallel 1 --yes" + (row.bJson ? " --json" : "")));
    ASSERT_TRUE(quivo.Started());
    ASSERT_TRUE(quivo.WaitForErr(Unit(0) + " [", GUARD_MS) && quivo.WaitForErr(TENTH_OUT, GUARD_MS)) << quivo.Err();
    quivo.Signal(row.nSignal);
    const int nStatus = quivo.Wait(GUARD_MS);

    EXPECT_EQ(nStatus, row.nStatus) << "stdout:\n" << quivo.Out() << "\nstderr:\n" << quivo.Err();
    const std::string& err = quivo.Err();
    EXPECT_NE(err.find("stopped (" + std::string(row.pszName) + ") during the write"), std::string::npos) << err;
    EXPECT_NE(err.find("interrupted, to be written again: " + Unit(0) + "\n"), std::string::npos) << err;
    EXPECT_NE(err.find("not started, to be written: " + Unit(1) + "\n"), std::string::npos) << err;
    if (row.bJson) {
        const JSON doc = JSON::parse(quivo.Out(), nullptr, false);
        ASSERT_TRUE(doc.is_object()) << quivo.Out();
        EXPECT_EQ(doc["exit_status"], row.nStatus);
        EXPECT_EQ(doc["units"][0]["status"], "interrupted");
        EXPECT_EQ(doc["units"][0]["result"], 10004);
        EXPECT_EQ(doc["units"][1]["status"], "not-started");
        EXPECT_TRUE(doc["units"][1]["result"].is_null());
    } else {
        QUIVO_RUN run;
        run.out = quivo.Out();
        EXPECT_NE(run.Line(Unit(0)).find(" interrupted "), std::string::npos) << run.out;
        EXPECT_NE(run.Line(Unit(1)).find(" not-started "), std::string::npos) << run.out;
    }

    // One record, for the attempt that was cut off; none for the unit never begun.
    const std::vector<std::string> lines = HistoryLines();
    ASSERT_EQ(lines.size(), 1u) << ::testing::PrintToString(lines);
    const JSON record = JSON::parse(lines[0], nullptr, false);
    EXPECT_EQ(record["unit"], Unit(0));
    EXPECT_EQ(record["result"], 10004);
    EXPECT_EQ(record["interrupted"], true);
    m_sim.Stop();
    EXPECT_TRUE(m_sim.Images(m_ids[0]).empty()) << "the image was cut off";
    EXPECT_TRUE(m_sim.UpdateRecord(m_ids[1]).datagrams.empty()) << "the second unit was invited";
}

INSTANTIATE_TEST_SUITE_P(Signals, InterruptTest,
                         ::testing::Values(SIGNAL_ROW{"SIGINT", SIGINT, 130, false},
                                           SIGNAL_ROW{"SIGTERM", SIGTERM, 143, true},
                                           SIGNAL_ROW{"SIGHUP", SIGHUP, 129, false}),
                         [](const ::testing::TestParamInfo<SIGNAL_ROW>& p) { return std::string(p.param.pszName); });

// Before any upload has begun nothing was sent: the run ends at once with the
// signal's status and leaves no record.
class InterruptBeforeTheUploadsTest : public FleetCliTest {
protected:
    // Set by the simulator's thread when the first discovery request arrives.
    std::mutex m_mutex;
    std::condition_variable m_cv;
    bool m_bSearched = false;

    SIM_CONFIG NoticingConfig()
    {
        SIM_CONFIG config;
        config.onEvent = [this](const std::string& text) {
            if (text.find("discovery request") == std::string::npos)
                return;
            std::lock_guard<std::mutex> lock(m_mutex);
            m_bSearched = true;
            m_cv.notify_all();
        };
        return config;
    }
    bool WaitForSearch()
    {
        std::unique_lock<std::mutex> lock(m_mutex);
        return m_cv.wait_for(lock, std::chrono::milliseconds(GUARD_MS), [this] { return m_bSearched; });
    }

    void ExpectNothingSent(CChildProcess* pQuivo, int nStatus)
    {
        EXPECT_EQ(pQuivo->Wait(GUARD_MS), nStatus) << pQuivo->Err();
        EXPECT_NE(pQuivo->Err().find("before any upload began; nothing was sent"), std::string::npos)
            << pQuivo->Err();
        EXPECT_TRUE(HistoryLines().empty());
        m_sim.Stop();
        EXPECT_TRUE(m_sim.UpdateRecord(m_ids[0]).datagrams.empty()) << "an invitation went out";
    }
};

TEST_F(InterruptBeforeTheUploadsTest, DuringTheSearch)
{
    // The unit answers late, so that the search is still under way when the signal comes.
    AddUnits(1, [](int, SIM_UNIT& unit) { unit.nReplyDelayMs = 500; });
    StartSim(NoticingConfig());
    WriteImage(3000);
    CChildProcess quivo(WriteCommand(UnitArgs(0, 1) + " --yes"));
    ASSERT_TRUE(quivo.Started());
    ASSERT_TRUE(WaitForSearch());
    quivo.Signal(SIGTERM);
    ExpectNothingSent(&quivo, 143);
}

TEST_F(InterruptBeforeTheUploadsTest, AtTheQuestion)
{
    AddUnits(1);
    StartSim();
    WriteImage(3000);
    CChildProcess quivo(WriteCommand(UnitArgs(0, 1)), CHILD_STDIN_HELD);
    ASSERT_TRUE(quivo.Started());
    ASSERT_TRUE(quivo.WaitForErr("[y/N]", GUARD_MS)) << quivo.Err();
    quivo.Signal(SIGINT);
    ExpectNothingSent(&quivo, 130);
}

// A unit written before the signal keeps its success, recorded without a
// version after: its verification was cut short, not its write.
TEST_F(FleetCliTest, AVerificationCutShortKeepsTheWrittenUnitsSuccess)
{
    AddUnits(1, [](int, SIM_UNIT& unit) {
        unit.nVersionAfterUpdate = 220;
        unit.nRestartMs = -1;   // it never answers again: only the signal ends the wait
    });
    StartSim();
    WriteImage(3000);
    CChildProcess quivo(WriteCommand(UnitArgs(0, 1) + " --yes --verify --verify-timeout 600"));
    ASSERT_TRUE(quivo.Started());
    ASSERT_TRUE(quivo.WaitForErr("waiting up to 600 s", GUARD_MS)) << quivo.Err();
    quivo.Signal(SIGTERM);
    EXPECT_EQ(quivo.Wait(GUARD_MS), 143) << quivo.Err();
    EXPECT_NE(quivo.Err().find("stopped (SIGTERM) after every upload had ended"), std::string::npos) << quivo.Err();
    QUIVO_RUN run;
    run.out = quivo.Out();
    EXPECT_NE(run.Line(Unit(0)).find(" ok "), std::string::npos) << run.out;
    EXPECT_NE(run.Line(Unit(0)).find("stopped before the unit answered again"), std::string::npos) << run.out;

    const std::vector<std::string> lines = HistoryLines();
    ASSERT_EQ(lines.size(), 1u) << ::testing::PrintToString(lines);
    const JSON record = JSON::parse(lines[0], nullptr, false);
    EXPECT_EQ(record["result"], 0);
    EXPECT_FALSE(record.contains("interrupted")) << lines[0];
    EXPECT_FALSE(record.contains("version_after")) << "no verification ended: " << lines[0];
    EXPECT_TRUE(DeliveredOnce(0));
}

} // namespace
