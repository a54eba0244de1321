// Searches through the real dialog, against simulated units on loopback.
#include <gtest/gtest.h>

#include <QApplication>
#include <QComboBox>
#include <QLabel>
#include <QListWidget>
#include <QProgressBar>
#include <QPushButton>
#include <QTest>

#include <map>
#include <set>

#include "discovery/device_table.h"
#include "discovery/search_job.h"
#include "support/gui_support.h"

namespace {

struct CONTROLS_SEEN {
    bool bAdapter, bSearch, bList, bWrite, bProgress, bStatus;
    QString status;
};

CONTROLS_SEEN Seen(CDialogHarness& h)
{
    return {h.Adapter()->isEnabled(), h.Search()->isEnabled(), h.List()->isEnabled(), h.Write()->isEnabled(),
            h.Progress()->isVisible(), h.Status()->isVisible(), h.Status()->text()};
}

TEST(DialogSearch, FillsTheListInTableOrderAndSwitchesTheStates)
{
    CSimUnits units;
    ASSERT_TRUE(units.Start({"type=L ver=125 rssi=-48", "type=D ver=105 model=34 mode=3 rssi=-61",
                             "type=S ver=210 model=1 mode=1", "type=S ver=205 model=2 mode=0 pw=1",
                             "type=D ver=105 model=40 mode=1"}));
    CDialogHarness h(units.Tables(), units.Options());
    ASSERT_TRUE(h.Open());
    const QString version = h.Status()->text();
    h.List()->addItem(QStringLiteral("a line of an earlier search"));

    std::vector<CONTROLS_SEEN> seen;
    QObject::connect(&h.Dlg(), &CQUIVOWiFiFirmwareWriterDlg::uiStateChanged, [&] { seen.push_back(Seen(h)); });
    ASSERT_TRUE(h.SearchAndWait());

    // Searching: everything disabled, "検索中..." shown; then idle with Write enabled, nothing selected.
    ASSERT_EQ(seen.size(), 2u);
    EXPECT_FALSE(seen[0].bAdapter || seen[0].bSearch || seen[0].bList || seen[0].bWrite);
    EXPECT_FALSE(seen[0].bProgress);
    EXPECT_TRUE(seen[0].bStatus);
    EXPECT_EQ(seen[0].status, QStringLiteral("検索中..."));
    EXPECT_TRUE(seen[1].bAdapter && seen[1].bSearch && seen[1].bList && seen[1].bWrite);
    EXPECT_EQ(seen[1].status, version);
    EXPECT_EQ(h.States(), (std::vector<int>{UI_IDLE, UI_SEARCHING, UI_IDLE}));
    EXPECT_EQ(h.Dlg().SelectedLine(), -1);
    EXPECT_TRUE(h.Write()->isEnabled());
    EXPECT_TRUE(h.Prompts().shown.empty()) << "a search shows no message";

    // Line i shows entry i, one line per unit.
    const QStringList lines = h.Lines();
    ASSERT_EQ(lines.size(), 5);
    std::set<std::string> addrs;
    for (int i = 0; i < lines.size(); ++i) {
        EXPECT_TRUE(lines[i].startsWith(QString::fromUtf8(g_Devices[i].szAddr) + QStringLiteral(" / "))) << i;
        addrs.insert(g_Devices[i].szAddr);
    }
    EXPECT_EQ(addrs.size(), 5u);
    const std::map<int, QString> expected = {
        {0, QStringLiteral(" / 00-11-22-33-44-20 / WiFi / ver. 1.25 (-48 dBm)")},
        {1, QStringLiteral(" / 00-11-22-33-44-21 / VR-D34 / ver. 1.05 (-61 dBm)")},
        {2, QStringLiteral(" / 00-11-22-33-44-22 / QZ-M01 / ver. 2.10 / UPDATE")},
        {3, QStringLiteral(" / 00-11-22-33-44-23 / QZ-M02 / ver. 2.05 / PASSWORD")},
        // A D unit whose model has no name stays listed, with its id.
        {4, QStringLiteral(" / 00-11-22-33-44-24 / (model id:40) / ver. 1.05 (-61 dBm)")},
    };
    for (const auto& [nUnit, tail] : expected) {
        int nLine = LineOf(h, units.UnitAddr(nUnit));
        ASSERT_GE(nLine, 0) << "unit " << nUnit << " is not listed";
        EXPECT_EQ(lines[nLine], QString::fromStdString(units.UnitAddr(nUnit)) + tail);
    }
    // Long lines are shown from their start and never cut with "…"; the whole line is the tooltip.
    EXPECT_EQ(h.List()->textElideMode(), Qt::ElideNone);
    EXPECT_EQ(h.List()->horizontalScrollBarPolicy(), Qt::ScrollBarAlwaysOff);
    for (int i = 0; i < h.List()->count(); ++i)
        EXPECT_EQ(h.List()->item(i)->toolTip(), lines[i]) << i;
}

TEST(DialogSearch, EnterStartsASearchOnSearchAndAsksForAUnitOnWriteAndTheList)
{
    CSimUnits units;
    ASSERT_TRUE(units.Start({"type=L ver=110", "type=T ver=112"}));
    CDialogHarness h(units.Tables(), units.Options());
    ASSERT_TRUE(h.Open());
    ASSERT_EQ(QApplication::focusWidget(), h.Search());
    h.Key(Qt::Key_Return);
    ASSERT_TRUE(h.WaitForEnds(1));
    EXPECT_EQ(h.Lines().size(), 2);
    EXPECT_TRUE(h.Dlg().isVisible());

    // Right after a search Write is enabled with nothing selected: the command asks for a unit.
    for (QWidget* w : {static_cast<QWidget*>(h.Write()), static_cast<QWidget*>(h.List())}) {
        w->setFocus();
        ASSERT_TRUE(WaitUntil([&] { return QApplication::focusWidget() == w; }, 2000));
        h.Key(Qt::Key_Enter);
    }
    EXPECT_EQ(h.Prompts().Texts(PROMPT_MESSAGE),
              (QStringList{QStringLiteral("デバイスを選択してください"), QStringLiteral("デバイスを選択してください")}));
    EXPECT_TRUE(h.Dlg().isVisible());
    EXPECT_FALSE(h.Dlg().WorkerRunning());
    EXPECT_EQ(h.Ends(), 1);
}

TEST(DialogSearch, NoUnitLeavesTheListEmptyWithoutAMessage)
{
    CSimUnits units;
    ASSERT_TRUE(units.Start({}));
    CDialogHarness h(units.Tables(), units.Options());
    ASSERT_TRUE(h.Open());
    ASSERT_TRUE(h.SearchAndWait());
    EXPECT_EQ(h.List()->count(), 0);
    EXPECT_TRUE(h.Prompts().shown.empty());
    EXPECT_TRUE(h.Search()->isEnabled());
}

// Units whose signal answers come slowly keep the search job running after the
// discovery: the searching state lasts until the job has added its last line,
// so that nothing can start while it still queries units and fills the table.
class DialogSearchTail : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(m_units.Start({"type=D ver=105 model=34 mode=3 rssi=-50 bytedelay=120 faultcmds=rssi",
                                   "type=D ver=105 model=35 mode=2 rssi=-60 bytedelay=120 faultcmds=rssi"}));
        SYSTEM_TABLES tables = FixtureTables({{m_units.LocalAddr(), "Loopback test"}, {"127.0.0.3", "Other"}});
        m_pH = std::make_unique<CDialogHarness>(tables, m_units.Options());
        ASSERT_TRUE(m_pH->Open());
        QObject::connect(&m_pH->Dlg(), &CQUIVOWiFiFirmwareWriterDlg::uiStateChanged,
                         [this](int n) { m_timeline.push_back("state" + std::to_string(n)); });
        QObject::connect(&m_pH->Dlg(), &CQUIVOWiFiFirmwareWriterDlg::workerEnded,
                         [this] { m_timeline.push_back("end"); });
    }

    CSimUnits m_units;
    std::unique_ptr<CDialogHarness> m_pH;
    std::vector<std::string> m_timeline;
};

