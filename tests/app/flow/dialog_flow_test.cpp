// The window's flow without a toolkit, against a fake view: start-up, keys,
// refusals, a search and a write on simulated units, the close during both,
// and the digest's error box. Built in every preset, the thread sanitizer's included.
#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include "app/flow/dialog_flow.h"
#include "app/flow/window_state.h"
#include "app/flow/write_command.h"
#include "discovery/device_table.h"
#include "fake_view.h"
#include "sim/update_service.h"
#include "support/env_guard.h"
#include "support/sim_segment.h"
#include "support/test_files.h"
#include "update/digest.h"
#include "update/history.h"
#include "update/result_codes.h"
#include "update/write_rules.h"

namespace {

// The text of the last message box after a write that reports RESULT_OK; the next one goes with
// RESULT_COMM_ERROR.
const std::string OK_TEXT = "正常終了";
const std::string COMM_ERROR_TEXT = "通信エラー";

// A view and its flow; the flow goes first, while the view still serves it.
struct FLOW_UNDER_TEST {
    // The flow is built on the view, and the view then gets the flow's address, so the link back
    // can be made only here, once both exist. The callbacks just record. Tests click, pump the
    // view until nEnds or reports grows, and then look at what the view and the vectors hold.
    explicit FLOW_UNDER_TEST(const FLOW_OPTIONS& options) : flow(view, options)
    {
        view.pFlow = &flow;
        flow.onUiState = [this](int nState) { states.push_back(nState); };
        flow.onWorkerEnded = [this] { ++nEnds; };
        flow.onWriteReported = [this](int nResult) { reports.push_back(nResult); };
    }
    // The window's state is process-wide: the next test finds it as the program starts.
    ~FLOW_UNDER_TEST()
    {
        // The worker ends before the globals are cleared, so that nothing it does can overlap with
        // the clearing. It also ends while the vectors its callbacks fill still exist.
        flow.StopWorker();
        std::memset(g_Devices, 0, sizeof(g_Devices));
        std::memset(g_szLocalAddr, 0, sizeof(g_szLocalAddr));
    }

    // Clicks Search and serves the window until the job has ended.
    bool SearchAndWait()
    {
        // Counted before the click, so that the end of an earlier search is not taken for this
        // one: with nEnds at 1, the wait is over at 2. The result is false if Pump gives up first.
        const int n = nEnds;
        flow.OnSearchClicked();
        return view.Pump([&] { return nEnds > n; });
    }
    void Select(int nLine)
    {
        // Changing the fake's selection does not tell the flow, so the handler is called by hand,
        // as a toolkit would do. A line of -1 means that nothing is selected.
        view.nDevice = nLine;
        flow.OnDeviceSelChange();
    }

