// The Win32 window under Wine: the dialog from the program's own resources,
// created on the test's thread and driven from a second one through its
// messages (controls by id, texts read back, boxes found and answered). These
// cases need no unit: fixture adapter tables, and a search that finds nobody.
#include <gtest/gtest.h>

#include <windows.h>
#include <commctrl.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <fstream>

#include "app/flow/version_text.h"
#include "app/win32/win32_text.h"
#include "app/win32/win32_version.h"
#include "app/flow/window_state.h"
#include "app/flow/write_command.h"
#include "app/win32/win32_program.h"
#include "quivo_version.h"
#include "resources/dialog_template.h"
#include "net/socket.h"
#include "update/result_codes.h"
#include "update/write_rules.h"
#include "window_driver.h"

namespace {

const std::vector<std::pair<std::string, std::string>> TWO_ADAPTERS = {{"127.0.0.2", "Loopback test"},
                                                                        {"192.0.2.10", "事務所 LAN"}};

std::string VersionLine()
{
    return FormatVersionText(QUIVO_VERSION_MAJOR, QUIVO_VERSION_MINOR, QUIVO_VERSION_BUILD, QUIVO_VERSION_REVISION);
}

// Options on fixture tables; a search reaches a loopback port where no unit answers.
struct WINDOW_FIXTURE {
    SYSTEM_TABLES tables;
    FLOW_OPTIONS options;
    explicit WINDOW_FIXTURE(const std::vector<std::pair<std::string, std::string>>& adapters = TWO_ADAPTERS)
        : tables(FixtureTables(adapters))
    {
        options.pTables = &tables;
        options.endpoints.strBroadcastAddr = "127.0.0.1";
        options.endpoints.wDiscoveryPort = 39;   // nobody listens there
    }
};

RECT DluRect(HWND hDlg, int x, int y, int cx, int cy)
{
    RECT r{x, y, x + cx, y + cy};
    MapDialogRect(hDlg, &r);
    return r;
}

RECT ClientRectOf(HWND hDlg, HWND hCtl)
{
    RECT r{};
    GetWindowRect(hCtl, &r);
    MapWindowPoints(HWND_DESKTOP, hDlg, reinterpret_cast<POINT*>(&r), 2);
    return r;
}

std::string ClassOf(HWND h)
{
    wchar_t sz[64] = {};
    GetClassNameW(h, sz, 64);
    return WideToUtf8(sz);
}

TEST(Win32Window, OpensWithTheTemplateOnLineZeroAndTheVersion)
{
    WINDOW_FIXTURE fx;
    std::memset(g_szLocalAddr, 0, sizeof(g_szLocalAddr));
    WINDOW_RUN run = RunWindow(fx.options, [&](CWindowDriver* d) {
        HWND hDlg = d->Dlg();
        EXPECT_EQ(d->WindowText(hDlg), DIALOG_CAPTION);
        // The template's client area, in the template's font.
        RECT client{};
        GetClientRect(hDlg, &client);
        const RECT want = DluRect(hDlg, 0, 0, DIALOG_WIDTH_DLU, DIALOG_HEIGHT_DLU);
        EXPECT_EQ(client.right, want.right);
        EXPECT_EQ(client.bottom, want.bottom);
        const LONG_PTR style = GetWindowLongPtrW(hDlg, GWL_STYLE);
        EXPECT_TRUE(style & WS_SYSMENU);
        EXPECT_FALSE(style & WS_MINIMIZEBOX);
        EXPECT_FALSE(style & WS_MAXIMIZEBOX);
        EXPECT_TRUE(GetWindowLongPtrW(hDlg, GWL_EXSTYLE) & WS_EX_APPWINDOW);
        HFONT hFont = reinterpret_cast<HFONT>(SendMessageW(hDlg, WM_GETFONT, 0, 0));
        LOGFONTW lf{};
        ASSERT_NE(GetObjectW(hFont, sizeof(lf), &lf), 0);
        EXPECT_EQ(WideToUtf8(lf.lfFaceName), DIALOG_FONT_FACE);

        // Every control where the template puts it, with its kind and text.
        for (const DIALOG_CONTROL& c : DIALOG_CONTROLS) {
            if (c.nId == IDC_STATIC)
                continue;
            SCOPED_TRACE(c.pszObjectName);
            HWND h = d->Item(c.nId);
            ASSERT_NE(h, nullptr);
            const RECT r = ClientRectOf(hDlg, h);
            // The dialog manager maps the position and the size each on its own.
            const RECT at = DluRect(hDlg, c.x, c.y, 0, 0);
            const RECT size = DluRect(hDlg, 0, 0, c.cx, c.cy);
            EXPECT_EQ(r.left, at.left);
            EXPECT_EQ(r.top, at.top);
            EXPECT_EQ(r.right - r.left, size.right);
            if (c.eKind != CTL_COMBO) {   // the combo box's height is that of its opened list
                EXPECT_EQ(r.bottom - r.top, size.bottom);
            }
            const char* pszClass = c.eKind == CTL_COMBO      ? "ComboBox"
                                   : c.eKind == CTL_BUTTON   ? "Button"
                                   : c.eKind == CTL_LIST     ? "ListBox"
                                   : c.eKind == CTL_LOG      ? "Edit"
                                   : c.eKind == CTL_PROGRESS ? "msctls_progress32"
                                                             : "Static";
            EXPECT_STRCASEEQ(ClassOf(h).c_str(), pszClass);
            if (c.eKind == CTL_BUTTON || c.eKind == CTL_PROGRESS) {
                EXPECT_EQ(d->Text(c.nId), c.pszText);
            }
        }
        EXPECT_EQ(d->WindowText(GetDlgItem(hDlg, IDC_STATIC)), DIALOG_CONTROLS[0].pszText);

        EXPECT_EQ(d->AdapterLines(), (std::vector<std::string>{"127.0.0.2 (Loopback test)", "192.0.2.10 (事務所 LAN)"}));
        EXPECT_EQ(d->AdapterSelection(), 0);
        EXPECT_TRUE(d->Enabled(IDC_ADAPTER));
        EXPECT_TRUE(d->Enabled(IDC_SEARCH));
        EXPECT_TRUE(d->Enabled(IDC_DEVICE_LIST));
        EXPECT_FALSE(d->Enabled(IDC_WRITE));
        EXPECT_FALSE(d->Visible(IDC_PROGRESS));
        EXPECT_FALSE(d->Visible(IDC_LOG));
        EXPECT_TRUE(d->Visible(IDC_STATUS));
        EXPECT_EQ(d->Text(IDC_STATUS), VersionLine());
        EXPECT_EQ(d->FocusId(), IDC_SEARCH);
        EXPECT_EQ(SendMessageW(d->Item(IDC_PROGRESS), PBM_GETRANGE, FALSE, 0), 100);
        EXPECT_TRUE(d->OpenBoxes().empty());
    });
    EXPECT_EQ(run.nInit, INIT_OK);
    EXPECT_STREQ(g_szLocalAddr, "127.0.0.2");
    EXPECT_TRUE(run.bDriverDone);
}

TEST(Win32Window, TheProgramFileCarriesItsVersionAndIcon)
{
    uint16_t w[4] = {9, 9, 9, 9};
    ASSERT_TRUE(ReadFileVersion(std::wstring(), w));
    EXPECT_EQ(w[0], QUIVO_VERSION_MAJOR);
    EXPECT_EQ(w[1], QUIVO_VERSION_MINOR);
    EXPECT_EQ(w[2], QUIVO_VERSION_BUILD);
    EXPECT_EQ(w[3], QUIVO_VERSION_REVISION);
    EXPECT_EQ(FormatVersionText(w[0], w[1], w[2], w[3]), "Version 1.04");
    EXPECT_NE(LoadIconW(GetModuleHandleW(nullptr), MAKEINTRESOURCEW(IDR_MAINFRAME)), nullptr);

    // A file without a version resource leaves the numbers as they were.
    wchar_t szDir[MAX_PATH] = {}, szFile[MAX_PATH] = {};
    GetTempPathW(MAX_PATH, szDir);
    GetTempFileNameW(szDir, L"qv", 0, szFile);
    uint16_t v[4] = {7, 7, 7, 7};
    EXPECT_FALSE(ReadFileVersion(szFile, v));
    EXPECT_EQ(v[0], 7);
    EXPECT_EQ(v[3], 7);
    DeleteFileW(szFile);
}

TEST(Win32Window, WithoutAnAdapterTellsTheUserAndEnds)
{
    WINDOW_FIXTURE fx(std::vector<std::pair<std::string, std::string>>{});
    bool bScriptRan = false;
    WINDOW_RUN run = RunWindow(fx.options, [&](CWindowDriver*) { bScriptRan = true; });
    EXPECT_EQ(run.nInit, INIT_NO_ADAPTER);
    EXPECT_FALSE(bScriptRan);
    ASSERT_EQ(run.initBoxes.size(), 1u);
    EXPECT_EQ(run.initBoxes[0].strText, NO_ADAPTER_TEXT);
    EXPECT_EQ(run.initBoxes[0].strCaption, WideToUtf8(ProgramFileTitle()));

    // Unreadable adapter records end the program without a box.
    fx.tables.bAdapterRecordsOk = false;
    run = RunWindow(fx.options, [](CWindowDriver*) {});
    EXPECT_EQ(run.nInit, INIT_RECORDS_UNREADABLE);
    EXPECT_TRUE(run.initBoxes.empty());
}

TEST(Win32Window, TheLettersMXPInThatOrderUnlock)
{
    struct {
        const char* pszKeys;
        int nStep;
    } cases[] = {
        {"MXP", 0}, {"MAXBP", 0}, {"MMXXPP", 0}, {"XPM", 2}, {"MPX", 1}, {"QZ", 3},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.pszKeys);
        WINDOW_FIXTURE fx;
        int nStep = -1;
        WINDOW_RUN run = RunWindow(fx.options, [&](CWindowDriver* d) {
            d->Keys(c.pszKeys);
            d->OnUi([&] { nStep = d->View().Flow().UnlockStep(); });
            EXPECT_EQ(d->Text(IDC_STATUS), c.nStep == 0 ? VersionLine() + " *" : VersionLine());
            // The letters go on to the focused control as usual; the window stays.
            EXPECT_FALSE(d->Closed());
        });
        EXPECT_EQ(nStep, c.nStep);
    }
}

