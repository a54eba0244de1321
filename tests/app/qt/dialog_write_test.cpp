// Writes through the real dialog: the command's checks and prompts, the upload
// on its thread, the timer's report and the removal of the written unit.
#include <gtest/gtest.h>

#include <QApplication>
#include <QComboBox>
#include <QLabel>
#include <QListWidget>
#include <QPlainTextEdit>
#include <QProgressBar>
#include <QPushButton>
#include <QTest>
#include <QThread>

#include <sys/stat.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <deque>
#include <thread>

#include "app/flow/worker_thread.h"
#include "update/digest.h"
#include "discovery/device_table.h"
#include "discovery/search_job.h"
#include "support/gui_support.h"
#include "support/env_guard.h"
#include "support/test_files.h"
#include "update/write_rules.h"

namespace {

const QString OK_TEXT = QStringLiteral("正常終了");

// Units of every kind the write command treats differently.
enum : int {
    U_WIFI,
    U_D34,
    U_S_UPDATE,
    U_S_NORMAL,
    U_S_PASSWORD,
    U_D_SWITCH_F,
    U_N_TMODE,
    U_D13,
};

const std::vector<std::string> UNIT_LINES = {
    "type=L ver=125",
    "type=D ver=105 model=34 mode=3",
    "type=S ver=210 model=1 mode=1",
    "type=S ver=210 model=2 mode=0",
    "type=S ver=205 model=1 mode=1 pw=1",
    "type=D ver=105 model=35 mode=15",
    "type=W ver=100 dumpmodel=24 dumpid=15",
    "type=D ver=105 model=13 mode=1",
};

class DialogWrite : public ::testing::Test {
protected:
    void Open(std::function<void(DIALOG_OPTIONS&)> adjust = {})
    {
        ASSERT_TRUE(m_units.Start(UNIT_LINES, [](int, SIM_UNIT& u) {
            // Answers a little late, so that the progress can be watched.
            u.update.nSlowMs = 10;
        }));
        DIALOG_OPTIONS options = m_units.Options();
        if (adjust)
            adjust(options);
        m_pH = std::make_unique<CDialogHarness>(m_units.Tables(), options);
        ASSERT_TRUE(m_pH->Open());
        ASSERT_TRUE(m_pH->SearchAndWait());
        ASSERT_EQ(m_pH->Lines().size(), static_cast<int>(UNIT_LINES.size()));
    }

    int Line(int nUnit) { return LineOf(*m_pH, m_units.UnitAddr(nUnit)); }

    // Selects the unit's line with the mouse and clicks Write.
    void ClickWrite(int nUnit)
    {
        int nLine = Line(nUnit);
        ASSERT_GE(nLine, 0);
        m_pH->ClickLine(nLine);
        ASSERT_EQ(m_pH->Dlg().SelectedLine(), nLine);
        ASSERT_TRUE(m_pH->Write()->isEnabled());
        QTest::mouseClick(m_pH->Write(), Qt::LeftButton);
    }

