// Start-up, layout, keys and the version line of the real dialog, on fixture
// adapter tables (nothing here touches the network).
#include <gtest/gtest.h>

#include <QApplication>
#include <QComboBox>
#include <QFile>
#include <QFileDialog>
#include <QFileInfo>
#include <QFileSystemModel>
#include <QScreen>
#include <QTimer>

#include <cstring>
#include <QFontInfo>
#include <QLabel>
#include <QListWidget>
#include <QPlainTextEdit>
#include <QProgressBar>
#include <QPushButton>
#include <QTest>

#include "app/qt/application.h"
#include "app/qt/dialog_units.h"
#include "app/flow/version_text.h"
#include "support/gui_support.h"
#include "discovery/device_table.h"
#include "support/env_guard.h"
#include "support/run_command.h"
#include "update/write_rules.h"
#include "quivo_version.h"

namespace {

const std::vector<FIXTURE_ADAPTER> TWO_ADAPTERS = {{"127.0.0.2", "Loopback test"}, {"192.0.2.10", "事務所 LAN"}};

TEST(DialogStart, OpensOnLineZeroWithWriteDisabledAndFocusOnSearch)
{
    CDialogHarness h(FixtureTables(TWO_ADAPTERS));
    ASSERT_TRUE(h.Open());
    EXPECT_EQ(h.Dlg().AdapterCount(), 2);
    ASSERT_EQ(h.Adapter()->count(), 2);
    EXPECT_EQ(h.Adapter()->itemText(0), QStringLiteral("127.0.0.2 (Loopback test)"));
    EXPECT_EQ(h.Adapter()->itemText(1), QStringLiteral("192.0.2.10 (事務所 LAN)"));
    EXPECT_EQ(h.Adapter()->currentIndex(), 0);
    // The dialog publishes the chosen address in a global. Opening alone must fill it, because a
    // search may start without the user ever touching the selector.
    EXPECT_STREQ(g_szLocalAddr, "127.0.0.2");

    EXPECT_TRUE(h.Adapter()->isEnabled());
    EXPECT_TRUE(h.Search()->isEnabled());
    EXPECT_TRUE(h.List()->isEnabled());
    EXPECT_FALSE(h.Write()->isEnabled());
    EXPECT_FALSE(h.Progress()->isVisible());
    EXPECT_FALSE(h.Log()->isVisible());
    EXPECT_TRUE(h.Status()->isVisible());
    // The expected text is built from the version constants, so raising the program's version
    // needs no change here.
    EXPECT_EQ(h.Status()->text(),
              QString::fromStdString(FormatVersionText(QUIVO_VERSION_MAJOR, QUIVO_VERSION_MINOR, QUIVO_VERSION_BUILD,
                                                       QUIVO_VERSION_REVISION)));
    EXPECT_EQ(QApplication::focusWidget(), h.Search());
    EXPECT_EQ(h.Progress()->minimum(), 0);
    EXPECT_EQ(h.Progress()->maximum(), 100);
    // The rest state before any command: no timer, nothing in the hand-over, and all three letters
    // of the unlock sequence still to come, since UnlockStep() counts down to 0.
    EXPECT_FALSE(h.Dlg().TimerActive());
    EXPECT_EQ(h.Dlg().HandOver().Busy(), 0);
    EXPECT_EQ(h.Dlg().UnlockStep(), 3);
    EXPECT_EQ(h.Prompts().shown.size(), 0u);
}

TEST(DialogStart, ShowsTheVersionOfTheProgramFile)
{
    // The major number stands before the dot and the other fields follow it without separators; a
    // fourth field of 0 is dropped. So 1,0,4,0 gives 1.04, while 1,0,4,5 gives 1.045.
    struct {
        uint16_t w[4];
        const char* pszText;
    } cases[] = {{{1, 0, 4, 0}, "Version 1.04"}, {{1, 0, 4, 5}, "Version 1.045"}, {{2, 1, 3, 5}, "Version 2.135"}};
    for (const auto& c : cases) {
        DIALOG_OPTIONS options;
        std::copy(std::begin(c.w), std::end(c.w), options.awFileVersion);
        CDialogHarness h(FixtureTables(TWO_ADAPTERS), options);
        ASSERT_TRUE(h.Open());
        EXPECT_EQ(h.Status()->text(), QString::fromUtf8(c.pszText));
        EXPECT_EQ(h.Dlg().VersionText(), QString::fromUtf8(c.pszText));
    }
}

TEST(DialogStart, WithoutAnAdapterSaysSoAndEnds)
{
    SYSTEM_TABLES tables = FixtureTables({});
    // An interface that is up but has no hardware address, and 127.0.0.1: neither qualifies.
    tables.ifRows.push_back({7, "lo", IF_OPER_STATUS_OPERATIONAL, 0, 0});
    // Address and mask are in network byte order, hence htonl. The 7 matches the interface row
    // above and ties this address to it, so the tables hold a complete but unusable adapter
    // instead of being merely empty.
    tables.addrRows.push_back({htonl(0x7F000001u), htonl(0xFF000000u), 7});
    CDialogHarness h(tables);
    // DoModal() has to return by itself here. Nobody closes the window in this test, so a dialog
    // that opened in spite of the missing adapter would keep it waiting in the event loop.
    EXPECT_EQ(h.Dlg().DoModal(), INIT_NO_ADAPTER);
    EXPECT_FALSE(h.Dlg().isVisible());
    ASSERT_EQ(h.Prompts().shown.size(), 1u);
    EXPECT_EQ(h.Prompts().shown[0].eKind, PROMPT_MESSAGE);
    EXPECT_EQ(h.Prompts().shown[0].text, QStringLiteral("ネットワークデバイスが見つかりませんでした。"));
}

// Ends the process with code 3 as soon as the watched window is shown.
class CShowWatcher : public QObject {
protected:
    // A window that did show would leave DoModal() in its event loop and hang the test run, so the
    // process is ended on the spot, without destructors or exit handlers. Returning false passes
    // all other events on to the dialog.
    bool eventFilter(QObject*, QEvent* pEvent) override
    {
        if (pEvent->type() == QEvent::Show)
            std::_Exit(3);
        return false;
    }
};

TEST(DialogStart, UnreadableAdapterRecordsEndTheDialogBeforeTheWindowShows)
{
    SYSTEM_TABLES tables = FixtureTables(TWO_ADAPTERS);
    // The adapter rows themselves stay valid; only the flag reports the failure. The result
    // therefore has to differ from INIT_NO_ADAPTER, and unlike that case no message box appears.
    tables.bAdapterRecordsOk = false;
    CDialogHarness h(tables);
    // Declared after the harness, the watcher is destroyed first; Qt then drops it from the
    // dialog's filters, so the dialog's own teardown no longer reaches it.
    CShowWatcher watcher;
    h.Dlg().installEventFilter(&watcher);
    // The program's entry turns this into exit code 1 (below).
    EXPECT_EQ(h.Dlg().DoModal(), INIT_RECORDS_UNREADABLE);
    EXPECT_FALSE(h.Dlg().isVisible());
    EXPECT_TRUE(h.Prompts().shown.empty());
}

TEST(DialogStart, UnreadableAdapterRecordsEndTheProgramWithCode1AndOneLine)
{
    // The shell keeps the program's status in s before rmdir runs, as rmdir's own status would
    // otherwise be the one returned. Standard error is merged into the output, so the comparison
    // below also proves that nothing else was printed.
    int nStatus = -1;
    // A runtime folder of its own keeps Qt's own notice about it out of the output.
    const std::string out = RunCommand("d=$(mktemp -d) && XDG_RUNTIME_DIR=$d QT_QPA_PLATFORM=offscreen "
                                       "QUIVO_SYSFS_NET=/nonexistent/quivo-test " QUIVO_UPDATER_PATH
                                       " 2>&1 </dev/null; s=$?; rmdir \"$d\"; exit $s",
                                       &nStatus);
    EXPECT_EQ(nStatus, 1) << out;
    EXPECT_EQ(out, "quivo-updater: the network adapter records cannot be read\n");
}

// Qt's own options stay with QApplication; the program reads the rest.
TEST(DialogStart, QtsOptionsAreLeftToQt)
{
    // Each case gives the arguments after the program name and those the program should still see.
    // An option with a value takes the value along: "-platform offscreen --demo" leaves only
    // "--demo". "-reverse" has no value, so "--help" after it stays, and words that merely
    // resemble an option, such as "--demos", are passed on unchanged.
    const struct {
        std::vector<const char*> argv;
        std::vector<std::string> program;
    } cases[] = {
        {{"-platform", "offscreen", "--demo"}, {"--demo"}},
        {{"-style", "fusion"}, {}},
        {{"-reverse", "--help"}, {"--help"}},
        {{"-h"}, {"-h"}},
        {{"--demos", "demo"}, {"--demos", "demo"}},
    };
    for (const auto& c : cases) {
        std::vector<const char*> argv{"quivo-updater"};
        argv.insert(argv.end(), c.argv.begin(), c.argv.end());
        std::vector<std::string> program;
        for (const char* psz : ProgramArgsWithoutQt(static_cast<int>(argv.size()), argv.data()))
            program.emplace_back(psz);
        // front() and erase() below need at least one element, so an empty result has to end the
        // test here. The program name is expected to survive in first place and is then removed,
        // leaving just the arguments to compare.
        ASSERT_FALSE(program.empty());
        EXPECT_EQ(program.front(), "quivo-updater");
        program.erase(program.begin());
        EXPECT_EQ(program, c.program) << c.argv.size();
    }
}

TEST(DialogLayout, TemplatePositionsInTheDialogFontFixedSizeAndNames)
{
    CDialogHarness h(FixtureTables(TWO_ADAPTERS));
    ASSERT_TRUE(h.Open());
    CQUIVOWiFiFirmwareWriterDlg& d = h.Dlg();
    EXPECT_EQ(d.windowTitle(), QStringLiteral("KELBRAN QZ QUIVO ファームウェアアップデータ"));
    EXPECT_FALSE(d.windowFlags() & Qt::WindowMinimizeButtonHint);
    EXPECT_FALSE(d.windowFlags() & Qt::WindowMaximizeButtonHint);
    EXPECT_FALSE(d.windowFlags() & Qt::WindowContextHelpButtonHint);
    EXPECT_TRUE(d.windowFlags() & Qt::WindowCloseButtonHint);
    EXPECT_EQ(d.minimumSize(), d.maximumSize()) << "the dialog has a fixed size";
    EXPECT_FALSE(d.windowIcon().isNull());

    // The dialog's font: the template's face if there, else IPAPGothic (installed here).
    EXPECT_EQ(QFontInfo(d.font()).family(), QStringLiteral("IPAPGothic"));
    // The expected geometry is computed from the font the dialog really uses, not from fixed pixel
    // numbers. Positions, sizes and the window itself all scale with these base units, so a change
    // of font moves expectation and dialog together.
    const DIALOG_BASE_UNITS base = BaseUnitsOf(d.font());
    EXPECT_EQ(d.size(), DluToPixels(base, 0, 0, DIALOG_WIDTH_DLU, DIALOG_HEIGHT_DLU).size());
    for (const DIALOG_CONTROL& c : DIALOG_CONTROLS) {
        QWidget* w = d.findChild<QWidget*>(QString::fromUtf8(c.pszObjectName));
        ASSERT_NE(w, nullptr) << c.pszObjectName;
        QRect r = DluToPixels(base, c.x, c.y, c.cx, c.cy);
        // pos() is relative to the parent widget, so the template coordinates match only while the
        // controls sit directly in the dialog's own coordinate system.
        EXPECT_EQ(w->pos(), r.topLeft()) << c.pszObjectName;
        EXPECT_EQ(w->width(), r.width()) << c.pszObjectName;
        // For the combo box and the separator only position and width are held to the template;
        // their height is left out of the comparison.
        if (c.eKind != CTL_COMBO && c.eKind != CTL_SEPARATOR) {
            EXPECT_EQ(w->height(), r.height()) << c.pszObjectName;
        }
        // By the platform's convention IDC_STATIC is shared by controls that need no id of their
        // own, so a lookup by id can single out a control only for the other ids.
        if (c.nId != IDC_STATIC) {
            EXPECT_EQ(d.GetDlgItem(c.nId), w) << c.pszObjectName;
        }
    }
    // The ampersand marks the mnemonic letter and is part of the text. These letters, S, W and N,
    // are the ones that act as plain keys while a button has the focus.
    EXPECT_EQ(h.Search()->text(), QStringLiteral("検索(&S)"));
    EXPECT_EQ(h.Write()->text(), QStringLiteral("書き込み(&W)"));
    EXPECT_EQ(d.findChild<QLabel*>(QStringLiteral("adapterLabel"))->text(),
              QStringLiteral("ネットワークデバイス選択(&N)"));
    // Enter goes only through the key filter: no button may take it as the default.
    for (QPushButton* b : {h.Search(), h.Write()}) {
        EXPECT_FALSE(b->autoDefault());
        EXPECT_FALSE(b->isDefault());
    }
    EXPECT_TRUE(h.Log()->isReadOnly());

    // The tab order is the template's.
    h.Search()->setFocus();
    EXPECT_TRUE(WaitUntil([&] { return QApplication::focusWidget() == h.Search(); }, 2000));
    h.Key(Qt::Key_Tab);
    EXPECT_EQ(QApplication::focusWidget(), h.List());
}

TEST(DialogStart, ChoosingAnotherAdapterChangesTheAddressAtOnce)
{
    CDialogHarness h(FixtureTables(TWO_ADAPTERS));
    ASSERT_TRUE(h.Open());
    // setCurrentIndex() called from code emits currentIndexChanged but not activated, which is
    // kept for the user's own choice. The address therefore has to follow the index itself, and
    // does so without a turn of the event loop.
    h.Adapter()->setCurrentIndex(1);
    EXPECT_STREQ(g_szLocalAddr, "192.0.2.10");
    h.Adapter()->setCurrentIndex(0);
    EXPECT_STREQ(g_szLocalAddr, "127.0.0.2");
}

TEST(DialogKeys, EnterOnTheSelectorDoesNothingAndInTheListAsksForAUnit)
{
    CDialogHarness h(FixtureTables(TWO_ADAPTERS));
    ASSERT_TRUE(h.Open());
    h.Adapter()->setFocus();
    ASSERT_TRUE(WaitUntil([&] { return QApplication::focusWidget() == h.Adapter(); }, 2000));
    // Qt reports the main key as Key_Return and the one on the keypad as Key_Enter; both have to
    // be ignored here.
    h.Key(Qt::Key_Return);
    h.Key(Qt::Key_Enter);
    EXPECT_TRUE(h.Prompts().shown.empty());
    EXPECT_FALSE(h.Dlg().WorkerRunning());
    EXPECT_TRUE(h.Dlg().isVisible());
    EXPECT_EQ(h.Adapter()->currentIndex(), 0);

    // The list runs the write command, which finds nothing selected.
    h.List()->setFocus();
    ASSERT_TRUE(WaitUntil([&] { return QApplication::focusWidget() == h.List(); }, 2000));
    h.Key(Qt::Key_Return);
    // Comparing the whole list also proves that the message came exactly once, and that the
    // earlier keys on the selector added none.
    ASSERT_EQ(h.Prompts().Texts(PROMPT_MESSAGE), QStringList{QStringLiteral("デバイスを選択してください")});
    EXPECT_TRUE(h.Dlg().isVisible()) << "Enter never closes the dialog";
    EXPECT_TRUE(h.Log()->toPlainText().isEmpty()) << "the probe runs only once a unit is selected";
}

TEST(DialogKeys, MThenXThenPUnlocksWithOtherKeysBetween)
{
    CDialogHarness h(FixtureTables(TWO_ADAPTERS));
    ASSERT_TRUE(h.Open());
    const QString version = h.Status()->text();
    // Out of order: nothing.
    for (int k : {Qt::Key_X, Qt::Key_P, Qt::Key_A})
        h.Key(k);
    EXPECT_EQ(h.Dlg().UnlockStep(), 3);
    // M lowers the count from 3 to 2, A and Z leave it there, X lowers it to 1, and the second M
    // and the space change nothing. A wrong key neither advances the sequence nor starts it over.
    for (int k : {Qt::Key_M, Qt::Key_A, Qt::Key_Z, Qt::Key_X, Qt::Key_M, Qt::Key_Space})
        h.Key(k);
    EXPECT_EQ(h.Dlg().UnlockStep(), 1);
    EXPECT_EQ(h.Status()->text(), version);
    h.Key(Qt::Key_P);
    EXPECT_EQ(h.Dlg().UnlockStep(), 0);
    // The mark is added to the status label only. VersionText() stays without it, so the two
    // differ from here on.
    EXPECT_EQ(h.Status()->text(), version + QStringLiteral(" *"));
    // Final: further letters change nothing.
    for (int k : {Qt::Key_M, Qt::Key_X, Qt::Key_P})
        h.Key(k);
    EXPECT_EQ(h.Dlg().UnlockStep(), 0);
    EXPECT_EQ(h.Dlg().VersionText(), version) << "the version text itself does not change";
    // The letters still reach the focused control (the dialog stays open, nothing is asked).
    EXPECT_TRUE(h.Prompts().shown.empty());
}

TEST(DialogKeys, EscAndTheCloseBoxEndTheDialog)
{
    {
        CDialogHarness h(FixtureTables(TWO_ADAPTERS));
        ASSERT_TRUE(h.Open());
        h.Key(Qt::Key_Escape);
        EXPECT_FALSE(h.Dlg().isVisible());
        EXPECT_EQ(h.Dlg().result(), QDialog::Rejected);
    }
    {
        CDialogHarness h(FixtureTables(TWO_ADAPTERS));
        ASSERT_TRUE(h.Open());
        EXPECT_TRUE(h.Dlg().close());
        EXPECT_FALSE(h.Dlg().isVisible());
        EXPECT_EQ(h.Dlg().result(), QDialog::Rejected);
    }
}

// A unit in the table and its line in the list, as a search leaves them.
void PutUnit(CDialogHarness& h, int i, int32_t nType, int32_t nModel, int32_t nMode)
{
    // The line is appended at the end of the list, so i must equal the number of lines already
    // there; otherwise line i no longer shows entry i of g_Devices, which the write command relies
    // on. The table is global and outlives the harness, so each test puts in the entry it needs.
    DEVICE_INFO dev{};
    std::strcpy(dev.szAddr, "127.0.0.1");
    dev.nType = nType;
    dev.nModel = nModel;
    dev.nMode = nMode;
    dev.nVersion = 100;
    g_Devices[i] = dev;
    h.List()->addItem(QStringLiteral("unit %1").arg(i));
}

// A log line gives the hidden log the focus; Qt cannot focus a hidden widget,
// so no control keeps it: Enter does nothing until the user picks a control.
TEST(DialogKeys, AfterALogLineNoControlHasTheFocusAndEnterDoesNothing)
{
    // Both cases end the write command before a transfer starts, but at different points: the S
    // unit in normal mode is refused with a message, while the WiFi unit gets as far as the file
    // choice.
    const struct {
        const char* pszCase;
        int32_t nType;
        int32_t nModel;
        int32_t nMode;
        PROMPT_KIND eShown;     // what the write command ended with
    } cases[] = {
        {"a refused unit", DEVTYPE_S, 1, MODE_NORMAL, PROMPT_MESSAGE},
        {"a cancelled file choice", DEVTYPE_WIFI, 0, -1, PROMPT_FILE},
    };
    // The password comes with the variable: no settings file of this machine can stop the write first.
    CEnvGuard password("QUIVO_AUTH_PASSWORD", "test-password");
    for (const auto& c : cases) {
        SCOPED_TRACE(c.pszCase);
        CDialogHarness h(FixtureTables(TWO_ADAPTERS));
        ASSERT_TRUE(h.Open());
        PutUnit(h, 0, c.nType, c.nModel, c.nMode);
        h.ClickLine(0);
        // The null path stands for a cancelled file dialog. The refused unit never gets as far as
        // using this answer.
        h.Prompts().AnswerFile(QString());
        QTest::mouseClick(h.Write(), Qt::LeftButton);
        ASSERT_EQ(h.Prompts().shown.size(), 1u);
        EXPECT_EQ(h.Prompts().shown[0].eKind, c.eShown);
        QWidget* pFocus = QApplication::focusWidget();
        // The text after << is evaluated only when the check fails, and it can fail only with a
        // focus widget present, so the null case never reaches objectName().
        EXPECT_TRUE(pFocus == nullptr || pFocus->window() != &h.Dlg()) << pFocus->objectName().toStdString();
        for (int nKey : {Qt::Key_Return, Qt::Key_Enter})
            h.Key(nKey);
        EXPECT_EQ(h.Prompts().shown.size(), 1u) << "Enter started nothing";
        EXPECT_FALSE(h.Dlg().WorkerRunning());
        EXPECT_TRUE(h.Dlg().isVisible());
    }
}

// With a button focused, a plain letter acts as the mnemonic of a control, as
// the platform's dialog manager does; the list and the selector keep their letters.
TEST(DialogKeys, PlainLettersOnAFocusedButtonAreTheMnemonics)
{
    enum OUTCOME { SEARCHES, WRITES, SELECTOR_FOCUSED, NOTHING };
    // Shift makes no difference to the letter, whereas Ctrl turns it into another key combination
    // that does nothing. Q belongs to no control. In the list and the selector even S, W and N
    // must start no command and move no focus.
    const struct {
        const char* pszFocus;
        int nKey;
        Qt::KeyboardModifiers modifiers;
        OUTCOME eOutcome;
    } cases[] = {
        {"IDC_SEARCH", Qt::Key_S, Qt::NoModifier, SEARCHES},
        {"IDC_WRITE", Qt::Key_S, Qt::NoModifier, SEARCHES},
        {"IDC_WRITE", Qt::Key_S, Qt::ShiftModifier, SEARCHES},
        {"IDC_SEARCH", Qt::Key_W, Qt::NoModifier, WRITES},
        {"IDC_WRITE", Qt::Key_W, Qt::NoModifier, WRITES},
        {"IDC_SEARCH", Qt::Key_N, Qt::NoModifier, SELECTOR_FOCUSED},
        {"IDC_WRITE", Qt::Key_N, Qt::NoModifier, SELECTOR_FOCUSED},
        {"IDC_SEARCH", Qt::Key_S, Qt::ControlModifier, NOTHING},
        {"IDC_SEARCH", Qt::Key_Q, Qt::NoModifier, NOTHING},
        {"IDC_DEVICE_LIST", Qt::Key_S, Qt::NoModifier, NOTHING},
        {"IDC_DEVICE_LIST", Qt::Key_W, Qt::NoModifier, NOTHING},
        {"IDC_ADAPTER", Qt::Key_S, Qt::NoModifier, NOTHING},
        {"IDC_ADAPTER", Qt::Key_N, Qt::NoModifier, NOTHING},
    };
    for (const auto& c : cases) {
        // Qt's key codes for letters equal their upper-case ASCII codes, so the cast yields a
        // readable letter for the trace.
        SCOPED_TRACE(std::string(c.pszFocus) + " " + static_cast<char>(c.nKey) + " " +
                     std::to_string(static_cast<int>(c.modifiers)));
        CSimUnits units;
        ASSERT_TRUE(units.Start({}));
        // Some cases start a real search, so the adapter tables are those of the simulated units
        // on loopback. The harness is declared after the units and so destroyed before them: a
        // search still running is stopped while its units exist.
        CDialogHarness h(units.Tables(), units.Options());
        ASSERT_TRUE(h.Open());
        // A refused unit, selected: the write command then ends with its message.
        PutUnit(h, 0, DEVTYPE_S, 1, MODE_NORMAL);
        h.List()->setCurrentRow(0);
        ASSERT_TRUE(h.Write()->isEnabled());
        QWidget* pFocus = h.Dlg().findChild<QWidget*>(QString::fromUtf8(c.pszFocus));
        pFocus->setFocus();
        ASSERT_TRUE(WaitUntil([&] { return QApplication::focusWidget() == pFocus; }, 2000));
        QTest::keyClick(pFocus, static_cast<Qt::Key>(c.nKey), c.modifiers);
        // A search without units may already be over when this line runs, so a finished one counts
        // as well as a running one. Comparing with the outcome also proves that the other keys
        // started none.
        EXPECT_EQ(h.Dlg().WorkerRunning() || h.Ends() > 0, c.eOutcome == SEARCHES);
        // The expected refusal comes from the same rule the write command applies to this unit, so
        // a change of wording there needs no change here. For every other outcome the list must be
        // empty.
        EXPECT_EQ(h.Prompts().Texts(PROMPT_MESSAGE),
                  c.eOutcome == WRITES ? QStringList{QString::fromStdString(JudgeWrite(g_Devices[0], false).strText)}
                                       : QStringList{});
        if (c.eOutcome == SELECTOR_FOCUSED) {
            EXPECT_EQ(QApplication::focusWidget(), h.Adapter());
        }
        if (c.eOutcome == NOTHING) {
            EXPECT_EQ(QApplication::focusWidget(), pFocus);
            EXPECT_EQ(h.Adapter()->currentIndex(), 0);
        }
        EXPECT_TRUE(h.Dlg().isVisible());
    }
}

TEST(DialogKeys, SelectingALineEnablesWriteAndLosingTheSelectionDisablesIt)
{
    CDialogHarness h(FixtureTables(TWO_ADAPTERS));
    ASSERT_TRUE(h.Open());
    // Lines as a search leaves them (the list itself does not care where they came from).
    h.List()->addItem(QStringLiteral("line 0"));
    h.List()->addItem(QStringLiteral("line 1"));
    h.ClickLine(1);
    EXPECT_EQ(h.Dlg().SelectedLine(), 1);
    EXPECT_TRUE(h.Write()->isEnabled());
    // clearSelection() removes the selection but leaves the list's current row where it was.
    // SelectedLine() can return -1 here only if it goes by the selection and not by the current
    // row.
    h.List()->clearSelection();
    EXPECT_EQ(h.Dlg().SelectedLine(), -1);
    EXPECT_FALSE(h.Write()->isEnabled());
}

struct FILTER_CASE {
    const char* pszTemplate;
    QStringList expected;
};

TEST(Prompts, FileDialogFiltersKeepTheirDescriptions)
{
    // A template is a series of description and pattern pairs separated by bars and closed by two.
    // A description that already names its pattern in brackets is kept letter for letter; one
    // without, such as "Images", gets it appended, giving "Images (*.bin)".
    const FILTER_CASE cases[] = {
        {"Firmware file (QUIVO_C13*.bin)|QUIVO_C13*.bin||", {"Firmware file (QUIVO_C13*.bin)"}},
        {"Firmware file (*.bin)|*.bin||", {"Firmware file (*.bin)"}},
        {"Firmware file (*.bin)|*.bin|all files(*.*)|*.*||", {"Firmware file (*.bin)", "all files(*.*)"}},
        {"Images|*.bin||", {"Images (*.bin)"}},
    };
    for (const FILTER_CASE& c : cases)
        EXPECT_EQ(NameFiltersFromTemplate(QString::fromUtf8(c.pszTemplate)), c.expected) << c.pszTemplate;
}

TEST(Prompts, AllFilesMatchesNamesWithoutAnExtensionToo)
{
    // As a wildcard, "*.*" demands a dot in the name and would miss a file called "noext", so it
    // becomes "*". Several patterns of one filter stay together in a single entry, separated by
    // their semicolon.
    const struct {
        const char* pszTemplate;
        QStringList expected;
    } cases[] = {
        {"Firmware file (QUIVO_C13*.bin)|QUIVO_C13*.bin||", {"QUIVO_C13*.bin"}},
        {"Firmware file (*.bin)|*.bin|all files(*.*)|*.*||", {"*.bin", "*"}},
        {"Images|*.bin;*.img||", {"*.bin;*.img"}},
    };
    for (const auto& c : cases)
        EXPECT_EQ(MatchPatternsFromTemplate(QString::fromUtf8(c.pszTemplate)), c.expected) << c.pszTemplate;
}

// The real file dialog: under "all files(*.*)" a file without an extension is
// listed, under the firmware filter it is not; the filter's text stays.
TEST(Prompts, TheFileDialogListsFilesWithoutAnExtensionUnderAllFiles)
{
    CTempFile noExt("noext", 10);
    const QString dir = QFileInfo(noExt.Path()).absolutePath();
    const QString bin = dir + QStringLiteral("/a.bin");
    QFile(noExt.Path()).copy(bin);
    // The flags start with the values that fail the checks at the end, so the test cannot pass if
    // the timer's code never gets to the dialog.
    bool bBinListed = false;
    bool bNoExtUnderBin = true;
    bool bNoExtUnderAll = false;
    QStringList texts;
    // chooseFile() blocks in the dialog's own event loop, so the work on the dialog is queued
    // beforehand and runs inside that loop. The captured locals stay valid, because the function
    // waits there until the dialog is rejected.
    QTimer::singleShot(0, [&] {
        auto* pDlg = qobject_cast<QFileDialog*>(QApplication::activeModalWidget());
        if (pDlg == nullptr)
            return;
        auto* pModel = pDlg->findChild<QFileSystemModel*>();
        // Both lookups reach into Qt's own file dialog, the combo box by the object name Qt gives
        // it. A native dialog of the platform would have neither child.
        auto* pCombo = pDlg->findChild<QComboBox*>(QStringLiteral("fileTypeCombo"));
        // The names the dialog lists in the folder.
        auto listed = [&] {
            QStringList names;
            const QModelIndex folder = pModel->index(dir);
            for (int i = 0; i < pModel->rowCount(folder); ++i)
                names << pModel->index(i, 0, folder).data().toString();
            return names;
        };
        if (pModel != nullptr && pCombo != nullptr) {
            for (int i = 0; i < pCombo->count(); ++i)
                texts << pCombo->itemText(i);
            // The file system model fills in the background, so the listing has to be awaited.
            // Once a.bin is in, the absence of "noext" on the next line says something about the
            // filter and not about a folder still loading.
            bBinListed = QTest::qWaitFor([&] { return listed().contains(QStringLiteral("a.bin")); }, 10000);
            bNoExtUnderBin = listed().contains(QStringLiteral("noext"));
            pCombo->setFocus();
            // The key moves to the second filter as a user would. Setting the index from code
            // would not emit activated, the signal by which the file dialog applies a filter.
            QTest::keyClick(pCombo, Qt::Key_Down);
            bNoExtUnderAll = QTest::qWaitFor([&] { return listed().contains(QStringLiteral("noext")); }, 10000);
        }
        // Runs even when the model or the combo box was not found, since chooseFile() would
        // otherwise never return.
        pDlg->reject();
    });
    QString path;
    QtPrompts(nullptr).chooseFile(QString::fromUtf8("Firmware file (*.bin)|*.bin|all files(*.*)|*.*||"),
                                  QStringLiteral("bin"), dir, &path);
    QFile::remove(bin);
    EXPECT_EQ(texts, (QStringList{"Firmware file (*.bin)", "all files(*.*)"}));
    EXPECT_TRUE(bBinListed);
    EXPECT_FALSE(bNoExtUnderBin);
    EXPECT_TRUE(bNoExtUnderAll);
}

// Boxes carry the program file's name; one told before the window is up is centred on the screen.
TEST(Prompts, BoxesAreCaptionedWithTheProgramFileAndCentredBeforeTheWindowShows)
{
    EXPECT_EQ(MessageCaption(), QStringLiteral("app_qt_tests"));
    // The owner is never shown and so stands for a dialog that reports something before its window
    // is up. In that state the box must have no parent, because a hidden window gives it nothing
    // to be centred on.
    QWidget hiddenOwner;
    QString caption;
    bool bOwned = true;
    QPoint offCentre;
    // message() blocks until its box is closed, so the inspection is queued first and closes the
    // box itself at the end.
    QTimer::singleShot(0, [&] {
        QWidget* pBox = QApplication::activeModalWidget();
        if (pBox == nullptr)
            return;
        caption = pBox->windowTitle();
        bOwned = pBox->parentWidget() != nullptr;
        offCentre = pBox->geometry().center() - pBox->screen()->availableGeometry().center();
        pBox->close();
    });
    QtPrompts(&hiddenOwner).message(QStringLiteral("notice"));
    EXPECT_EQ(caption, QStringLiteral("app_qt_tests"));
    EXPECT_FALSE(bOwned);
    // The length is the sum of both distances, which leaves room for rounding: an offset of 2 and
    // -2 still passes, one of 3 and 2 does not.
    EXPECT_LE(offCentre.manhattanLength(), 4) << offCentre.x() << "," << offCentre.y();
}

TEST(DialogUnits, FontChoiceFallsBackInOrder)
{
    const QStringList japanese{QStringLiteral("Droid Sans Fallback"), QStringLiteral("IPAGothic")};
    // The order is the template's face, then IPAPGothic, then the first family of the Japanese
    // list, and finally an empty name. With only DejaVu Sans installed the third step returns
    // Droid Sans Fallback, as it stands before IPAGothic.
    EXPECT_EQ(ChooseDialogFontFamily({QStringLiteral("ＭＳ Ｐゴシック"), QStringLiteral("IPAPGothic")}, japanese),
              QStringLiteral("ＭＳ Ｐゴシック"));
    EXPECT_EQ(ChooseDialogFontFamily({QStringLiteral("DejaVu Sans"), QStringLiteral("IPAPGothic")}, japanese),
              QStringLiteral("IPAPGothic"));
    EXPECT_EQ(ChooseDialogFontFamily({QStringLiteral("DejaVu Sans")}, japanese), QStringLiteral("Droid Sans Fallback"));
    EXPECT_EQ(ChooseDialogFontFamily({QStringLiteral("DejaVu Sans")}, {}), QString());
}

TEST(DialogUnits, ScaleByAQuarterOfTheBaseWidthAndAnEighthOfTheHeight)
{
    // With this base a horizontal unit is 6/4 = 1.5 pixels and a vertical one 13/8 = 1.625. In the
    // first case 5 gives 7.5 and becomes 8, 75 gives 121.875 and becomes 122, 245 gives 367.5 and
    // becomes 368, and 135 gives 219.375 and becomes 219; halves are rounded up.
    const DIALOG_BASE_UNITS base{6, 13};
    EXPECT_EQ(DluToPixels(base, 5, 75, 245, 135), QRect(8, 122, 368, 219));
    EXPECT_EQ(DluToPixels(base, 0, 0, 359, 240), QRect(0, 0, 539, 390));
    EXPECT_EQ(DluToPixels(base, 1, 1, 2, 3), QRect(2, 2, 3, 5)) << "rounded to the nearest pixel";
}

} // namespace