TEST(Win32Window, EnterActsOnTheFocusedControlAndNeverCloses)
{
    // On the adapter selector Enter does nothing.
    {
        WINDOW_FIXTURE fx;
        WINDOW_RUN run = RunWindow(fx.options, [&](CWindowDriver* d) {
            d->Focus(IDC_ADAPTER);
            ASSERT_EQ(d->FocusId(), IDC_ADAPTER);
            d->Key(VK_RETURN);
            EXPECT_FALSE(d->Closed());
            EXPECT_TRUE(d->OpenBoxes().empty());
        });
        EXPECT_TRUE(run.states.size() == 1 && run.states[0] == UI_IDLE) << run.states.size();
    }
    // In the device list with no line selected it runs the write command, which asks for a unit.
    {
        WINDOW_FIXTURE fx;
        RunWindow(fx.options, [&](CWindowDriver* d) {
            d->Focus(IDC_DEVICE_LIST);
            d->Key(VK_RETURN);
            SHOWN_BOX box = d->WaitBox();
            ASSERT_NE(box.hWnd, nullptr);
            EXPECT_EQ(box.strText, SELECT_DEVICE_TEXT);
            EXPECT_EQ(box.strCaption, WideToUtf8(ProgramFileTitle()));
            EXPECT_EQ(box.hOwner, d->Dlg());
            EXPECT_TRUE(d->Answer(box, IDOK));
            EXPECT_FALSE(d->Closed());
        });
    }
    // On Search it starts a search; the window searches, then is idle again with the version.
    {
        WINDOW_FIXTURE fx;
        WINDOW_RUN run = RunWindow(fx.options, [&](CWindowDriver* d) {
            ASSERT_EQ(d->FocusId(), IDC_SEARCH);
            d->Key(VK_RETURN);
            // Searching, then idle again.
            ASSERT_TRUE(CWindowDriver::WaitFor([&] {
                const std::vector<int> states = d->States();
                return states.size() >= 3 && states.back() == UI_IDLE;
            }));
            EXPECT_EQ(d->Text(IDC_STATUS), VersionLine());
            EXPECT_TRUE(d->Enabled(IDC_SEARCH));
            EXPECT_FALSE(d->Closed());
            EXPECT_TRUE(d->DeviceLines().empty());
        });
        ASSERT_GE(run.states.size(), 3u);
        EXPECT_EQ(run.states[1], UI_SEARCHING);
        EXPECT_EQ(run.states.back(), UI_IDLE);
    }
}

