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

// A slow unit elsewhere on the segment (its version answer trickles) holds each
// search of the verification until the search's own deadline. The search under
// way when the verification's time is up still counts: a written unit that
// answered it is back, with its new version; one that never answers is
// not-back once that search has ended, never later.
struct BYSTANDER_CASE {
    int nRestartMs;
    int nStatus;
    const char* pszStatus;
    const char* pszDetail;
};

class VerifyBesideASlowUnitTest : public FleetCliTest {
protected:
    static constexpr double VERIFY_S = 2;
    static constexpr double SEARCH_S = 4;

    void Run(const BYSTANDER_CASE& c)
    {
        AddUnits(1, [&c](int, SIM_UNIT& unit) {
            unit.nVersionAfterUpdate = 220;
            unit.nRestartMs = c.nRestartMs;
        });
        const int nBystander = m_sim.AddUnit(MakeUnit(SEGMENT_FIRST_UNIT_HOST + 1, 'T'));   // asked over its command port
        StartSim();
        WriteImage(3000);

        QUIVO_RUN run;
        std::chrono::steady_clock::time_point tEnd;
        std::thread writer([&] {
            run = Write(UnitArgs(0, 1) + " --yes --verify --verify-timeout 2 --search-timeout 4");
            tEnd = std::chrono::steady_clock::now();
        });
        // Once the image is in, the bystander trickles its version answer: each
        // search after the write lasts until its deadline.
        const bool bWritten = m_sim.WaitForImages(m_ids[0], 1, 60000);
        const auto tWritten = std::chrono::steady_clock::now();
        EXPECT_EQ(m_sim.UpdateUnit(nBystander,
                                   [](SIM_UNIT& u) {
                                       u.uFaultCommands = SIM_CMD_VER;
                                       u.nByteDelayMs = 900;
                                   }),
                  0);
        writer.join();
        ASSERT_TRUE(bWritten) << ::testing::PrintToString(run);
        EXPECT_EQ(run.nStatus, c.nStatus) << ::testing::PrintToString(run);
        const std::string line = run.Line(Unit(0));
        EXPECT_NE(line.find(c.pszStatus), std::string::npos) << run.out;
        EXPECT_NE(line.find(c.pszDetail), std::string::npos) << run.out;
        // The settling second, then one search to its deadline; nothing after it.
        const double dAfterWrite = std::chrono::duration<double>(tEnd - tWritten).count();
        EXPECT_GE(dAfterWrite, SEARCH_S) << "the search was cut at the verification's time-out";
        EXPECT_LT(dAfterWrite, 1 + SEARCH_S + VERIFY_S) << "the verification went on past its search";
    }
};

TEST_F(VerifyBesideASlowUnitTest, AUnitThatAnswersEverySearchIsBackWithItsNewVersion)
{
    Run({0, 0, " ok ", "answers again with version 2.20"});
}

TEST_F(VerifyBesideASlowUnitTest, AUnitThatNeverAnswersIsNotBackOnceTheSearchHasEnded)
{
    Run({-1, 7, " not-back ", "did not answer a search within 2 s after the write"});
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
