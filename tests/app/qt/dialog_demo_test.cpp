// The window's demo: its selector line, its units and its samples.
#include <gtest/gtest.h>

#include <QComboBox>
#include <QListWidget>
#include <QPushButton>
#include <QTest>

#include "app/qt/application.h"
#include "discovery/device_table.h"
#include "discovery/search_job.h"
#include "support/gui_support.h"
#include "sim/demo_units.h"
#include "update/write_rules.h"

namespace {

// The demo's window lists its own line only: a real adapter beside it would
// take a search (and the demo's password) out onto the network.
TEST(DialogDemo, ListsOnlyItsOwnLineAndWritesASampleFromItsFolder)
{
    CDemoUnits demo;
    std::string error;
    ASSERT_TRUE(demo.Start(&error)) << error;
    DIALOG_OPTIONS options;
    ApplyDemoOptions(demo, &options);
    CDialogHarness h(FixtureTables({{"192.0.2.10", "LAN"}}), options);
    ASSERT_TRUE(h.Open());
    ASSERT_EQ(h.Adapter()->count(), 1);
    EXPECT_EQ(h.Adapter()->itemText(0), QStringLiteral("127.0.0.2 (demo)"));
    EXPECT_STREQ(g_szLocalAddr, "127.0.0.2");

    ASSERT_TRUE(h.SearchAndWait());
    ASSERT_EQ(h.List()->count(), static_cast<int>(demo.Units().size()));

    // The QZ unit in update mode takes its sample, offered from the demo's folder.
    int nLine = -1;
    for (int i = 0; i < h.List()->count(); ++i) {
        if (g_Devices[i].nType == DEVTYPE_S && g_Devices[i].nMode == MODE_UPDATE)
            nLine = i;
    }
    ASSERT_GE(nLine, 0);
    const std::string sample = demo.SampleFor(FirmwareRuleFor(g_Devices[nLine]).strPrefix);
    h.Prompts().AnswerFile(QString::fromStdString(sample));
    h.Prompts().AnswerConfirm(true);
    h.ClickLine(nLine);
    QTest::mouseClick(h.Write(), Qt::LeftButton);
    ASSERT_TRUE(h.WaitForReports(1));
    EXPECT_EQ(h.Reports()[0], RESULT_OK);
    EXPECT_EQ(h.Prompts().shown[0].dir, QString::fromStdString(demo.SampleDir()));
    EXPECT_EQ(h.List()->count(), static_cast<int>(demo.Units().size()) - 1);
}

} // namespace