    // Members are destroyed in reverse order, so the view must stay declared before the flow that
    // uses it.
    CFakeView view;
    CDialogFlow flow;
    std::vector<int> states;
    std::vector<int> reports;
    int nEnds = 0;
};

FLOW_OPTIONS OptionsFor(const SYSTEM_TABLES* pTables, const UNIT_ENDPOINTS& endpoints = UNIT_ENDPOINTS{})
{
    // The options hold a pointer to the tables, not a copy. The tables must therefore outlive the
    // flow, and the tests declare them before it.
    FLOW_OPTIONS o;
    o.pTables = pTables;
    o.endpoints = endpoints;
    // 1, 0, 4, 0 makes "Version 1.04", the status text that the tests expect when the window is
    // idle.
    o.awFileVersion[0] = 1;
    o.awFileVersion[1] = 0;
    o.awFileVersion[2] = 4;
    o.awFileVersion[3] = 0;
    return o;
}

// One start-up: what the system reports, and what OnInitDialog must return, list and say. Having
// no adapter ends the start with a message, while unreadable records end it without a box, so that
// the caller has just the return value to go by.
struct INIT_CASE {
    const char* pszName;
    std::vector<FIXTURE_ADAPTER> adapters;
    bool bRecordsReadable;
    bool bDemo;
    int nExpected;
    std::vector<std::string> lines;
    std::vector<std::string> messages;
};

TEST(DialogFlowStart, SelectorLinesAndTheReasonsToEnd)
{
    const INIT_CASE cases[] = {
        {"two adapters", {{"192.0.2.10", "LAN"}, {"198.51.100.7", "WLAN"}}, true, false, INIT_OK,
         {"192.0.2.10 (LAN)", "198.51.100.7 (WLAN)"}, {}},
        {"no adapter", {}, true, false, INIT_NO_ADAPTER, {}, {NO_ADAPTER_TEXT}},
        {"unreadable records", {{"192.0.2.10", "LAN"}}, false, false, INIT_RECORDS_UNREADABLE, {}, {}},
        // The demo never lists a real adapter beside its own line.
        {"demo", {{"192.0.2.10", "LAN"}}, true, true, INIT_OK, {"127.0.0.2 (demo)"}, {}},
    };
    for (const INIT_CASE& c : cases) {
        SCOPED_TRACE(c.pszName);
        SYSTEM_TABLES tables = FixtureTables(c.adapters);
        tables.bAdapterRecordsOk = c.bRecordsReadable;
        FLOW_OPTIONS options = OptionsFor(&tables);
        if (c.bDemo) {
            // The adapter stays in the tables on purpose: the case proves that own lines replace
            // the real ones instead of joining them.
            options.ownLines = {OwnSelectorLine("127.0.0.2", "demo", UNIT_ENDPOINTS{}, nullptr)};
        }
        FLOW_UNDER_TEST t(options);
        EXPECT_EQ(t.flow.OnInitDialog(), c.nExpected);
        EXPECT_EQ(t.view.adapterLines, c.lines);
        std::vector<std::string> messages;
        for (const BOX& b : t.view.boxes)
            messages.push_back(b.text);
        EXPECT_EQ(messages, c.messages);
        // A successful start selects the first line by itself. The local address is that line's
        // text up to the first blank, without the adapter's name in brackets.
        if (c.nExpected == INIT_OK) {
            EXPECT_EQ(t.view.nAdapter, 0);
            EXPECT_EQ(std::string(g_szLocalAddr), c.lines[0].substr(0, c.lines[0].find(' ')));
        }
    }
}

TEST(DialogFlowStart, IdleStateVersionTextAndFocus)
{
    const SYSTEM_TABLES tables = FixtureTables({{"192.0.2.10", "LAN"}, {"198.51.100.7", "WLAN"}});
    FLOW_UNDER_TEST t(OptionsFor(&tables));
    ASSERT_EQ(t.flow.OnInitDialog(), INIT_OK);
    EXPECT_EQ(t.flow.VersionText(), "Version 1.04");
    EXPECT_EQ(t.view.status, "Version 1.04");
    EXPECT_TRUE(t.view.enabled[IDC_ADAPTER]);
    EXPECT_TRUE(t.view.enabled[IDC_SEARCH]);
    EXPECT_TRUE(t.view.enabled[IDC_DEVICE_LIST]);
    EXPECT_FALSE(t.view.enabled[IDC_WRITE]);
    EXPECT_FALSE(t.view.shown[IDC_LOG]);
    EXPECT_FALSE(t.view.shown[IDC_PROGRESS]);
    EXPECT_TRUE(t.view.shown[IDC_STATUS]);
    EXPECT_EQ(t.view.nFocus, IDC_SEARCH);
    // The start reports the idle state exactly once. The search test relies on this entry when it
    // expects idle, searching, idle.
    EXPECT_EQ(t.states, std::vector<int>{UI_IDLE});

    // The second line's address becomes the local address.
    t.view.nAdapter = 1;
    // Moving the fake's selection changes nothing yet; this handler is what carries the address
    // over into g_szLocalAddr.
    t.flow.OnAdapterSelChange();
    EXPECT_STREQ(g_szLocalAddr, "198.51.100.7");
    // Write follows the device list's selection.
    t.view.devices = {"a", "b"};
    t.Select(1);
    EXPECT_TRUE(t.view.enabled[IDC_WRITE]);
    t.Select(-1);
    EXPECT_FALSE(t.view.enabled[IDC_WRITE]);
    EXPECT_EQ(t.view.nOffThread, 0);
}

// Keys typed into a fresh window and the step they leave. nStep is the number of keys still
// missing: 2 after M, 1 after X and 0 once unlocked.
struct KEY_CASE {
    const char* pszKeys;
    bool bAltOnX;
    int nStep;
    bool bMarked;
};

TEST(DialogFlowKeys, TheUnlockSequenceMXP)
{
    // A key out of turn neither advances the sequence nor resets it. In MPX the early P is passed
    // over and X still counts, which leaves 1. In XMP only M counts, which leaves 2. Repeated keys
    // do no harm either, so MMXXPP unlocks.
    const KEY_CASE cases[] = {
        {"MXP", false, 0, true},
        {"MMXXPP", false, 0, true},
        {"MPX", false, 1, false},
        {"XMP", false, 2, false},
        {"PXM", false, 2, false},
        {"MXP", true, 2, false},     // Alt+X is a system key
        {"", false, UNLOCK_LOCKED, false},
    };
    const SYSTEM_TABLES tables = FixtureTables({{"192.0.2.10", "LAN"}});
    for (const KEY_CASE& c : cases) {
        SCOPED_TRACE(c.pszKeys);
        FLOW_UNDER_TEST t(OptionsFor(&tables));
        ASSERT_EQ(t.flow.OnInitDialog(), INIT_OK);
        // The keys are watched but not taken: false lets the focused control have them as well.
        // Alt is reported for X alone, so in the Alt case M still counts and the step stops at 2.
        for (const char* p = c.pszKeys; *p != '\0'; ++p)
            EXPECT_FALSE(t.flow.PreTranslateKey(*p, IDC_DEVICE_LIST, c.bAltOnX && *p == 'X'));
        EXPECT_EQ(t.flow.UnlockStep(), c.nStep);
        EXPECT_EQ(t.view.status, c.bMarked ? "Version 1.04 *" : "Version 1.04");
    }
}

TEST(DialogFlowKeys, EnterRunsTheCommandOfTheFocusedControl)
{
    enum { NOTHING, SEARCH, WRITE };
    // Plain Enter is taken wherever the focus is, even where it runs no command. Enter with Alt is
    // passed on and starts nothing, not even on the Search button.
    const struct {
        int nFocus;
        bool bAlt;
        bool bTaken;
        int eCommand;
    } cases[] = {
        {IDC_SEARCH, false, true, SEARCH},
        {IDC_WRITE, false, true, WRITE},
        {IDC_DEVICE_LIST, false, true, WRITE},
        {IDC_ADAPTER, false, true, NOTHING},
        {IDC_LOG, false, true, NOTHING},
        {IDC_STATIC, false, true, NOTHING},
        {DLG_NO_FOCUS, false, true, NOTHING},
        {IDC_SEARCH, true, false, NOTHING},
    };
    // No unit answers on this block: a started search just waits until it is stopped.
    CSimSegment units;
    ASSERT_TRUE(units.Start({}));
    const SYSTEM_TABLES tables = units.Tables();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.nFocus);
        FLOW_UNDER_TEST t(OptionsFor(&tables, units.Endpoints()));
        ASSERT_EQ(t.flow.OnInitDialog(), INIT_OK);
        EXPECT_EQ(t.flow.PreTranslateKey(DLG_KEY_ENTER, c.nFocus, c.bAlt), c.bTaken);
        // The two commands are told apart by their effects: a search leaves a worker running,
        // while a write without a selected line leaves one message and no worker.
        EXPECT_EQ(t.flow.WorkerRunning(), c.eCommand == SEARCH);
        // A write with no line selected says so.
        EXPECT_EQ(t.view.Count(BOX_MESSAGE), c.eCommand == WRITE ? 1 : 0);
        if (c.eCommand == WRITE) {
            EXPECT_EQ(t.view.boxes[0].text, SELECT_DEVICE_TEXT);
        }
        t.flow.StopWorker();
        EXPECT_FALSE(t.flow.WorkerRunning());
    }
}

