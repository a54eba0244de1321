// 200 windows opened and closed at random moments of searches and uploads, on
// Qt's offscreen platform, in four shards that ctest runs side by side. Each
// close must stop the operation at once (no hang), leave no thread running and
// report nothing into the closed window; at the end no descriptor is left open,
// every write reported as done reached its unit exactly, and under the address
// sanitizer nothing touched a window after it was gone.
//
// The choices (what each window does, when and how it is closed) come from a
// seeded generator: the seed is printed, and QUIVO_WINDOW_STRESS_SEED=N replays it.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <QCoreApplication>
#include <QListWidget>
#include <QProgressBar>
#include <QPushButton>
#include <QTest>

#include <cstdio>
#include <cstring>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "support/gui_support.h"
#include "discovery/device_table.h"
#include "discovery/search_job.h"
#include "e2e_support.h"

namespace {

using e2e::Clock;
using e2e::CountOpenFds;
using e2e::SettledFdCount;

constexpr int SHARDS = 4;
constexpr int WINDOWS_PER_SHARD = 50;
constexpr int CLOSE_LIMIT_MS = 2500;         // a close never waits for an operation's own time-outs
constexpr int SEARCH_SPAN_MS = 1700;         // a search here lasts about 1.5 s (1 s of it the discovery's silence)
constexpr int WRITE_SPAN_MS = 800;           // an upload here lasts up to about 0.7 s
constexpr const char* PASSWORD = "unit-pass";

// Units that answer fast, with some slow ones so that closes land mid-operation:
// replies spread over 200 ms, a signal answer that trickles in, transfers whose
// acknowledgements come late, and both challenge schemes.
const std::vector<std::string> UNIT_LINES = {
    "type=D ver=105 model=34 mode=3",
    "type=D ver=105 model=35 mode=3 delay=100",
    "type=D ver=105 model=36 mode=3 delay=200 bytedelay=30 faultcmds=rssi",
    "type=D ver=105 model=37 mode=3 auth=sha256 authpass=unit-pass",
    "type=D ver=105 model=38 mode=3 auth=md5 authpass=unit-pass delay=50",
    "type=S ver=210 model=1 mode=1 delay=150",
};
const int ACK_DELAY_MS[] = {5, 15, 5, 5, 10, 10};

enum SCENARIO : int {
    SCENARIO_SEARCH,             // close during a search
    SCENARIO_WRITE,              // close during an upload to a unit of the last search
    SCENARIO_SEARCH_THEN_WRITE,  // search to the end in this window, then close during the upload
};

enum CLOSE_WAY : int {
    CLOSE_BOX,        // the caption's close box
    CLOSE_ESC,        // the Esc key
    CLOSE_DESTROY,    // the window object goes without being closed first
};

const char* const SCENARIO_NAMES[] = {"search", "write", "search+write"};
const char* const CLOSE_NAMES[] = {"close box", "Esc", "destroyed"};

uint32_t BaseSeed()
{
    if (const char* psz = std::getenv("QUIVO_WINDOW_STRESS_SEED"))
        return static_cast<uint32_t>(std::strtoul(psz, nullptr, 10));
    return std::random_device{}();
}

// Delivers what is still queued, including deferred deletions.
void Flush()
{
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    QCoreApplication::processEvents();
}

class WindowStress : public ::testing::TestWithParam<int> {};

TEST_P(WindowStress, WindowsClosedAtRandomMomentsOfSearchesAndUploads)
{
    const int nShard = GetParam();
    const uint32_t seed = BaseSeed() + static_cast<uint32_t>(nShard);
    std::printf("window stress shard %d: seed %u (replay: QUIVO_WINDOW_STRESS_SEED=%u --gtest_filter='*Shard%d')\n",
                nShard, seed, seed - static_cast<uint32_t>(nShard), nShard);
    std::fflush(stdout);
    SCOPED_TRACE("seed " + std::to_string(seed));
    std::mt19937 rng(seed);
    auto uniform = [&rng](int nMin, int nMax) { return std::uniform_int_distribution<int>(nMin, nMax)(rng); };

    setenv("QUIVO_AUTH_PASSWORD", PASSWORD, 1);
    CSimUnits units;
    ASSERT_TRUE(units.Start(UNIT_LINES, [](int nIndex, SIM_UNIT& u) {
        u.update.nSlowMs = ACK_DELAY_MS[nIndex];
    }));
    CTempFile fileD("QUIVO_D_stress.bin", 40 * 1024);
    CTempFile fileS("QZ_stress.bin", 20 * 1024);
    DIALOG_OPTIONS options = units.Options();
    options.uploadOptions.nConnectionReadTimeoutMs = 5000;

    // The first window searches to the end. Its table and lines stand for the
    // last search of the write windows: g_Devices is the process's one table,
    // and the list shows it line for line.
    QStringList lines;
    DEVICE_INFO saved[MAX_DEVICES];
    {
        auto pH = std::make_unique<CDialogHarness>(units.Tables(), options);
        ASSERT_TRUE(pH->Open());
        ASSERT_TRUE(pH->SearchAndWait());
        lines = pH->Lines();
        ASSERT_EQ(lines.size(), static_cast<qsizetype>(UNIT_LINES.size()));
        std::memcpy(saved, g_Devices, sizeof(saved));
    }
    Flush();
    const int nFdsBefore = CountOpenFds();

    int nOkReports = 0;
    int nClosedMidOperation = 0;
    int anScenarios[3] = {};
    long long nWorstCloseMs = 0;
    for (int w = 0; w < WINDOWS_PER_SHARD; ++w) {
        const int nDraw = uniform(0, 99);
        const SCENARIO eScenario = nDraw < 40 ? SCENARIO_SEARCH : nDraw < 95 ? SCENARIO_WRITE : SCENARIO_SEARCH_THEN_WRITE;
        const CLOSE_WAY eWay = static_cast<CLOSE_WAY>(uniform(0, 2));
        const int nUnit = uniform(0, static_cast<int>(UNIT_LINES.size()) - 1);
        const int nCloseAfterMs = uniform(0, eScenario == SCENARIO_SEARCH ? SEARCH_SPAN_MS : WRITE_SPAN_MS);
        ++anScenarios[eScenario];
        SCOPED_TRACE("window " + std::to_string(w) + ": " + SCENARIO_NAMES[eScenario] + ", " + CLOSE_NAMES[eWay] +
                     " after " + std::to_string(nCloseAfterMs) + " ms");

        if (eScenario == SCENARIO_WRITE)
            std::memcpy(g_Devices, saved, sizeof(saved));
        auto pH = std::make_unique<CDialogHarness>(units.Tables(), options);
        ASSERT_TRUE(pH->Open());

        if (eScenario == SCENARIO_SEARCH) {
            QTest::mouseClick(pH->Search(), Qt::LeftButton);
        } else {
            if (eScenario == SCENARIO_WRITE) {
                for (const QString& line : lines)
                    pH->List()->addItem(line);
            } else {
                ASSERT_TRUE(pH->SearchAndWait());
                ASSERT_EQ(pH->List()->count(), static_cast<int>(UNIT_LINES.size()));
            }
            const bool bTypeS = pH->List()->item(nUnit)->text().contains(QStringLiteral("QZ-M01"));
            pH->Prompts().AnswerFile(bTypeS ? fileS.Path() : fileD.Path());
            pH->Prompts().AnswerConfirm(true);
            pH->ClickLine(nUnit);
            QTest::mouseClick(pH->Write(), Qt::LeftButton);
            // The write must have started: a refusal here would test nothing.
            ASSERT_EQ(pH->Prompts().Count(PROMPT_MESSAGE), 0) << pH->Prompts().Texts(PROMPT_MESSAGE).join('|').toStdString();
        }

        QTest::qWait(nCloseAfterMs);
        if (pH->Dlg().WorkerRunning())
            ++nClosedMidOperation;
        const size_t nShown = pH->Prompts().shown.size();
        const std::vector<int> reports = pH->Reports();

        const auto t0 = Clock::now();
        if (eWay == CLOSE_BOX) {
            pH->Dlg().close();
        } else if (eWay == CLOSE_ESC) {
            pH->Key(Qt::Key_Escape);
        } else {
            pH->Dlg().hide();
            pH.reset();
        }
        const long long nCloseMs =
            std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - t0).count();
        nWorstCloseMs = std::max(nWorstCloseMs, nCloseMs);
        EXPECT_LT(nCloseMs, CLOSE_LIMIT_MS) << "closing waited for the operation";

        if (pH) {
            EXPECT_FALSE(pH->Dlg().isVisible());
            EXPECT_FALSE(pH->Dlg().WorkerRunning());
            EXPECT_FALSE(pH->Dlg().TimerActive()) << "a result could still be reported into the closed window";
            Flush();
            EXPECT_EQ(pH->Prompts().shown.size(), nShown) << "something was shown after the window closed";
            EXPECT_EQ(pH->Reports(), reports);
            pH.reset();
        }
        Flush();

        for (int nResult : reports) {
            // Healthy units: a write that ends before the close ends well.
            EXPECT_EQ(nResult, RESULT_OK);
            if (nResult == RESULT_OK)
                ++nOkReports;
        }
        if (::testing::Test::HasFatalFailure())
            return;
    }