    CSimUnits m_units;
    std::unique_ptr<CDialogHarness> m_pH;
};

int UnitOfAddr(const CSimUnits& units, const std::string& addr)
{
    for (int i = 0; i < static_cast<int>(UNIT_LINES.size()); ++i) {
        if (units.UnitAddr(i) == addr)
            return i;
    }
    return -1;
}

TEST_F(DialogWrite, WritesShowProgressReportSuccessAndMoveTheLinesBelowUp)
{
    Open();
    CDialogHarness& h = *m_pH;
    const QStringList before = h.Lines();
    // A line whose unit, and the unit listed below it, both take firmware.
    int nLine = -1;
    for (int i = 0; i + 1 < before.size() && nLine < 0; ++i) {
        if (FirmwareRuleFor(g_Devices[i]).pszRefusal == nullptr && FirmwareRuleFor(g_Devices[i + 1]).pszRefusal == nullptr)
            nLine = i;
    }
    ASSERT_GE(nLine, 0);
    const int nUnit = UnitOfAddr(m_units, g_Devices[nLine].szAddr);
    const int nBelow = UnitOfAddr(m_units, g_Devices[nLine + 1].szAddr);
    const std::string prefix = FirmwareRuleFor(g_Devices[nLine]).strPrefix;
    CTempFile first(prefix + "_2.01.bin", 20 * 1024 + 300);
    CTempFile second(FirmwareRuleFor(g_Devices[nLine + 1]).strPrefix + "_1.07.bin", 3000);

    h.Prompts().AnswerFile(first.Path());
    h.Prompts().AnswerConfirm(true);
    h.ClickLine(nLine);
    ASSERT_TRUE(h.Write()->isEnabled());
    QTest::mouseClick(h.Write(), Qt::LeftButton);

    // The command asked in order: the file (with the unit's filter), then the confirmation.
    ASSERT_EQ(h.Prompts().shown.size(), 2u);
    EXPECT_EQ(h.Prompts().shown[0].eKind, PROMPT_FILE);
    EXPECT_EQ(h.Prompts().shown[0].text,
              QString::fromStdString("Firmware file (" + prefix + "*.bin)|" + prefix + "*.bin||"));
    EXPECT_EQ(h.Prompts().shown[0].suffix, QStringLiteral("bin"));
    EXPECT_EQ(h.Prompts().shown[1].text, first.Path() + QStringLiteral(" を書き込みます。"));

    // Writing: the progress bar in place of the status line, every control disabled.
    EXPECT_EQ(h.States().back(), UI_WRITING);
    EXPECT_TRUE(h.Progress()->isVisible());
    EXPECT_FALSE(h.Status()->isVisible());
    EXPECT_FALSE(h.Adapter()->isEnabled() || h.Search()->isEnabled() || h.List()->isEnabled()
                 || h.Write()->isEnabled());
    EXPECT_TRUE(h.Dlg().TimerActive());
    // Enter and the commands lead nowhere while it runs.
    h.Key(Qt::Key_Return);
    h.Dlg().OnSearchClicked();
    h.Dlg().OnWriteClicked();

    ASSERT_TRUE(h.WaitForReports(1));
    EXPECT_EQ(h.Reports()[0], RESULT_OK);
    EXPECT_EQ(h.Prompts().Texts(PROMPT_MESSAGE), QStringList{OK_TEXT});
    // The upload thread's end arrives as a queued event, which may come after the
    // timer's report: wait for it, then make sure nothing else started.
    ASSERT_TRUE(h.WaitForEnds(2));
    QTest::qWait(200);
    EXPECT_EQ(h.Ends(), 2) << "no second upload or search started";

    // The progress moved through the transfer up to 100.
    const std::vector<int>& p = h.ProgressValues();
    EXPECT_NE(std::find_if(p.begin(), p.end(), [](int v) { return v > 0 && v < 100; }), p.end());
    EXPECT_NE(std::find(p.begin(), p.end(), 100), p.end());

    // The unit got the file; its line is gone and the rest moved up.
    std::vector<std::vector<uint8_t>> images = m_units.Sim().Images(nUnit);
    ASSERT_EQ(images.size(), 1u);
    EXPECT_EQ(images[0], first.Bytes());
    QStringList after = before;
    after.removeAt(nLine);
    EXPECT_EQ(h.Lines(), after);
    EXPECT_EQ(g_Devices[nLine].szAddr, m_units.UnitAddr(nBelow));
    EXPECT_EQ(h.Dlg().SelectedLine(), -1);
    EXPECT_FALSE(h.Write()->isEnabled());
    EXPECT_TRUE(h.Search()->isEnabled());
    EXPECT_TRUE(h.Status()->isVisible());
    EXPECT_EQ(h.Status()->text(), h.Dlg().VersionText());
    EXPECT_FALSE(h.Progress()->isVisible());
    EXPECT_FALSE(h.Dlg().TimerActive());
    EXPECT_FALSE(h.Dlg().WorkerRunning());

    // The hidden log holds the upload's steps on a clean pane.
    const QString log = h.Log()->toPlainText();
    EXPECT_TRUE(log.startsWith(QStringLiteral("ファイルチェック: size 20780 :MD5: "))) << log.toStdString();
    EXPECT_TRUE(log.endsWith(QStringLiteral("全終了。\n"))) << log.toStdString();
    EXPECT_FALSE(h.Log()->isVisible());

    // A second write to the same line reaches the unit that was listed below.
    h.Prompts().AnswerFile(second.Path());
    h.Prompts().AnswerConfirm(true);
    h.ClickLine(nLine);
    QTest::mouseClick(h.Write(), Qt::LeftButton);
    ASSERT_TRUE(h.WaitForReports(2));
    EXPECT_EQ(h.Reports()[1], RESULT_OK);
    images = m_units.Sim().Images(nBelow);
    ASSERT_EQ(images.size(), 1u);
    EXPECT_EQ(images[0], second.Bytes());
    EXPECT_EQ(m_units.Sim().Images(nUnit).size(), 1u);
    EXPECT_EQ(h.Lines().size(), before.size() - 2);
}

struct REFUSAL_CASE {
    int nUnit;
    const char* pszText;
};

// The write reaches a unit on the same endpoints as the search that listed it:
// a unit whose update service listens on another port than 3232 is written too.
TEST(DialogWriteEndpoints, AUnitWhoseUpdatePortIsNot3232IsWritten)
{
    CSimUnits units;
    SIM_CONFIG config;
    config.wUpdatePort = 3233;
    ASSERT_TRUE(units.Start({"type=D ver=105 model=34 mode=3"}, {}, config));
    ASSERT_EQ(units.Sim().Endpoints().wUpdatePort, 3233);
    CDialogHarness h(units.Tables(), units.Options());
    ASSERT_TRUE(h.Open());
    ASSERT_TRUE(h.SearchAndWait());
    ASSERT_EQ(h.List()->count(), 1);
    CTempFile file("QUIVO_D_port.bin", 5000);
    h.Prompts().AnswerFile(file.Path());
    h.Prompts().AnswerConfirm(true);
    h.ClickLine(0);
    QTest::mouseClick(h.Write(), Qt::LeftButton);
    ASSERT_TRUE(h.WaitForReports(1, 30000));
    EXPECT_EQ(h.Prompts().shown.back().text, OK_TEXT);
    ASSERT_TRUE(units.Sim().WaitForImages(0, 1, 5000));
    EXPECT_EQ(units.Sim().Images(0).front(), file.Bytes());
}

TEST_F(DialogWrite, RefusalsComeBeforeTheFileDialogAfterTheProbe)
{
    Open();
    CDialogHarness& h = *m_pH;
    const REFUSAL_CASE cases[] = {
        {U_S_NORMAL,
         "通常動作状態でファームウェア更新はできません。\nファームウェアアップデートモードに切り替えてください。"},
        {U_S_PASSWORD,
         "設定パスワード有効状態ではファームウェア更新はできません。\n設定ツールでパスワードを削除してください。"},
        {U_D_SWITCH_F, "ロータリSWがFの状態でファームウェア更新はできません。\nF以外にして再起動してください。"},
        {U_N_TMODE, "TMODE状態でのファームウェア更新はできません。\nTMODEを解除してください。"},
    };
    const QString probe = QStringLiteral("ok\nbind \"%1\":ok\ngetsockname :ok: localPort = ")
                              .arg(QString::fromStdString(m_units.LocalAddr()));
    for (const REFUSAL_CASE& c : cases) {
        h.Prompts().shown.clear();
        ClickWrite(c.nUnit);
        ASSERT_EQ(h.Prompts().shown.size(), 1u) << c.pszText;
        EXPECT_EQ(h.Prompts().shown[0].eKind, PROMPT_MESSAGE);
        EXPECT_EQ(h.Prompts().shown[0].text, QString::fromUtf8(c.pszText));
        // The probe ran first and left its steps in the log.
        const QString log = h.Log()->toPlainText();
        EXPECT_TRUE(log.startsWith(probe)) << log.toStdString();
        EXPECT_TRUE(log.endsWith(QStringLiteral("\nlisten :"))) << log.toStdString();
        EXPECT_FALSE(h.Dlg().WorkerRunning());
        EXPECT_FALSE(h.Dlg().TimerActive());
        EXPECT_TRUE(h.Search()->isEnabled());
        h.Log()->clear();
    }
    EXPECT_EQ(h.Lines().size(), static_cast<int>(UNIT_LINES.size()));
}

TEST_F(DialogWrite, CancelAtTheFileDialogOrTheConfirmationStartsNothing)
{
    Open();
    CDialogHarness& h = *m_pH;
    CTempFile c13("QUIVO_C13_x.bin", 100);
    CTempFile wrongName("QUIVO_D_1.bin", 100);

    // Cancel in the file dialog: the log was emptied after the probe.
    h.Prompts().AnswerFile(QString());
    ClickWrite(U_D13);
    ASSERT_EQ(h.Prompts().shown.size(), 1u);
    EXPECT_EQ(h.Prompts().shown[0].text, QStringLiteral("Firmware file (QUIVO_C13*.bin)|QUIVO_C13*.bin||"));
    EXPECT_TRUE(h.Log()->toPlainText().isEmpty());
    EXPECT_TRUE(h.Dlg().FirmwarePath().empty());

    // A name without the prefix, typed by hand.
    h.Prompts().AnswerFile(wrongName.Path());
    ClickWrite(U_D13);
    EXPECT_EQ(h.Prompts().shown.back().text, QStringLiteral("ファームウェアファイルが異なります。"));
    EXPECT_TRUE(h.Log()->toPlainText().isEmpty());

    // Cancel at the confirmation: the chosen path is kept.
    h.Prompts().AnswerFile(c13.Path());
    h.Prompts().AnswerConfirm(false);
    ClickWrite(U_D13);
    EXPECT_EQ(h.Prompts().shown.back().eKind, PROMPT_CONFIRM);
    EXPECT_EQ(h.Dlg().FirmwarePath(), c13.Path().toStdString());
    EXPECT_TRUE(h.Log()->toPlainText().isEmpty());

    EXPECT_EQ(h.Prompts().nUnscripted, 0);
    EXPECT_EQ(h.Ends(), 1) << "only the search ran";
    EXPECT_FALSE(h.Dlg().TimerActive());
    EXPECT_EQ(h.States().back(), UI_IDLE);
    EXPECT_TRUE(m_units.Sim().Images(U_D13).empty());
    EXPECT_EQ(h.Lines().size(), static_cast<int>(UNIT_LINES.size()));
}

TEST_F(DialogWrite, UnlockedTheFileChoiceIsRelaxedAfterTheNextSearchToo)
{
    Open();
    CDialogHarness& h = *m_pH;
    const QString version = h.Dlg().VersionText();
    for (int k : {Qt::Key_M, Qt::Key_Down, Qt::Key_X, Qt::Key_P})
        h.Key(k);
    ASSERT_EQ(h.Status()->text(), version + QStringLiteral(" *"));
    ASSERT_TRUE(h.SearchAndWait());
    EXPECT_EQ(h.Status()->text(), version) << "the mark goes with the next operation";
    EXPECT_EQ(h.Dlg().UnlockStep(), 0);

    CTempFile other("anything.img", 1000);
    h.Prompts().AnswerFile(other.Path());
    h.Prompts().AnswerConfirm(false);
    ClickWrite(U_D34);
    ASSERT_EQ(h.Prompts().shown.size(), 2u);
    EXPECT_EQ(h.Prompts().shown[0].text, QStringLiteral("Firmware file (*.bin)|*.bin|all files(*.*)|*.*||"));
    EXPECT_EQ(h.Prompts().shown[1].eKind, PROMPT_CONFIRM) << "no name check when unlocked";

    // The refusals still apply.
    ClickWrite(U_D_SWITCH_F);
    EXPECT_EQ(h.Prompts().shown.back().eKind, PROMPT_MESSAGE);
    EXPECT_TRUE(h.Prompts().shown.back().text.startsWith(QStringLiteral("ロータリSWがF")));
}

struct RESULT_CASE {
    int nResult;
    const char* pszText;
};

// Every result code through the dialog's timer, with an upload that reports the
// code it is given (and uses the sink as the real one does).
TEST_F(DialogWrite, EachResultCodeShowsItsMessageAndOnlySuccessRemovesTheLine)
{
    std::atomic<int> nNext{0};
    std::atomic<bool> bHold{false};
    Open([&](DIALOG_OPTIONS& o) {
        o.upload = [&](const WRITE_TARGET& target, const char*, const UPLOAD_SINK& sink, const UPLOAD_OPTIONS&) {
            sink.log("upload to " + target.strUnitAddr + "\r\n");
            sink.progress(50);
            while (bHold.load())
                std::this_thread::sleep_for(std::chrono::milliseconds(5));
            return nNext.load();
        };
    });
    CDialogHarness& h = *m_pH;
    CTempFile file("QUIVOWiFi.bin", 100);
    const RESULT_CASE cases[] = {
        {RESULT_COMM_ERROR, "通信エラー"},
        {RESULT_FILE_ERROR, "ファームウェアファイルエラー"},
        {RESULT_INTERNAL_ERROR, "内部エラー"},
        {RESULT_TIMEOUT, "通信タイムアウト\r\nファイアウォール設定が誤っている可能性があります"},
        {10060, "ネットワークエラー:10060"},
        {10054, "ネットワークエラー:10054"},
        {-5, "ネットワークエラー:-5"},
        {RESULT_OK, "正常終了"},
    };
    int nReports = 0;
    for (const RESULT_CASE& c : cases) {
        nNext = c.nResult;
        bHold = true;
        h.Prompts().AnswerFile(file.Path());
        h.Prompts().AnswerConfirm(true);
        ClickWrite(U_WIFI);
        // While the upload runs every tick changes nothing.
        QTest::qWait(60);
        EXPECT_EQ(static_cast<int>(h.Reports().size()), nReports);
        EXPECT_EQ(h.States().back(), UI_WRITING);
        EXPECT_TRUE(h.Dlg().TimerActive());
        EXPECT_EQ(h.Dlg().HandOver().Busy(), 1);
        bHold = false;
        ASSERT_TRUE(h.WaitForReports(++nReports));
        EXPECT_EQ(h.Reports().back(), c.nResult);
        EXPECT_EQ(h.Prompts().shown.back().eKind, PROMPT_MESSAGE);
        EXPECT_EQ(h.Prompts().shown.back().text, QString::fromUtf8(c.pszText));
        EXPECT_EQ(h.Log()->toPlainText(),
                  QStringLiteral("upload to %1\n").arg(QString::fromStdString(m_units.UnitAddr(U_WIFI))));
        EXPECT_FALSE(h.Write()->isEnabled());
        // Only a success takes the line and the selection away; after a failure
        // the line stays selected, and a click on it enables Write again.
        EXPECT_EQ(h.Dlg().SelectedLine(), c.nResult == RESULT_OK ? -1 : Line(U_WIFI));
        EXPECT_EQ(h.Lines().size(), static_cast<int>(UNIT_LINES.size()) - (c.nResult == RESULT_OK ? 1 : 0));
        EXPECT_EQ(Line(U_WIFI) >= 0, c.nResult != RESULT_OK);
    }
}

struct UPLOAD_FAULT_CASE {
    const char* pszName;
    size_t nFileSize;            // 0: an empty file; SIZE_MAX: no file at all
    SIM_UPDATE_FAULT eFault;
    const char* pszMessage;
};

TEST_F(DialogWrite, UploadFailuresOfTheUnitAndTheFileReachTheUser)
{
    Open();
    CDialogHarness& h = *m_pH;
    const UPLOAD_FAULT_CASE cases[] = {
        {"bad answer", 5000, SIM_UPDATE_BAD_ANSWER, "通信エラー"},
        {"refused authentication", 5000, SIM_UPDATE_REFUSE_AUTH, "通信エラー"},
        {"file gone", SIZE_MAX, SIM_UPDATE_OK, "ファームウェアファイルエラー"},
        {"empty file", 0, SIM_UPDATE_OK, "内部エラー"},
    };
    int nReports = 0;
    for (const UPLOAD_FAULT_CASE& c : cases) {
        SIM_UPDATE_CONFIG cfg;
        cfg.eFault = c.eFault;
        if (c.eFault == SIM_UPDATE_REFUSE_AUTH)
            cfg.eAuth = SIM_AUTH_SHA256;
        ASSERT_EQ(m_units.Sim().SetUpdateConfig(U_D34, cfg), 0);
        CTempFile file("QUIVO_D_fault.bin", c.nFileSize == SIZE_MAX ? 1 : c.nFileSize);
        QString path = file.Path();
        if (c.nFileSize == SIZE_MAX)
            path += QStringLiteral(".gone");   // chosen, then gone before the upload reads it
        h.Prompts().AnswerFile(path);
        h.Prompts().AnswerConfirm(true);
        ClickWrite(U_D34);
        ASSERT_TRUE(h.WaitForReports(++nReports)) << c.pszName;
        EXPECT_EQ(h.Prompts().shown.back().text, QString::fromUtf8(c.pszMessage)) << c.pszName;
        EXPECT_GE(Line(U_D34), 0) << c.pszName << ": a failed write keeps the unit listed";
    }
}

// The hidden log is no terminal: a unit's refusal is kept there as it came,
// controls included (only the CR LF line ends become line feeds, as everywhere in the pane).
TEST_F(DialogWrite, TheHiddenLogKeepsABadAnswerAsReceived)
{
    Open();
    CDialogHarness& h = *m_pH;
    SIM_UPDATE_CONFIG cfg;
    cfg.eFault = SIM_UPDATE_BAD_ANSWER;
    cfg.strBadAnswer = "ERR\x1b]0;owned\x07\x1b[2J\t正常終了\xC2\x9B";
    ASSERT_EQ(m_units.Sim().SetUpdateConfig(U_D34, cfg), 0);
    CTempFile file("QUIVO_D_bad.bin", 2000);
    h.Prompts().AnswerFile(file.Path());
    h.Prompts().AnswerConfirm(true);
    ClickWrite(U_D34);
    ASSERT_TRUE(h.WaitForReports(1));
    EXPECT_EQ(h.Reports()[0], RESULT_COMM_ERROR);
    const QString log = h.Log()->toPlainText();
    EXPECT_TRUE(log.endsWith(QString::fromUtf8("\nBad Answer: " + cfg.strBadAnswer + "\n"))) << log.toStdString();
}

// The digest's error box comes from the upload thread; the window shows it on
// its own thread while the upload waits, as a sent message would.
TEST_F(DialogWrite, TheDigestErrorBoxOfTheUploadThreadIsShownOnTheWindowsThread)
{
    Open();
    CDialogHarness& h = *m_pH;
    SIM_UPDATE_CONFIG cfg;
    cfg.eAuth = SIM_AUTH_MD5;
    cfg.strPassword = "unit-password";
    // The file's digest is made before the invitation; the challenge's digests fail after it.
    cfg.onInvitation = [] { SetDigestFaultForTest(DIGEST_STEP_CREATE); };
    ASSERT_EQ(m_units.Sim().SetUpdateConfig(U_D34, cfg), 0);
    std::vector<bool> onUiThread;
    h.Prompts().onShown = [&](const PROMPT& p) {
        if (p.eKind == PROMPT_ERROR_BOX)
            onUiThread.push_back(QThread::currentThread() == qApp->thread());
    };
    CTempFile file("QUIVO_D_auth.bin", 2000);
    h.Prompts().AnswerFile(file.Path());
    h.Prompts().AnswerConfirm(true);
    ClickWrite(U_D34);
    bool bReported = h.WaitForReports(1);
    SetDigestFaultForTest(DIGEST_STEP_NONE);
    ASSERT_TRUE(bReported);
    ASSERT_FALSE(onUiThread.empty());
    for (bool b : onUiThread)
        EXPECT_TRUE(b);
    for (const QString& text : h.Prompts().Texts(PROMPT_ERROR_BOX))
        EXPECT_EQ(text, QStringLiteral("CryptCreateHash"));
    // The reply still went out and the unit refused it.
    EXPECT_EQ(h.Reports()[0], RESULT_COMM_ERROR);
    EXPECT_EQ(h.Prompts().shown.back().text, QStringLiteral("通信エラー"));
}

// The window reads the update password once per write, before the file choice,
// and the upload answers the challenge with it: a password file that becomes
// readable by others while the upload runs changes nothing for that write.
TEST_F(DialogWrite, TheChallengeIsAnsweredWithThePasswordReadBeforeTheFileChoice)
{
    CTempDir config;
    ASSERT_FALSE(config.Path().empty());
    std::filesystem::create_directories(config.Path() + "/quivo-updater");
    const std::string file = config.Path() + "/quivo-updater/auth-password";
    std::ofstream(file) << "unit-password\n";
    chmod(file.c_str(), 0600);
    CEnvGuard noVariable("QUIVO_AUTH_PASSWORD", nullptr);
    CEnvGuard configHome("XDG_CONFIG_HOME", config.Path().c_str());

    Open();
    CDialogHarness& h = *m_pH;
    SIM_UPDATE_CONFIG cfg;
    cfg.eAuth = SIM_AUTH_MD5;
    cfg.strPassword = "unit-password";
    cfg.onInvitation = [file] { chmod(file.c_str(), 0644); };
    ASSERT_EQ(m_units.Sim().SetUpdateConfig(U_D34, cfg), 0);
    CTempFile image("QUIVO_D_auth.bin", 2000);
    h.Prompts().AnswerFile(image.Path());
    h.Prompts().AnswerConfirm(true);
    ClickWrite(U_D34);
    ASSERT_TRUE(h.WaitForReports(1));
    EXPECT_EQ(h.Reports()[0], RESULT_OK);
    EXPECT_EQ(h.Prompts().shown.back().text, OK_TEXT);
    EXPECT_EQ(m_units.Sim().UpdateRecord(U_D34).nAuthAccepted, 1);
}

TEST_F(DialogWrite, AThreadThatCannotStartIsReportedAndTheWindowReturnsToIdle)
{
    Open();
    CDialogHarness& h = *m_pH;
    CTempFile file("QUIVO_D_x.bin", 100);
    SetWorkerStartFaultForTest(true);

    h.Search()->click();
    EXPECT_EQ(h.Prompts().Texts(PROMPT_MESSAGE).back(), QString::fromUtf8(THREAD_START_FAILED_TEXT));
    EXPECT_TRUE(h.Search()->isEnabled());
    EXPECT_EQ(h.Lines().size(), static_cast<int>(UNIT_LINES.size())) << "the list stays as it was";

    h.Prompts().AnswerFile(file.Path());
    h.Prompts().AnswerConfirm(true);
    ClickWrite(U_D34);
    SetWorkerStartFaultForTest(false);
    EXPECT_EQ(h.Prompts().shown.back().text, QString::fromUtf8(THREAD_START_FAILED_TEXT));
    EXPECT_EQ(h.States().back(), UI_IDLE);
    EXPECT_FALSE(h.Dlg().TimerActive());
    EXPECT_EQ(h.Dlg().HandOver().Busy(), 0);
    EXPECT_TRUE(h.Write()->isEnabled()) << "the unit is still selected";
    EXPECT_FALSE(h.Progress()->isVisible());

    // And the next attempt works.
    h.Prompts().AnswerFile(file.Path());
    h.Prompts().AnswerConfirm(true);
    QTest::mouseClick(h.Write(), Qt::LeftButton);
    ASSERT_TRUE(h.WaitForReports(1));
    EXPECT_EQ(h.Reports()[0], RESULT_OK);
}

} // namespace