// A unit in the table and the list, as a search leaves them.
void PutUnit(CWindowDriver* d, int i, const DEVICE_INFO& dev, const std::string& line)
{
    d->OnUi([&] {
        g_Devices[i] = dev;
        d->View().AddDevice(line);
    });
}

DEVICE_INFO Unit(int32_t nType, int32_t nModel, int32_t nMode, int32_t nVersion = 100)
{
    DEVICE_INFO dev{};
    std::strcpy(dev.szAddr, "127.0.0.1");
    dev.nType = nType;
    dev.nModel = nModel;
    dev.nMode = nMode;
    dev.nVersion = nVersion;
    return dev;
}

// A line wider than the list is never shortened and has no horizontal scroll
// bar: the tooltip over each line gives its whole text.
TEST(Win32Window, EachDeviceLineHasItsWholeTextAsItsTooltip)
{
    const std::string longLine =
        "255.255.255.254 / 02-00-00-00-00-0B / QZ-M01 / ver. 2.10 / UPDATE / PASSWORD / and a little more";
    const std::string shortLine = "10.0.0.1 / 02-00-00-00-00-0C / QZ-M01 / ver. 2.11 / NORMAL";
    WINDOW_FIXTURE fx;
    RunWindow(fx.options, [&](CWindowDriver* d) {
        PutUnit(d, 0, Unit(DEVTYPE_S, 1, MODE_UPDATE | MODE_PASSWORD), longLine);
        PutUnit(d, 1, Unit(DEVTYPE_S, 1, MODE_NORMAL), shortLine);
        HWND hList = d->Item(IDC_DEVICE_LIST);
        EXPECT_EQ(GetWindowLongW(hList, GWL_STYLE) & WS_HSCROLL, 0);
        d->OnUi([&] {
            ASSERT_NE(d->View().DeviceTip(), nullptr);
            EXPECT_EQ(SendMessageW(d->View().DeviceTip(), TTM_GETTOOLCOUNT, 0, 0), 1);
            RECT rList{};
            GetClientRect(hList, &rList);
            const std::string lines[] = {longLine, shortLine};
            for (int i = 0; i < 2; ++i) {
                RECT r{};
                ASSERT_NE(SendMessageW(hList, LB_GETITEMRECT, i, reinterpret_cast<LPARAM>(&r)), LB_ERR);
                EXPECT_EQ(WideToUtf8(d->View().DeviceTipAt(POINT{(r.left + r.right) / 2, (r.top + r.bottom) / 2})),
                          lines[i]);
            }
            // Below the last line there is no tip.
            EXPECT_TRUE(d->View().DeviceTipAt(POINT{rList.right / 2, rList.bottom - 2}).empty());
        });
    });
}