// Units of the kinds the write command treats differently.
enum : int {
    // These values are the simulator's unit numbers and index UNIT_LINES, so both lists must keep
    // the same order: U_D34 is 1, the second line, with model=34.
    U_WIFI,
    U_D34,
    U_S_NORMAL,
    U_D_SWITCH_F,
};

// The first two units differ in type. The last two are ones that the write rules refuse: type=S in
// mode=0 and type=D in mode=15.
const std::vector<std::string> UNIT_LINES = {
    "type=L ver=125 rssi=-48",
    "type=D ver=105 model=34 mode=3 rssi=-61",
    "type=S ver=210 model=2 mode=0",
    "type=D ver=105 model=35 mode=15",
};

class DialogFlowUnits : public ::testing::Test {
protected:
    // Tests call this themselves instead of having it run in SetUp, because some must change the
    // environment, the history path or the units first. It starts the units, builds a flow on
    // their tables and endpoints, and brings the window to its idle state.
    void Open(std::function<void(int, SIM_UNIT&)> adjust = {}, const SIM_CONFIG& config = SIM_CONFIG{})
    {
        ASSERT_TRUE(m_units.Start(UNIT_LINES, std::move(adjust), config));
        m_tables = m_units.Tables();
        // The options keep the address of m_tables, which is why the tables are a member and not a
        // local of this method.
        FLOW_OPTIONS options = OptionsFor(&m_tables, m_units.Endpoints());
        options.strHistoryPath = m_strHistory;
        m_pT = std::make_unique<FLOW_UNDER_TEST>(options);
        ASSERT_EQ(m_pT->flow.OnInitDialog(), INIT_OK);
    }
    void TearDown() override
    {
        if (m_pT) {
            EXPECT_EQ(m_pT->view.nOffThread, 0);
        }
        // m_dir and m_strHistory are declared after m_pT and would be destroyed before it.
        // Resetting it here ends the flow and its worker while the units, the tables and the
        // history's folder still exist.
        m_pT.reset();
    }
    // The list need not follow the order of UNIT_LINES, so a unit is found by its address. The
    // result is negative if the unit is not listed, and it holds only until the list changes: a
    // successful write removes a line and moves up those below.
    int Line(int nUnit) const { return LineOf(m_pT->view.devices, m_units.UnitAddr(nUnit)); }