TEST_F(DialogSearchTail, TheControlsStayDisabledUntilTheLastLineIsIn)
{
    CDialogHarness& h = *m_pH;
    h.Search()->click();
    // The first line is in while the second unit is still being asked for its signal.
    ASSERT_TRUE(WaitUntil([&] { return h.List()->count() >= 1; }, 20000));
    ASSERT_TRUE(h.Dlg().WorkerRunning());
    ASSERT_EQ(h.List()->count(), 1);
    EXPECT_EQ(h.States().back(), UI_SEARCHING);
    EXPECT_EQ(h.Status()->text(), QStringLiteral("検索中..."));
    for (QWidget* w : {static_cast<QWidget*>(h.Search()), static_cast<QWidget*>(h.Write()),
                       static_cast<QWidget*>(h.List()), static_cast<QWidget*>(h.Adapter())})
        EXPECT_FALSE(w->isEnabled()) << w->objectName().toStdString();

    // Neither a click nor the Enter key starts anything meanwhile.
    h.Search()->click();
    h.Write()->click();
    QTest::keyClick(&h.Dlg(), Qt::Key_Return);
    EXPECT_STREQ(g_szLocalAddr, m_units.LocalAddr().c_str());

    ASSERT_TRUE(h.WaitForEnds(1, 30000));
    EXPECT_EQ(m_timeline, (std::vector<std::string>{"state1", "state0", "end"}));
    EXPECT_EQ(h.List()->count(), 2);
    EXPECT_TRUE(h.Prompts().shown.empty());
    EXPECT_TRUE(h.Search()->isEnabled());
    EXPECT_EQ(h.Status()->text(), h.Dlg().VersionText());
}

} // namespace