TEST(Win32Window, RefusedUnitsAreToldAndNothingStarts)
{
    const DEVICE_INFO units[] = {
        Unit(DEVTYPE_S, 1, MODE_NORMAL),
        Unit(DEVTYPE_S, 1, MODE_UPDATE | MODE_PASSWORD),
        Unit(DEVTYPE_N, 1, 15),   // in TMODE
        Unit(DEVTYPE_D, 1, 15),   // the rotary switch at F
    };
    for (const DEVICE_INFO& dev : units) {
        const WRITE_VERDICT verdict = JudgeWrite(dev, false);
        SCOPED_TRACE(verdict.strText);
        ASSERT_EQ(verdict.eCode, VERDICT_REFUSED_UNIT) << "the fixture must be a unit that is refused";
        WINDOW_FIXTURE fx;
        WINDOW_RUN run = RunWindow(fx.options, [&](CWindowDriver* d) {
            PutUnit(d, 0, dev, "unit under test");
            d->SelectDevice(0);
            ASSERT_TRUE(d->Enabled(IDC_WRITE));
            d->Click(IDC_WRITE);
            SHOWN_BOX box = d->WaitBox();
            ASSERT_NE(box.hWnd, nullptr);
            EXPECT_EQ(box.strText, verdict.strText);
            EXPECT_EQ(box.hOwner, d->Dlg());
            EXPECT_TRUE(d->Answer(box, IDOK));
            d->Sync();
            EXPECT_TRUE(d->OpenBoxes().empty());
            EXPECT_EQ(d->DeviceLines().size(), 1u);
        });
        // Nothing went busy.
        for (int nState : run.states)
            EXPECT_EQ(nState, UI_IDLE);
        EXPECT_TRUE(run.reported.empty());
    }
}

TEST(Win32Window, EscAndTheCloseBoxEndTheWindow)
{
    {
        WINDOW_FIXTURE fx;
        WINDOW_RUN run = RunWindow(fx.options, [&](CWindowDriver* d) {
            d->Key(VK_ESCAPE);
            EXPECT_TRUE(CWindowDriver::WaitFor([&] { return d->Closed(); }));
        });
        EXPECT_TRUE(run.bDriverDone);
    }
    {
        WINDOW_FIXTURE fx;
        RunWindow(fx.options, [&](CWindowDriver* d) {
            PostMessageW(d->Dlg(), WM_SYSCOMMAND, SC_CLOSE, 0);
            EXPECT_TRUE(CWindowDriver::WaitFor([&] { return d->Closed(); }));
        });
    }
}

TEST(Win32Window, ClosingDuringASearchStopsItAndShowsNothing)
{
    WINDOW_FIXTURE fx;
    bool bRunningAtClose = false;
    WINDOW_RUN run = RunWindow(fx.options, [&](CWindowDriver* d) {
        d->Click(IDC_SEARCH);
        ASSERT_TRUE(CWindowDriver::WaitFor([&] { return d->Text(IDC_STATUS) == SEARCHING_TEXT; }));
        d->OnUi([&] { bRunningAtClose = d->View().Flow().WorkerRunning(); });
        EXPECT_TRUE(d->CloseWindow());
    });
    EXPECT_TRUE(bRunningAtClose);
    EXPECT_TRUE(run.bDriverDone);
    // The search never reported back to a closed window.
    ASSERT_FALSE(run.states.empty());
    EXPECT_EQ(run.states.back(), UI_SEARCHING);
}

// A firmware image named for the unit, in the temporary folder.
std::string ImageFor(const DEVICE_INFO& dev, const char* pszSuffix = "_test.bin")
{
    wchar_t szDir[MAX_PATH] = {};
    GetTempPathW(MAX_PATH, szDir);
    const std::string path = WideToUtf8(szDir) + FirmwareRuleFor(dev).strPrefix + pszSuffix;
    std::ofstream(Utf8ToWide(path).c_str(), std::ios::binary) << std::string(4096, 'x');
    return path;
}