    const int nFdsAfter = SettledFdCount(nFdsBefore);
    units.Sim().Stop();
    int nImages = 0;
    for (int i = 0; i < static_cast<int>(UNIT_LINES.size()); ++i) {
        const std::vector<uint8_t> expected = i == 5 ? fileS.Bytes() : fileD.Bytes();
        for (const std::vector<uint8_t>& got : units.Sim().Images(i)) {
            EXPECT_TRUE(got == expected) << "unit " << i << " holds an image that differs from the file";
            ++nImages;
        }
    }
    std::printf("window stress shard %d: %d searches, %d writes, %d searches with a write; %d closed mid-operation; "
                "%d writes reported done, %d images received; slowest close %lld ms; leaked %d\n",
                nShard, anScenarios[SCENARIO_SEARCH], anScenarios[SCENARIO_WRITE],
                anScenarios[SCENARIO_SEARCH_THEN_WRITE], nClosedMidOperation, nOkReports, nImages, nWorstCloseMs,
                nFdsAfter - nFdsBefore);
    // Every write reported as done reached its unit; a close after the last
    // block may leave an image the window never reported.
    EXPECT_GE(nImages, nOkReports);
    EXPECT_EQ(nFdsAfter, nFdsBefore) << "descriptors left open";
    // Most closes must land while an operation runs, or the test proves little.
    EXPECT_GE(nClosedMidOperation, WINDOWS_PER_SHARD / 2);
}

INSTANTIATE_TEST_SUITE_P(Shards, WindowStress, ::testing::Range(0, SHARDS),
                         [](const ::testing::TestParamInfo<int>& p) { return "Shard" + std::to_string(p.param); });

} // namespace