    CSimSegment m_units;
    SYSTEM_TABLES m_tables;
    std::unique_ptr<FLOW_UNDER_TEST> m_pT;
    CTempDir m_dir{"quivo-flow-test"};
    // Built from m_dir, so it must stay declared after it. A test that wants another path sets it
    // before Open, which passes it to the flow.
    std::string m_strHistory = m_dir.Path() + "/state/history.jsonl";
};

TEST_F(DialogFlowUnits, SearchKeepsTheSearchingStateUntilItsLastLine)
{
    Open();
    FLOW_UNDER_TEST& t = *m_pT;
    // While the job runs, every control stays disabled and the status says so.
    bool bSeenBusy = false;
    bool bEnabledWhileSearching = false;
    // This replaces the recorder that FLOW_UNDER_TEST installed, so it has to go on filling states
    // itself.
    t.flow.onUiState = [&](int nState) {
        t.states.push_back(nState);
        if (nState == UI_SEARCHING)
            bSeenBusy = t.view.status == SEARCHING_TEXT;
    };
    const int n = t.nEnds;
    t.flow.OnSearchClicked();
    // The condition is also a probe: each time Pump evaluates it, it looks at the controls if
    // lines are already listed but the search is still on. That is the moment when a flow that
    // went by the list alone would enable them too early.
    ASSERT_TRUE(t.view.Pump([&] {
        if (t.flow.State() == UI_SEARCHING && !t.view.devices.empty()) {
            for (int nId : {IDC_ADAPTER, IDC_SEARCH, IDC_DEVICE_LIST, IDC_WRITE})
                bEnabledWhileSearching = bEnabledWhileSearching || t.view.enabled[nId];
        }
        return t.nEnds > n;
    }));
    EXPECT_TRUE(bSeenBusy);
    EXPECT_FALSE(bEnabledWhileSearching);
    EXPECT_EQ(t.states, (std::vector<int>{UI_IDLE, UI_SEARCHING, UI_IDLE}));
    ASSERT_EQ(t.view.devices.size(), UNIT_LINES.size());
    for (size_t i = 0; i < UNIT_LINES.size(); ++i) {
        // Line i shows entry i; the whole line is its tooltip.
        EXPECT_EQ(t.view.devices[i].rfind(std::string(g_Devices[i].szAddr) + " / ", 0), 0u) << t.view.devices[i];
        EXPECT_EQ(t.view.tooltips[i], t.view.devices[i]);
    }
    // Asks for each unit by address, since the size check above would also pass if one unit were
    // listed twice and another not at all.
    for (int nUnit = 0; nUnit < static_cast<int>(UNIT_LINES.size()); ++nUnit)
        EXPECT_GE(Line(nUnit), 0) << nUnit;
    EXPECT_EQ(t.view.status, "Version 1.04");
    EXPECT_TRUE(t.view.enabled[IDC_SEARCH]);
}