// Write on line 0, the file typed into the open-file dialog, the question
// answered with OK. Returns the file dialog's filter lines through pFilters.
void WriteThroughTheDialogs(CWindowDriver* d, const std::string& path, std::vector<std::string>* pFilters = nullptr,
                            bool bConfirm = true, int nLine = 0)
{
    d->SelectDevice(nLine);
    d->Click(IDC_WRITE);
    SHOWN_BOX files = d->WaitBox();
    ASSERT_NE(files.hWnd, nullptr) << "no file dialog";
    EXPECT_EQ(files.hOwner, d->Dlg());
    if (pFilters != nullptr) {
        // The file-type box of the open-file dialog (cmb1).
        HWND hTypes = GetDlgItem(files.hWnd, 0x470);
        const LRESULT n = SendMessageW(hTypes, CB_GETCOUNT, 0, 0);
        for (LRESULT i = 0; i < n; ++i) {
            wchar_t sz[512] = {};
            SendMessageW(hTypes, CB_GETLBTEXT, i, reinterpret_cast<LPARAM>(sz));
            pFilters->push_back(WideToUtf8(sz));
        }
    }
    // The file name goes where the user types it (edt1, or the edit of cmb13).
    HWND hName = GetDlgItem(files.hWnd, 0x480);
    if (hName == nullptr)
        hName = GetDlgItem(files.hWnd, 0x47c);
    ASSERT_NE(hName, nullptr);
    SendMessageW(hName, WM_SETTEXT, 0, reinterpret_cast<LPARAM>(Utf8ToWide(path).c_str()));
    ASSERT_TRUE(d->Answer(files, IDOK));
    if (!bConfirm)
        return;
    SHOWN_BOX question = d->WaitBox();
    ASSERT_NE(question.hWnd, nullptr) << "no question before the write";
    EXPECT_EQ(question.strText, WriteConfirmText(path));
    ASSERT_TRUE(d->Answer(question, IDOK));
}

TEST(Win32Window, AWriteShowsProgressThenItsResultAndRemovesTheLine)
{
    const DEVICE_INFO wifi = Unit(DEVTYPE_WIFI, 0, -1);
    ASSERT_EQ(JudgeWrite(wifi, false).eCode, VERDICT_ACCEPTED);
    const std::string image = ImageFor(wifi);
    struct {
        int nResult;
        bool bLineRemoved;
    } cases[] = {{RESULT_OK, true}, {RESULT_COMM_ERROR, false}, {RESULT_FILE_ERROR, false},
                 {RESULT_INTERNAL_ERROR, false}, {RESULT_TIMEOUT, false}, {10060, false}, {-3, false}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.nResult);
        WINDOW_FIXTURE fx;
        std::atomic<bool> bRelease{false};
        std::string uploadedPath;
        fx.options.upload = [&](const WRITE_TARGET& target, const char* pszPath, const UPLOAD_SINK& sink,
                                const UPLOAD_OPTIONS&) {
            uploadedPath = pszPath;
            EXPECT_EQ(target.strUnitAddr, "127.0.0.1");
            sink.log("step one\r\n");
            sink.progress(40);
            CWindowDriver::WaitFor([&] { return bRelease.load(); });
            return c.nResult;
        };
        WINDOW_RUN run = RunWindow(fx.options, [&](CWindowDriver* d) {
            PutUnit(d, 0, wifi, "first unit");
            PutUnit(d, 1, Unit(DEVTYPE_WIFI, 0, -1), "second unit");
            std::vector<std::string> filters;
            WriteThroughTheDialogs(d, image, c.nResult == RESULT_OK ? &filters : nullptr);
            if (c.nResult == RESULT_OK) {
                ASSERT_FALSE(filters.empty());
                EXPECT_NE(filters[0].find(FirmwareRuleFor(wifi).strPrefix + "*.bin"), std::string::npos) << filters[0];
            }
            // Writing: the progress bar in place of the status line, every control off.
            ASSERT_TRUE(CWindowDriver::WaitFor(
                [&] { return SendMessageW(d->Item(IDC_PROGRESS), PBM_GETPOS, 0, 0) == 40; }));
            EXPECT_TRUE(d->Visible(IDC_PROGRESS));
            EXPECT_FALSE(d->Visible(IDC_STATUS));
            EXPECT_FALSE(d->Enabled(IDC_SEARCH));
            EXPECT_FALSE(d->Enabled(IDC_DEVICE_LIST));
            EXPECT_FALSE(d->Visible(IDC_LOG));
            EXPECT_NE(d->Text(IDC_LOG).find("step one\r\n"), std::string::npos);
            bRelease = true;

            SHOWN_BOX result = d->WaitBox();
            ASSERT_NE(result.hWnd, nullptr);
            EXPECT_EQ(result.strText, ResultMessage(c.nResult));
            EXPECT_EQ(result.strCaption, WideToUtf8(ProgramFileTitle()));
            EXPECT_EQ(result.hOwner, d->Dlg());
            ASSERT_TRUE(d->Answer(result, IDOK));
            d->Sync();
            const std::vector<std::string> want = c.bLineRemoved
                                                      ? std::vector<std::string>{"second unit"}
                                                      : std::vector<std::string>{"first unit", "second unit"};
            EXPECT_EQ(d->DeviceLines(), want);
            EXPECT_EQ(d->DeviceSelection(), c.bLineRemoved ? -1 : 0);
            EXPECT_FALSE(d->Enabled(IDC_WRITE));
            EXPECT_TRUE(d->Visible(IDC_STATUS));
            EXPECT_FALSE(d->Visible(IDC_PROGRESS));
            EXPECT_EQ(d->Text(IDC_STATUS), VersionLine());
        });
        EXPECT_EQ(uploadedPath, image);
        EXPECT_EQ(run.reported, std::vector<int>{c.nResult});
    }
    DeleteFileW(Utf8ToWide(image).c_str());
}

