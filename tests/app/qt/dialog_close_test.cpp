// Closing the window while a search or an upload runs: the operation stops
// promptly, the thread is awaited while its calls are still served, and
// nothing touches the window after it has gone (also under the address sanitizer).
#include <gtest/gtest.h>

#include <QListWidget>
#include <QProgressBar>
#include <QPushButton>
#include <QTest>

#include <chrono>

#include "discovery/search_job.h"
#include "support/gui_support.h"

namespace {

using Clock = std::chrono::steady_clock;

long long MsSince(Clock::time_point t)
{
    return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - t).count();
}

enum CLOSE_WAY : int {
    CLOSE_BOX,     // the caption's close box
    CLOSE_ESC,     // the Esc key
};

void CloseWindow(CDialogHarness& h, CLOSE_WAY eWay)
{
    if (eWay == CLOSE_BOX)
        h.Dlg().close();
    else
        h.Key(Qt::Key_Escape);
}

class DialogClose : public ::testing::TestWithParam<CLOSE_WAY> {};

TEST_P(DialogClose, WhileTheDiscoveryWaitsForReplies)
{
    CSimUnits units;
    // A unit that answers too late: the discovery would wait its whole first 3 s.
    ASSERT_TRUE(units.Start({"type=D ver=105 model=34 mode=3 delay=8000"}));
    auto pH = std::make_unique<CDialogHarness>(units.Tables(), units.Options());
    ASSERT_TRUE(pH->Open());
    pH->Search()->click();
    ASSERT_TRUE(WaitUntil([&] { return pH->States().back() == UI_SEARCHING; }, 10000));
    QTest::qWait(200);
    auto t = Clock::now();
    CloseWindow(*pH, GetParam());
    EXPECT_LT(MsSince(t), 2500) << "closing must not wait for the discovery's time-out";
    EXPECT_FALSE(pH->Dlg().isVisible());
    EXPECT_FALSE(pH->Dlg().WorkerRunning());
    EXPECT_TRUE(pH->Prompts().shown.empty());
    pH.reset();
    // Events still queued for the window must find nothing to touch.
    QTest::qWait(100);
}

TEST_P(DialogClose, WhileTheSearchJobAsksForSignals)
{
    CSimUnits units;
    ASSERT_TRUE(units.Start({"type=D ver=105 model=34 mode=3 bytedelay=400 faultcmds=rssi",
                             "type=D ver=105 model=35 mode=3 bytedelay=400 faultcmds=rssi"}));
    auto pH = std::make_unique<CDialogHarness>(units.Tables(), units.Options());
    ASSERT_TRUE(pH->Open());
    pH->Search()->click();
    // Once the discovery is over the job asks the first unit for its signal.
    ASSERT_TRUE(WaitUntil([&] { return !units.Sim().Commands(0).empty(); }, 10000));
    ASSERT_TRUE(pH->Dlg().WorkerRunning());
    EXPECT_EQ(pH->States().back(), UI_SEARCHING) << "searching until the last line is in";
    // While the job waits for an answer that takes about 5 s.
    QTest::qWait(300);
    auto t = Clock::now();
    CloseWindow(*pH, GetParam());
    EXPECT_LT(MsSince(t), 2500);
    EXPECT_FALSE(pH->Dlg().WorkerRunning());
    pH.reset();
    QTest::qWait(100);
}

TEST_P(DialogClose, WhileAnUploadRuns)
{
    CSimUnits units;
    ASSERT_TRUE(units.Start({"type=D ver=105 model=34 mode=3"}, [](int, SIM_UNIT& u) {
        u.update.nSlowMs = 100;   // some 20 s for the whole image
    }));
    CTempFile file("QUIVO_D_big.bin", 200 * 1024);
    auto pH = std::make_unique<CDialogHarness>(units.Tables(), units.Options());
    ASSERT_TRUE(pH->Open());
    ASSERT_TRUE(pH->SearchAndWait());
    ASSERT_EQ(pH->List()->count(), 1);
    pH->Prompts().AnswerFile(file.Path());
    pH->Prompts().AnswerConfirm(true);
    pH->ClickLine(0);
    QTest::mouseClick(pH->Write(), Qt::LeftButton);
    ASSERT_TRUE(WaitUntil([&] { return pH->Progress()->value() >= 2; }, 20000));
    ASSERT_TRUE(pH->Dlg().WorkerRunning());

    const size_t nShown = pH->Prompts().shown.size();
    auto t = Clock::now();
    CloseWindow(*pH, GetParam());
    EXPECT_LT(MsSince(t), 2500) << "closing must not wait for the transfer";
    EXPECT_FALSE(pH->Dlg().isVisible());
    EXPECT_FALSE(pH->Dlg().WorkerRunning());
    EXPECT_FALSE(pH->Dlg().TimerActive()) << "no result may be reported into a closed window";
    QTest::qWait(100);
    EXPECT_EQ(pH->Prompts().shown.size(), nShown);
    EXPECT_TRUE(pH->Reports().empty());
    EXPECT_TRUE(units.Sim().Images(0).empty());
    pH.reset();
    QTest::qWait(100);
}

INSTANTIATE_TEST_SUITE_P(Ways, DialogClose, ::testing::Values(CLOSE_BOX, CLOSE_ESC),
                         [](const ::testing::TestParamInfo<CLOSE_WAY>& p) {
                             return p.param == CLOSE_BOX ? std::string("CloseBox") : std::string("Esc");
                         });

TEST(DialogCloseDestroy, DestroyingTheWindowWhileItsSearchRunsStopsIt)
{
    CSimUnits units;
    ASSERT_TRUE(units.Start({"type=D ver=105 model=34 mode=3 bytedelay=400 faultcmds=rssi"}));
    auto pH = std::make_unique<CDialogHarness>(units.Tables(), units.Options());
    ASSERT_TRUE(pH->Open());
    pH->Search()->click();
    ASSERT_TRUE(WaitUntil([&] { return pH->States().back() == UI_SEARCHING; }, 10000));
    pH->Dlg().hide();   // not closed: the destructor alone has to stop the search
    auto t = Clock::now();
    pH.reset();
    EXPECT_LT(MsSince(t), 2500);
    QTest::qWait(100);
}

} // namespace