TEST_F(DialogFlowUnits, RefusalsStopBeforeTheFileDialog)
{
    Open();
    FLOW_UNDER_TEST& t = *m_pT;
    ASSERT_TRUE(t.SearchAndWait());
    for (int nUnit : {U_S_NORMAL, U_D_SWITCH_F}) {
        SCOPED_TRACE(nUnit);
        t.view.boxes.clear();
        const int nLine = Line(nUnit);
        ASSERT_GE(nLine, 0);
        // The expected text comes from the rules themselves, so the test checks that the window
        // shows the verdict, whatever its wording. The ASSERT after it keeps the case from losing
        // its point if the rules come to accept this unit.
        const WRITE_VERDICT verdict = JudgeWrite(g_Devices[nLine], false);
        ASSERT_NE(verdict.eCode, VERDICT_ACCEPTED);
        t.Select(nLine);
        t.flow.OnWriteClicked();
        // Exactly one box: a file dialog would have been recorded too, as BOX_FILE, ahead of the
        // message.
        ASSERT_EQ(t.view.boxes.size(), 1u);
        EXPECT_EQ(t.view.boxes[0].eKind, BOX_MESSAGE);
        EXPECT_EQ(t.view.boxes[0].text, verdict.strText);
        EXPECT_FALSE(t.flow.WorkerRunning());
    }
    // A file of another kind's name is refused after the file dialog.
    const std::string wrong = m_dir.Write("QUIVO_S_other.bin", ImageBytes(100));
    t.view.boxes.clear();
    // Queues the fake's answer to the file dialog. No answer to a confirmation is queued, because
    // the refusal must come before that question: the file name says S, and the unit is of type D.
    t.view.files.push_back(wrong);
    const int nD34 = Line(U_D34);
    t.Select(nD34);
    t.flow.OnWriteClicked();
    ASSERT_EQ(t.view.boxes.size(), 2u);
    EXPECT_EQ(t.view.boxes[0].eKind, BOX_FILE);
    EXPECT_EQ(t.view.boxes[0].ext, "bin");
    EXPECT_EQ(t.view.boxes[1].eKind, BOX_MESSAGE);
    EXPECT_FALSE(t.flow.WorkerRunning());
    EXPECT_TRUE(t.view.confirms.empty());
}

TEST_F(DialogFlowUnits, AWriteShowsItsProgressReportsSuccessAndRemovesTheLine)
{
    // Each answer of the unit, acknowledgements included, leaves 5 ms late, which stretches the
    // write so that its progress can be seen.
    Open([](int, SIM_UNIT& u) { u.update.nSlowMs = 5; });
    FLOW_UNDER_TEST& t = *m_pT;
    ASSERT_TRUE(t.SearchAndWait());
    const std::vector<uint8_t> image = ImageBytes(40 * 1024);
    const std::string path = m_dir.Write("QUIVO_D_flow.bin", image);
    t.view.files.push_back(path);
    t.view.confirms.push_back(true);
    const std::vector<std::string> before = t.view.devices;
    const int nLine = Line(U_D34);
    ASSERT_GE(nLine, 0);
    // Read before the write, because the removal of the line moves the table. It is empty if the
    // unit is on the last line, and then there is no entry below to compare.
    const std::string nextAddr = nLine + 1 < static_cast<int>(before.size()) ? g_Devices[nLine + 1].szAddr : "";
    t.Select(nLine);
    t.flow.OnWriteClicked();
    // Nothing has been pumped since the click, so these checks see the window just as the click
    // left it: timer on, progress in place of the status, and Search disabled.
    ASSERT_TRUE(t.flow.TimerActive());
    EXPECT_EQ(t.states.back(), UI_WRITING);
    EXPECT_TRUE(t.view.shown[IDC_PROGRESS]);
    EXPECT_FALSE(t.view.shown[IDC_STATUS]);
    EXPECT_FALSE(t.view.enabled[IDC_SEARCH]);
    ASSERT_TRUE(t.view.Pump([&] { return !t.reports.empty(); }));

    EXPECT_EQ(t.reports, std::vector<int>{RESULT_OK});
    EXPECT_EQ(t.view.boxes.back().eKind, BOX_MESSAGE);
    EXPECT_EQ(t.view.boxes.back().text, OK_TEXT);
    ASSERT_FALSE(t.view.progressValues.empty());
    // A value may repeat, as the timer can fire twice between two blocks, but the bar must not go
    // back.
    for (size_t i = 1; i < t.view.progressValues.size(); ++i)
        EXPECT_LE(t.view.progressValues[i - 1], t.view.progressValues[i]);
    EXPECT_EQ(t.view.progressValues.back(), 100);
    // The written line is gone and the table moved up with the list.
    std::vector<std::string> expected = before;
    expected.erase(expected.begin() + nLine);
    EXPECT_EQ(t.view.devices, expected);
    if (!nextAddr.empty()) {
        EXPECT_STREQ(g_Devices[nLine].szAddr, nextAddr.c_str());
    }
    // No line is selected after the removal, so Write is off although the window is idle again;
    // otherwise a second click could hit the unit that moved up.
    EXPECT_EQ(t.view.nDevice, -1);
    EXPECT_FALSE(t.view.enabled[IDC_WRITE]);
    EXPECT_TRUE(t.view.enabled[IDC_SEARCH]);
    EXPECT_FALSE(t.flow.TimerActive());
    EXPECT_FALSE(t.view.bTimerOn);
    EXPECT_EQ(t.flow.FirmwarePath(), path);
    // The simulator works on its own threads, so the test waits up to 5000 ms for the image
    // instead of expecting it to be stored when the window reports.
    ASSERT_TRUE(m_units.Sim().WaitForImages(U_D34, 1, 5000));
    EXPECT_EQ(m_units.Sim().Images(U_D34).front(), image);
}