TEST(Win32Window, AFileOfAnotherUnitIsRefusedUnlessUnlocked)
{
    const DEVICE_INFO wifi = Unit(DEVTYPE_WIFI, 0, -1);
    const std::string other = ImageFor(Unit(DEVTYPE_D, 1, 0), "_other.bin");
    ASSERT_EQ(FirmwareNameMatches(other.substr(other.find_last_of('\\') + 1), FirmwareRuleFor(wifi).strPrefix),
              false);
    for (bool bUnlocked : {false, true}) {
        SCOPED_TRACE(bUnlocked);
        WINDOW_FIXTURE fx;
        bool bUploaded = false;
        fx.options.upload = [&](const WRITE_TARGET&, const char*, const UPLOAD_SINK&, const UPLOAD_OPTIONS&) {
            bUploaded = true;
            return RESULT_OK;
        };
        RunWindow(fx.options, [&](CWindowDriver* d) {
            PutUnit(d, 0, wifi, "unit");
            if (bUnlocked)
                d->Keys("MXP");
            std::vector<std::string> filters;
            WriteThroughTheDialogs(d, other, &filters, false);
            // Unlocked, every file is offered and the name is not checked.
            EXPECT_EQ(filters.size(), bUnlocked ? 2u : 1u);
            SHOWN_BOX box = d->WaitBox();
            ASSERT_NE(box.hWnd, nullptr);
            EXPECT_EQ(box.strText, bUnlocked ? WriteConfirmText(other) : std::string(WRONG_FILE_TEXT));
            // Cancel the question: nothing is written.
            ASSERT_TRUE(d->Answer(box, bUnlocked ? IDCANCEL : IDOK));
        });
        EXPECT_FALSE(bUploaded);
    }
    DeleteFileW(Utf8ToWide(other).c_str());
}

TEST(Win32Window, ClosingDuringAWriteStopsItAndShowsNothing)
{
    const DEVICE_INFO wifi = Unit(DEVTYPE_WIFI, 0, -1);
    const std::string image = ImageFor(wifi);
    WINDOW_FIXTURE fx;
    std::atomic<bool> bCancelled{false};
    fx.options.upload = [&](const WRITE_TARGET&, const char*, const UPLOAD_SINK& sink, const UPLOAD_OPTIONS&) {
        sink.progress(10);
        // Runs until the window's close cancels the worker.
        CCancelToken* pToken = CurrentCancelToken();
        while (pToken != nullptr && pToken->Sleep(60000)) {
        }
        bCancelled = pToken != nullptr && pToken->IsCancelled();
        return 10053;
    };
    WINDOW_RUN run = RunWindow(fx.options, [&](CWindowDriver* d) {
        PutUnit(d, 0, wifi, "unit");
        WriteThroughTheDialogs(d, image);
        ASSERT_TRUE(CWindowDriver::WaitFor(
            [&] { return SendMessageW(d->Item(IDC_PROGRESS), PBM_GETPOS, 0, 0) == 10; }));
        EXPECT_TRUE(d->CloseWindow());
        EXPECT_TRUE(d->OpenBoxes().empty());
    });
    EXPECT_TRUE(bCancelled);
    EXPECT_TRUE(run.bDriverDone);
    // The write's result was never shown to a closed window.
    EXPECT_TRUE(run.reported.empty());
    DeleteFileW(Utf8ToWide(image).c_str());
}

