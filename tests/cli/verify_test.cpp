// quivo write --verify: after the write, the units are searched until each
// answers again; the version it then runs is reported, and a unit that stays
// away is a failure of its own.
#include <thread>

#include "fleet_fixture.h"

namespace {

enum : int {
    RESTARTS_WITH_NEW = 0,     // silent for a while, then answers with 2.20
    NEVER_BACK = 1,            // silent for good after the image
    SAME_VERSION = 2,          // back at once with the version it had
};

TEST_F(FleetCliTest, VerifyReportsTheNewVersionAndTheUnitThatStaysAway)
{
    AddUnits(3, [](int k, SIM_UNIT& unit) {
        if (k == RESTARTS_WITH_NEW) {
            unit.nVersionAfterUpdate = 220;
            unit.nRestartMs = 2500;
        } else if (k == NEVER_BACK) {
            unit.nVersionAfterUpdate = 220;
            unit.nRestartMs = -1;
        }
    });
    StartSim();
    WriteImage(5000);

    const QUIVO_RUN run = Write(UnitArgs(0, 3) + " --parallel 3 --yes --verify --verify-timeout 6");
    EXPECT_EQ(run.nStatus, 7) << ::testing::PrintToString(run);
    EXPECT_NE(run.out.find("NEW"), std::string::npos) << run.out;
    for (int k = 0; k < 3; ++k)
        EXPECT_TRUE(DeliveredOnce(k));

    const std::string back = run.Line(Unit(RESTARTS_WITH_NEW));
    EXPECT_NE(back.find(" 2.10  2.20 "), std::string::npos) << "old and new version: " << back;
    EXPECT_NE(back.find(" ok "), std::string::npos) << back;
    EXPECT_NE(back.find("answers again with version 2.20"), std::string::npos) << back;

    const std::string away = run.Line(Unit(NEVER_BACK));
    EXPECT_NE(away.find(" not-back "), std::string::npos) << away;
    EXPECT_NE(away.find("0 正常終了; did not answer a search within 6 s after the write"), std::string::npos) << away;

    const std::string same = run.Line(Unit(SAME_VERSION));
    EXPECT_NE(same.find(" 2.10  2.10 "), std::string::npos) << same;
    EXPECT_NE(same.find("answers again, version unchanged"), std::string::npos) << same;

    // Bounded: the time-out, plus at most one search that was under way.
    EXPECT_LT(run.dSeconds, 6 + 10) << run.dSeconds;
}

// The verification time-out bounds the whole wait: a search that a slow unit
// elsewhere on the segment holds past it is stopped, not waited out.
TEST_F(FleetCliTest, VerifyTimeoutStopsASearchThatIsStillRunning)
{
    AddUnits(1, [](int, SIM_UNIT& unit) {
        unit.nVersionAfterUpdate = 220;
        unit.nRestartMs = -1;
    });
    // Another unit of the segment, queried over its command port by every search.
    SIM_UNIT other = MakeUnit(FIRST_HOST + 1, 'T');
    const int nOther = m_sim.AddUnit(other);
    StartSim();
    WriteImage(3000);

    QUIVO_RUN run;
    std::chrono::steady_clock::time_point tEnd;
    std::thread writer([&] {
        run = Write(UnitArgs(0, 1) + " --yes --verify --verify-timeout 3");
        tEnd = std::chrono::steady_clock::now();
    });
    // Once the image is in, the other unit starts to trickle its version answer:
    // each search after the write would take the answer's whole deadline.
    const bool bWritten = m_sim.WaitForImages(m_ids[0], 1, 60000);
    const auto tWritten = std::chrono::steady_clock::now();
    EXPECT_EQ(m_sim.UpdateUnit(nOther,
                               [](SIM_UNIT& u) {
                                   u.uFaultCommands = SIM_CMD_VER;
                                   u.nByteDelayMs = 900;
                               }),
              0);
    writer.join();
    ASSERT_TRUE(bWritten) << ::testing::PrintToString(run);
    EXPECT_EQ(run.nStatus, 7) << ::testing::PrintToString(run);
    EXPECT_NE(run.Line(Unit(0)).find(" not-back "), std::string::npos) << run.out;
    const double dAfterWrite = std::chrono::duration<double>(tEnd - tWritten).count();
    EXPECT_LT(dAfterWrite, 3 + 5) << "the verification went on past its time-out";
}

TEST_F(FleetCliTest, VerifyOnOneUnitPrintsItsSummaryLine)
{
    AddUnits(1, [](int, SIM_UNIT& unit) {
        unit.nVersionAfterUpdate = 230;
        unit.nRestartMs = 500;
    });
    StartSim();
    WriteImage(2000);

    const QUIVO_RUN run = Write(UnitArgs(0, 1) + " --yes --verify --verify-timeout 20");
    EXPECT_EQ(run.nStatus, 0) << ::testing::PrintToString(run);
    EXPECT_NE(run.Line(Unit(0)).find("answers again with version 2.30"), std::string::npos) << run.out;
    EXPECT_NE(run.err.find(Unit(0) + ": 0 正常終了; waiting up to 20 s for the unit to answer again"),
              std::string::npos)
        << run.err;
}

TEST_F(FleetCliTest, AFailedWriteIsNotVerified)
{
    AddUnits(1, [](int, SIM_UNIT& unit) { unit.update.eFault = SIM_UPDATE_BAD_ANSWER; });
    StartSim();
    WriteImage(2000);
    const QUIVO_RUN run = Write(UnitArgs(0, 1) + " --yes --verify --verify-timeout 30");
    EXPECT_EQ(run.nStatus, 1) << ::testing::PrintToString(run);
    EXPECT_NE(run.Line(Unit(0)).find(" failed "), std::string::npos) << run.out;
    EXPECT_EQ(run.err.find("waiting up to"), std::string::npos) << run.err;
    EXPECT_LT(run.dSeconds, 20) << "no wait for a unit that was not written";
}

} // namespace