// The write goes to the endpoints of the line the unit was found on, its update port included.
TEST_F(DialogFlowUnits, AUnitWhoseUpdatePortIsNot3232IsWritten)
{
    SIM_CONFIG config;
    config.wUpdatePort = 3233;
    Open({}, config);
    // Makes sure that the changed port reached the endpoints, since the flow learns it from them
    // alone.
    ASSERT_EQ(m_units.Endpoints().wUpdatePort, 3233);
    FLOW_UNDER_TEST& t = *m_pT;
    ASSERT_TRUE(t.SearchAndWait());
    const std::vector<uint8_t> image = ImageBytes(5000);
    t.view.files.push_back(m_dir.Write("QUIVO_D_port.bin", image));
    t.view.confirms.push_back(true);
    t.Select(Line(U_D34));
    t.flow.OnWriteClicked();
    ASSERT_TRUE(t.view.Pump([&] { return !t.reports.empty(); }));
    EXPECT_EQ(t.reports, std::vector<int>{RESULT_OK});
    ASSERT_TRUE(m_units.Sim().WaitForImages(U_D34, 1, 5000));
    EXPECT_EQ(m_units.Sim().Images(U_D34).front(), image);
}

TEST_F(DialogFlowUnits, TheDigestErrorOfTheUploadIsShownInAnErrorBoxOnTheUiThread)
{
    Open();
    FLOW_UNDER_TEST& t = *m_pT;
    ASSERT_TRUE(t.SearchAndWait());
    // An MD5 challenge makes the PC compute digests after the invitation, which is where the fault
    // must strike. The configuration is set after the search, so the write is the first to meet
    // it.
    SIM_UPDATE_CONFIG cfg;
    cfg.eAuth = SIM_AUTH_MD5;
    cfg.strPassword = "unit-password";
    // The file's digest is made before the invitation; the challenge's digests fail after it.
    cfg.onInvitation = [] { SetDigestFaultForTest(DIGEST_STEP_CREATE); };
    ASSERT_EQ(m_units.Sim().SetUpdateConfig(U_D34, cfg), 0);
    t.view.files.push_back(m_dir.Write("QUIVO_D_auth.bin", ImageBytes(2000)));
    t.view.confirms.push_back(true);
    t.Select(Line(U_D34));
    t.flow.OnWriteClicked();
    const bool bReported = t.view.Pump([&] { return !t.reports.empty(); });
    // The fault is cleared before the next ASSERT, which on failure would leave the test with the
    // fault still set for those that follow.
    SetDigestFaultForTest(DIGEST_STEP_NONE);
    ASSERT_TRUE(bReported);
    // The challenge takes more than one digest, so several may fail. The number of error boxes is
    // left open, but each one must name the step that failed.
    ASSERT_GE(t.view.Count(BOX_ERROR), 1);
    for (const BOX& b : t.view.boxes) {
        if (b.eKind == BOX_ERROR) {
            EXPECT_EQ(b.text, "CryptCreateHash");
        }
    }
    // The reply still went out and the unit refused it.
    EXPECT_EQ(t.reports[0], RESULT_COMM_ERROR);
    EXPECT_EQ(t.view.boxes.back().text, COMM_ERROR_TEXT);
}