// A log line gives the hidden log the focus: after the listener probe has
// logged, Enter does nothing until the user picks a control.
TEST(Win32Window, AfterALogLineTheLogHasTheFocusAndEnterDoesNothing)
{
    const struct {
        const char* pszCase;
        DEVICE_INFO unit;
        bool bFileDialog;     // the write command gets as far as the file dialog, which is cancelled
    } cases[] = {
        {"a refused unit", Unit(DEVTYPE_S, 1, MODE_NORMAL), false},
        {"a cancelled file choice", Unit(DEVTYPE_WIFI, 0, -1), true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.pszCase);
        WINDOW_FIXTURE fx;
        WINDOW_RUN run = RunWindow(fx.options, [&](CWindowDriver* d) {
            PutUnit(d, 0, c.unit, "unit");
            d->SelectDevice(0);
            d->Focus(IDC_WRITE);
            d->Key(VK_RETURN);
            SHOWN_BOX box = d->WaitBox();
            ASSERT_NE(box.hWnd, nullptr);
            ASSERT_TRUE(d->Answer(box, c.bFileDialog ? IDCANCEL : IDOK));
            d->Sync();
            EXPECT_EQ(d->FocusId(), IDC_LOG);
            d->Key(VK_RETURN);
            EXPECT_TRUE(d->OpenBoxes().empty()) << "Enter started nothing";
            EXPECT_FALSE(d->Closed());
        });
        for (int nState : run.states)
            EXPECT_EQ(nState, UI_IDLE);
        EXPECT_TRUE(run.reported.empty());
    }
}

// Esc ends the dialog through Cancel in every state: the operation stops and
// nothing is shown after. A busy window has disabled the control that had the
// focus, so the key may come as a system key to the window itself.
TEST(Win32Window, EscDuringASearchEndsTheDialogAndStopsTheSearch)
{
    WINDOW_FIXTURE fx;
    bool bRunningAtEsc = false;
    int nFocusAtEsc = -1;
    WINDOW_RUN run = RunWindow(fx.options, [&](CWindowDriver* d) {
        ASSERT_EQ(d->FocusId(), IDC_SEARCH);
        d->Key(VK_RETURN);
        ASSERT_TRUE(CWindowDriver::WaitFor([&] { return d->Text(IDC_STATUS) == SEARCHING_TEXT; }));
        d->OnUi([&] { bRunningAtEsc = d->View().Flow().WorkerRunning(); });
        nFocusAtEsc = d->FocusId();
        d->Key(VK_ESCAPE);
        EXPECT_TRUE(CWindowDriver::WaitFor([&] { return d->Closed(); }, 60000));
    });
    EXPECT_TRUE(bRunningAtEsc);
    EXPECT_EQ(nFocusAtEsc, 0) << "the disabled Search button has lost the focus";
    EXPECT_TRUE(run.bDriverDone);
    // The search never reported back to a closed window.
    ASSERT_FALSE(run.states.empty());
    EXPECT_EQ(run.states.back(), UI_SEARCHING);
}

TEST(Win32Window, EscDuringAWriteEndsTheDialogAndStopsTheWrite)
{
    const DEVICE_INFO wifi = Unit(DEVTYPE_WIFI, 0, -1);
    const std::string image = ImageFor(wifi);
    // Where the focus is when Esc comes: in the log, where the write's log lines
    // put it, or nowhere.
    for (bool bFocusNowhere : {false, true}) {
        SCOPED_TRACE(bFocusNowhere ? "no focus" : "the log has the focus");
        WINDOW_FIXTURE fx;
        std::atomic<bool> bCancelled{false};
        fx.options.upload = [&](const WRITE_TARGET&, const char*, const UPLOAD_SINK& sink, const UPLOAD_OPTIONS&) {
            sink.log("connecting\r\n");
            sink.progress(10);
            // Runs until the window's close cancels the worker.
            CCancelToken* pToken = CurrentCancelToken();
            while (pToken != nullptr && pToken->Sleep(60000)) {
            }
            bCancelled = pToken != nullptr && pToken->IsCancelled();
            return 10053;
        };
        int nFocusAtEsc = -1;
        WINDOW_RUN run = RunWindow(fx.options, [&](CWindowDriver* d) {
            PutUnit(d, 0, wifi, "unit");
            WriteThroughTheDialogs(d, image);
            ASSERT_TRUE(CWindowDriver::WaitFor(
                [&] { return SendMessageW(d->Item(IDC_PROGRESS), PBM_GETPOS, 0, 0) == 10; }));
            if (bFocusNowhere)
                d->OnUi([] { ::SetFocus(nullptr); });
            nFocusAtEsc = d->FocusId();
            d->Key(VK_ESCAPE);
            EXPECT_TRUE(CWindowDriver::WaitFor([&] { return d->Closed(); }, 60000));
            EXPECT_TRUE(d->OpenBoxes().empty());
        });
        EXPECT_EQ(nFocusAtEsc, bFocusNowhere ? 0 : IDC_LOG);
        EXPECT_TRUE(bCancelled);
        EXPECT_TRUE(run.bDriverDone);
        // The write's result was never shown to a closed window.
        EXPECT_TRUE(run.reported.empty());
    }
    DeleteFileW(Utf8ToWide(image).c_str());
}