TEST_F(DialogFlowUnits, ClosingDuringASearchStopsItAndShowsNothingMore)
{
    // Slow signal answers keep the job busy long after the discovery.
    Open([](int, SIM_UNIT& u) {
        u.nByteDelayMs = 400;
        u.uFaultCommands = SIM_CMD_RSSI;
    });
    FLOW_UNDER_TEST& t = *m_pT;
    t.flow.OnSearchClicked();
    // Waits for the searching state, so that the stop meets a job in progress and not one that has
    // yet to show itself.
    ASSERT_TRUE(t.view.Pump([&] { return t.flow.State() == UI_SEARCHING; }));
    ASSERT_TRUE(t.flow.WorkerRunning());
    t.flow.StopWorker();
    EXPECT_FALSE(t.flow.WorkerRunning());
    // Taken after the stop and before the drain, so that a difference further down can come only
    // from work that was still queued.
    const std::vector<std::string> lines = t.view.devices;
    const size_t nBoxes = t.view.boxes.size();
    const size_t nStates = t.states.size();
    // What the ended worker still queued finds a closed window.
    t.view.Drain();
    EXPECT_EQ(t.view.devices, lines);
    EXPECT_EQ(t.view.boxes.size(), nBoxes);
    EXPECT_EQ(t.states.size(), nStates);
    // A job stopped by the close is not announced as ended, so onWorkerEnded must not have run
    // even after the drain.
    EXPECT_EQ(t.nEnds, 0);
}

TEST_F(DialogFlowUnits, ClosingDuringAWriteStopsItAndReportsNothing)
{
    // With each answer 100 ms late, the 200 KiB image is still on its way when the stop comes.
    Open([](int, SIM_UNIT& u) { u.update.nSlowMs = 100; });
    FLOW_UNDER_TEST& t = *m_pT;
    ASSERT_TRUE(t.SearchAndWait());
    t.view.files.push_back(m_dir.Write("QUIVO_D_big.bin", ImageBytes(200 * 1024)));
    t.view.confirms.push_back(true);
    t.Select(Line(U_D34));
    t.flow.OnWriteClicked();
    // Progress of at least 2 shows that the upload itself is under way, so the stop falls into the
    // middle of the transfer and not before it.
    ASSERT_TRUE(t.view.Pump([&] { return t.view.nProgress >= 2; }));
    ASSERT_TRUE(t.flow.WorkerRunning());
    const size_t nBoxes = t.view.boxes.size();
    t.flow.StopWorker();
    EXPECT_FALSE(t.flow.WorkerRunning());
    // The timer is checked on both sides: the flow must regard it as stopped, and the view must
    // have been told to stop it. A timer left on would go on calling a flow whose job is gone.
    EXPECT_FALSE(t.flow.TimerActive());
    EXPECT_FALSE(t.view.bTimerOn);
    t.view.Drain();
    EXPECT_EQ(t.view.boxes.size(), nBoxes);
    EXPECT_TRUE(t.reports.empty());
    // An upload that was cut short must not count as an image at the unit.
    EXPECT_TRUE(m_units.Sim().Images(U_D34).empty());
}

} // namespace

namespace {

// Searches, selects the unit and writes the image; the result the window reported.
int WriteOnce(FLOW_UNDER_TEST& t, int nLine, const std::string& path)
{
    // The caller must have searched already, as nLine is a line of the current list. Both answers
    // are queued before the click because the file dialog and the confirmation ask for them during
    // the write command.
    t.view.files.push_back(path);
    t.view.confirms.push_back(true);
    t.Select(nLine);
    // Counted before the click, so that the report of an earlier write is not taken for this one.
    // If Pump gives up without a new report, the result is -1.
    const size_t n = t.reports.size();
    t.flow.OnWriteClicked();
    if (!t.view.Pump([&] { return t.reports.size() > n; }))
        return -1;
    return t.reports.back();
}

} // namespace