// The program itself: unreadable adapter records end it with exit code 1 and
// one line on standard error where there is one; no box, with or without a console.
TEST(Win32Program, UnreadableAdapterRecordsEndWithCode1AndOneLineWithoutABox)
{
    wchar_t szDir[MAX_PATH] = {}, szFile[MAX_PATH] = {};
    GetTempPathW(MAX_PATH, szDir);
    GetTempFileNameW(szDir, L"qe", 0, szFile);
    for (bool bStandardError : {true, false}) {
        SCOPED_TRACE(bStandardError ? "standard error to a file" : "no standard error");
        WINDOW_FIXTURE fx;
        fx.tables.bAdapterRecordsOk = false;
        HANDLE hFile = CreateFileW(szFile, GENERIC_WRITE, FILE_SHARE_READ, nullptr, CREATE_ALWAYS, 0, nullptr);
        ASSERT_NE(hFile, INVALID_HANDLE_VALUE);
        HANDLE hOld = GetStdHandle(STD_ERROR_HANDLE);
        SetStdHandle(STD_ERROR_HANDLE, bStandardError ? hFile : nullptr);
        const char* argv[] = {"quivo-updater"};
        int nStatus = -1;
        const std::vector<SHOWN_BOX> boxes = AnswerBoxesWhile([&] { nStatus = RunWin32Updater(1, argv, fx.options); });
        SetStdHandle(STD_ERROR_HANDLE, hOld);
        CloseHandle(hFile);
        EXPECT_EQ(nStatus, 1);
        EXPECT_TRUE(boxes.empty()) << boxes.front().strText;
        std::ifstream in(Utf8ToWide(WideToUtf8(szFile)).c_str(), std::ios::binary);
        const std::string written((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        EXPECT_EQ(written, bStandardError ? "quivo-updater: the network adapter records cannot be read\r\n" : "");
    }
    DeleteFileW(szFile);
}

} // namespace

// The window on a real segment. tests/windows/wine_segment_test.sh runs this
// inside the PC's network namespace, with simulated units of the Linux
// simulator on the other end of the link, and names them; elsewhere it is skipped.
//   QUIVO_SEGMENT_UNITS  the units' addresses, comma-separated; the first takes the image
//   QUIVO_SEGMENT_IMAGE  the image to write, as a Windows path
TEST(Win32WindowSegment, SearchesTheUnitsOfTheSegmentAndWritesOne)
{
    // Read wide: the image's folder has a Japanese name, which the narrow
    // environment would give in the ANSI code page.
    const wchar_t* pszUnits = _wgetenv(L"QUIVO_SEGMENT_UNITS");
    const wchar_t* pszImage = _wgetenv(L"QUIVO_SEGMENT_IMAGE");
    if (pszUnits == nullptr || pszImage == nullptr)
        GTEST_SKIP() << "runs inside tests/windows/wine_segment_test.sh only";
    const std::string image = WideToUtf8(pszImage);
    std::vector<std::string> units;
    for (std::string rest = WideToUtf8(pszUnits); !rest.empty();) {
        const size_t comma = rest.find(',');
        units.push_back(rest.substr(0, comma));
        rest = comma == std::string::npos ? std::string() : rest.substr(comma + 1);
    }
    ASSERT_FALSE(units.empty());
    FLOW_OPTIONS options;   // this machine's adapters, the units' own ports
    WINDOW_RUN run = RunWindow(options, [&](CWindowDriver* d) {
        ASSERT_FALSE(d->AdapterLines().empty());
        d->Click(IDC_SEARCH);
        // Lines come only from the search, and the controls come back once its last line is in.
        ASSERT_TRUE(CWindowDriver::WaitFor(
            [&] { return d->DeviceLines().size() >= units.size() && d->Enabled(IDC_SEARCH); }, 60000))
            << "lines: " << d->DeviceLines().size();
        const std::vector<std::string> lines = d->DeviceLines();
        EXPECT_EQ(lines.size(), units.size());
        int nTarget = -1;
        for (const std::string& unit : units) {
            int nFound = -1;
            for (size_t i = 0; i < lines.size(); ++i)
                if (lines[i].rfind(unit + " / ", 0) == 0)
                    nFound = static_cast<int>(i);
            EXPECT_GE(nFound, 0) << unit << " is not listed";
            if (nTarget < 0)
                nTarget = nFound;
        }
        ASSERT_GE(nTarget, 0);
        WriteThroughTheDialogs(d, image, nullptr, true, nTarget);
        SHOWN_BOX result = d->WaitBox(120000);
        ASSERT_NE(result.hWnd, nullptr) << "no result";
        EXPECT_EQ(result.strText, ResultMessage(RESULT_OK));
        ASSERT_TRUE(d->Answer(result, IDOK));
        d->Sync();
        // The written unit's line is gone; the others stay.
        const std::vector<std::string> after = d->DeviceLines();
        EXPECT_EQ(after.size(), lines.size() - 1);
        for (const std::string& line : after)
            EXPECT_NE(line.rfind(units[0] + " / ", 0), 0u) << line;
    });
    EXPECT_EQ(run.reported, std::vector<int>{RESULT_OK});
}