// Every upload the window starts leaves one record, whatever its result; a
// refusal before the upload leaves none, and the password is never in it.
TEST_F(DialogFlowUnits, EachUploadAttemptLeavesOneRecordInTheHistory)
{
    // The setting's password is read for the write; the unit fails the write
    // by refusing the invitation.
    CEnvGuard password("QUIVO_AUTH_PASSWORD", "flow-secret-pw");
    // The unit answers the invitation with strBadAnswer, "ERR" by default. The attempt thus fails
    // before any image data is sent, and must still be recorded.
    Open([](int nUnit, SIM_UNIT& u) {
        if (nUnit == U_D34)
            u.update.eFault = SIM_UPDATE_BAD_ANSWER;
    });
    FLOW_UNDER_TEST& t = *m_pT;
    ASSERT_TRUE(t.SearchAndWait());
    const std::string image = m_dir.Write("QUIVO_D_hist.bin", ImageBytes(3000));
    // Refused before the upload: no record.
    t.Select(Line(U_S_NORMAL));
    t.flow.OnWriteClicked();
    const int nLine = Line(U_D34);
    const std::string unitAddr = g_Devices[nLine].szAddr;
    ASSERT_NE(WriteOnce(t, nLine, image), RESULT_OK);

    HISTORY_CONTENTS contents;
    std::string error;
    ASSERT_EQ(ReadHistory(m_strHistory, HISTORY_FILTER{}, &contents, &error), HISTORY_READ_OK) << error;
    ASSERT_EQ(contents.records.size(), 1u);
    const HISTORY_RECORD& r = contents.records[0];
    EXPECT_EQ(r.strProgram, HISTORY_PROGRAM_WINDOW);
    EXPECT_EQ(r.strUnitAddr, unitAddr);
    EXPECT_EQ(r.strLocalAddr, g_szLocalAddr);
    EXPECT_EQ(r.strImagePath, image);
    EXPECT_EQ(r.qwImageSize, 3000u);
    // The 32 hex digits of the image's MD5 are there although the unit took no image, because the
    // digest is made before the invitation.
    EXPECT_EQ(r.strImageMd5.size(), 32u);
    EXPECT_NE(r.nResult, RESULT_OK);
    // The raw text is searched and not the parsed records, so that a password in a field the
    // reader passes over would be found as well.
    std::ifstream file(m_strHistory);
    const std::string text((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
    EXPECT_EQ(text.find("flow-secret-pw"), std::string::npos);
    // No box about the history: it was kept.
    for (const auto& box : t.view.boxes)
        EXPECT_EQ(box.text.find(m_strHistory), std::string::npos) << box.text;
}

// A history that cannot be written never stops a write: the result box comes
// first, then one box naming the file, once in the window's run.
TEST_F(DialogFlowUnits, AnUnwritableHistoryIsToldOnceAfterTheResultAndTheWriteStillSucceeds)
{
    // A folder where the file should be.
    m_strHistory = m_dir.Path() + "/taken";
    ASSERT_TRUE(std::filesystem::create_directories(m_strHistory));
    Open();
    FLOW_UNDER_TEST& t = *m_pT;
    const std::vector<uint8_t> bytes = ImageBytes(2000);
    const std::string image = m_dir.Write("QUIVO_D_nohist.bin", bytes);
    for (int nRun = 0; nRun < 2; ++nRun) {
        SCOPED_TRACE(nRun);
        // A successful write removes the unit's line, so the second run has to search again before
        // Line can find it. The window stays the same, which is what lets the test see that the
        // history box comes once.
        ASSERT_TRUE(t.SearchAndWait());
        t.view.boxes.clear();
        ASSERT_EQ(WriteOnce(t, Line(U_D34), image), RESULT_OK);
        std::vector<std::string> messages;
        for (const auto& box : t.view.boxes)
            if (box.eKind == BOX_MESSAGE)
                messages.push_back(box.text);
        ASSERT_GE(messages.size(), 1u);
        EXPECT_EQ(messages[0], OK_TEXT);
        if (nRun == 0) {
            ASSERT_EQ(messages.size(), 2u);
            EXPECT_NE(messages[1].find(m_strHistory), std::string::npos) << messages[1];
        } else {
            EXPECT_EQ(messages.size(), 1u);
        }
    }
    // Both runs must have reached the unit: two complete images, the second one equal to the file.
    ASSERT_TRUE(m_units.Sim().WaitForImages(U_D34, 2, 5000));
    EXPECT_EQ(m_units.Sim().Images(U_D34).back(), bytes);
}
