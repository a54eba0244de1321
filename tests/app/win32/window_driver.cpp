/*
 * Drives a live Win32 dialog from a second thread and reads back what it shows. RunWindow creates
 * the dialog on the calling thread, answers the boxes of its creation, then runs the script on a
 * new thread while the calling thread stays in the message loop. Input is posted to the dialog's
 * queue, and Sync waits until the queue has worked through it; texts and selections are fetched
 * with sent messages, so the window's thread must be handling messages at that time. The flow's
 * callbacks and the driver share one record under its mutex.
 */
#include "window_driver.h"

#include <chrono>
#include <future>
#include <thread>

#include "app/win32/win32_text.h"
#include "net/sockaddr.h"
#include "resources/resource.h"

namespace {

constexpr int POLL_MS = 5;

// Carries the window to leave out and the result list through the single LPARAM that
// EnumThreadWindows passes on.
struct FIND_BOXES {
    HWND hDlg;
    std::vector<HWND> found;
};

// Class #32770 is the system's dialog class, which message boxes have too, so the driven window
// must be left out by its handle. A null hDlg leaves nothing out.
BOOL CALLBACK CollectBox(HWND hWnd, LPARAM lParam)
{
    auto* pFind = reinterpret_cast<FIND_BOXES*>(lParam);
    wchar_t szClass[64] = {};
    GetClassNameW(hWnd, szClass, 64);
    if (hWnd != pFind->hDlg && IsWindowVisible(hWnd) && std::wstring(szClass) == L"#32770")
        pFind->found.push_back(hWnd);
    // TRUE keeps the enumeration going, so several open boxes are all found.
    return TRUE;
}

std::vector<HWND> BoxesOf(DWORD dwThread, HWND hDlg)
{
    FIND_BOXES find{hDlg, {}};
    EnumThreadWindows(dwThread, &CollectBox, reinterpret_cast<LPARAM>(&find));
    return find.found;
}

SHOWN_BOX Describe(HWND hBox)
{
    SHOWN_BOX box;
    box.hWnd = hBox;
    box.hOwner = GetWindow(hBox, GW_OWNER);
    wchar_t szText[4096] = {};
    GetWindowTextW(hBox, szText, 4096);
    box.strCaption = WideToUtf8(szText);
    // The buffer still holds the caption here. Emptying it keeps the caption from passing as the
    // message when the box has no such control; RunWindow picks its button by whether strText is
    // empty.
    szText[0] = L'\0';
    // A message box keeps its message in the static control 0xFFFF.
    GetDlgItemTextW(hBox, 0xFFFF, szText, 4096);
    box.strText = WideToUtf8(szText);
    return box;
}

} // namespace

std::string CWindowDriver::WindowText(HWND hWnd) const
{
    const LRESULT n = SendMessageW(hWnd, WM_GETTEXTLENGTH, 0, 0);
    // One more than the reported length, because WM_GETTEXT counts the terminating null in the
    // buffer size.
    std::wstring text(static_cast<size_t>(n) + 1, L'\0');
    SendMessageW(hWnd, WM_GETTEXT, text.size(), reinterpret_cast<LPARAM>(text.data()));
    // The reported length may exceed the real one, and the text may change between the two
    // messages, so the string is cut at its first null.
    text.resize(wcslen(text.c_str()));
    return WideToUtf8(text);
}

std::string CWindowDriver::Text(int nId) const
{
    return WindowText(Item(nId));
}

// GetFocus would only see the calling thread's own queue, so the focus is asked for by the
// window's thread id.
int CWindowDriver::FocusId() const
{
    GUITHREADINFO info{};
    info.cbSize = sizeof(info);
    if (!GetGUIThreadInfo(m_dwUiThread, &info) || info.hwndFocus == nullptr)
        return 0;
    return GetDlgCtrlID(info.hwndFocus);
}

std::vector<std::string> CWindowDriver::AdapterLines() const
{
    std::vector<std::string> lines;
    HWND hCombo = Item(IDC_ADAPTER);
    const LRESULT n = SendMessageW(hCombo, CB_GETCOUNT, 0, 0);
    for (LRESULT i = 0; i < n; ++i) {
        std::wstring text(static_cast<size_t>(SendMessageW(hCombo, CB_GETLBTEXTLEN, i, 0)) + 1, L'\0');
        // CB_GETLBTEXT takes no buffer size, so the buffer must already fit the line, hence the
        // length query first.
        SendMessageW(hCombo, CB_GETLBTEXT, i, reinterpret_cast<LPARAM>(text.data()));
        text.resize(wcslen(text.c_str()));
        lines.push_back(WideToUtf8(text));
    }
    return lines;
}

// Gives -1 (CB_ERR) when no line is selected.
int CWindowDriver::AdapterSelection() const
{
    return static_cast<int>(SendMessageW(Item(IDC_ADAPTER), CB_GETCURSEL, 0, 0));
}

std::vector<std::string> CWindowDriver::DeviceLines() const
{
    std::vector<std::string> lines;
    HWND hList = Item(IDC_DEVICE_LIST);
    const LRESULT n = SendMessageW(hList, LB_GETCOUNT, 0, 0);
    for (LRESULT i = 0; i < n; ++i) {
        std::wstring text(static_cast<size_t>(SendMessageW(hList, LB_GETTEXTLEN, i, 0)) + 1, L'\0');
        SendMessageW(hList, LB_GETTEXT, i, reinterpret_cast<LPARAM>(text.data()));
        text.resize(wcslen(text.c_str()));
        lines.push_back(WideToUtf8(text));
    }
    return lines;
}

int CWindowDriver::DeviceSelection() const
{
    return static_cast<int>(SendMessageW(Item(IDC_DEVICE_LIST), LB_GETCURSEL, 0, 0));
}

void CWindowDriver::Key(int nVirtualKey)
{
    GUITHREADINFO info{};
    info.cbSize = sizeof(info);
    GetGUIThreadInfo(m_dwUiThread, &info);
    // Keys for the window: to its focused control, or to the window itself when
    // the focus is not in it (Wine without a window manager moves it at times).
    HWND hTarget = info.hwndFocus;
    UINT nDown = WM_KEYDOWN;
    UINT nUp = WM_KEYUP;
    if (hTarget == nullptr) {
        // No window has the focus (a busy window disabled the control that had
        // it): the system hands the key to the active window as a system key.
        hTarget = m_hDlg;
        nDown = WM_SYSKEYDOWN;
        nUp = WM_SYSKEYUP;
    } else if (hTarget != m_hDlg && !IsChild(m_hDlg, hTarget)) {
        hTarget = m_hDlg;
    }
    PostMessageW(hTarget, nDown, static_cast<WPARAM>(nVirtualKey), 1);
    // The lParam of a key release: repeat count 1 in the low bits, bit 30 for a key that was down,
    // bit 31 for the release.
    PostMessageW(hTarget, nUp, static_cast<WPARAM>(nVirtualKey), static_cast<LPARAM>(0xC0000001u));
    Sync();
}

// Each character is used as a virtual-key code, which matches ASCII for digits and capital letters
// only. 'A' (0x41) is the A key, but 'a' (0x61) would be VK_NUMPAD1.
void CWindowDriver::Keys(const std::string& letters)
{
    for (char c : letters)
        Key(static_cast<unsigned char>(c));
}

void CWindowDriver::Focus(int nId)
{
    // TRUE says that wParam is a control's handle and not a direction. The dialog then moves the
    // focus on its own thread, which this thread cannot do with a plain SetFocus.
    PostMessageW(m_hDlg, WM_NEXTDLGCTL, reinterpret_cast<WPARAM>(Item(nId)), TRUE);
    Sync();
}

// Returns before the click is handled; follow it with Sync, WaitBox or WaitFor before looking at
// its effect.
void CWindowDriver::Click(int nId)
{
    // Posted: a click that opens a box must not hold this thread until the box is answered.
    PostMessageW(Item(nId), BM_CLICK, 0, 0);
}

void CWindowDriver::SelectDevice(int nIndex)
{
    // The selection is in place before the notification is posted, so the handler already reads
    // the new index.
    OnUi([this, nIndex] {
        SendMessageW(Item(IDC_DEVICE_LIST), LB_SETCURSEL, static_cast<WPARAM>(nIndex), 0);
    });
    // LB_SETCURSEL tells nobody; a click sends this.
    PostMessageW(m_hDlg, WM_COMMAND, MAKEWPARAM(IDC_DEVICE_LIST, LBN_SELCHANGE),
                 reinterpret_cast<LPARAM>(Item(IDC_DEVICE_LIST)));
    Sync();
}

void CWindowDriver::OnUi(const std::function<void()>& f)
{
    m_dlg.CallOnUi(f);
}

void CWindowDriver::Sync()
{
    // Posted messages are handled in order: once this one has run, so has
    // everything posted before it.
    // A window that closes first drops the call, and the future then reads broken.
    auto done = std::make_shared<std::promise<void>>();
    std::future<void> f = done->get_future();
    // The posted call becomes the sole owner of the promise. It can therefore still run after the
    // wait below has timed out, and if it is dropped the promise goes with it and the wait ends at
    // once.
    m_dlg.PostToUi([done = std::move(done)] { done->set_value(); });
    // The outcome is not passed on: Sync returns alike after success, a dropped call or 30
    // seconds.
    f.wait_for(std::chrono::seconds(30));
}

SHOWN_BOX CWindowDriver::WaitBox(int nTimeoutMs)
{
    SHOWN_BOX box;
    WaitFor(
        [&] {
            std::vector<HWND> boxes = BoxesOf(m_dwUiThread, m_hDlg);
            // A box is complete once its buttons are there.
            for (HWND h : boxes) {
                if (GetWindow(h, GW_CHILD) != nullptr) {
                    box = Describe(h);
                    return true;
                }
            }
            return false;
        },
        nTimeoutMs);
    return box;
}

// Unlike WaitBox, this also returns a box whose controls are not there yet, so its text may be
// empty.
std::vector<SHOWN_BOX> CWindowDriver::OpenBoxes() const
{
    std::vector<SHOWN_BOX> boxes;
    for (HWND h : BoxesOf(m_dwUiThread, m_hDlg))
        boxes.push_back(Describe(h));
    return boxes;
}

bool CWindowDriver::Answer(const SHOWN_BOX& box, int nButton)
{
    PostMessageW(box.hWnd, WM_COMMAND, MAKEWPARAM(nButton, BN_CLICKED), reinterpret_cast<LPARAM>(GetDlgItem(box.hWnd, nButton)));
    return WaitFor([&] { return IsWindow(box.hWnd) == FALSE; });
}

// The predicate is tested before the clock, so it runs at least once even with a timeout of 0.
// With 12 ms and a quick predicate the tests fall at about 0, 5, 10 and 15 ms, and the last one
// gives up.
bool CWindowDriver::WaitFor(const std::function<bool()>& pred, int nTimeoutMs)
{
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(nTimeoutMs);
    while (!pred()) {
        if (std::chrono::steady_clock::now() >= deadline)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(POLL_MS));
    }
    return true;
}

std::vector<int> CWindowDriver::States() const
{
    std::lock_guard<std::mutex> lock(m_record.mutex);
    return m_record.states;
}

std::vector<int> CWindowDriver::Reported() const
{
    std::lock_guard<std::mutex> lock(m_record.mutex);
    return m_record.reported;
}

// False when the window is still there at the deadline, for instance because closing raised a box;
// RunWindow's cleanup relies on that to try again.
bool CWindowDriver::CloseWindow(int nTimeoutMs)
{
    PostMessageW(m_hDlg, WM_CLOSE, 0, 0);
    return WaitFor([this] { return Closed(); }, nTimeoutMs);
}

std::vector<SHOWN_BOX> AnswerBoxesWhile(const std::function<void()>& f)
{
    std::vector<SHOWN_BOX> boxes;
    std::mutex mutex;
    // Taken before the second thread starts, since inside its lambda the call would give that
    // thread's own id.
    const DWORD dwThread = GetCurrentThreadId();
    std::atomic<bool> bDone{false};
    std::thread answerer([&] {
        while (!bDone.load()) {
            for (HWND h : BoxesOf(dwThread, nullptr)) {
                // Boxes without children or without a message control are passed over and looked
                // at again in the next round.
                if (GetWindow(h, GW_CHILD) == nullptr || GetDlgItem(h, 0xFFFF) == nullptr)
                    continue;
                SHOWN_BOX box = Describe(h);
                {
                    std::lock_guard<std::mutex> lock(mutex);
                    boxes.push_back(box);
                }
                PostMessageW(h, WM_COMMAND, MAKEWPARAM(IDOK, BN_CLICKED), 0);
                // Waiting for the box to go keeps the next round from recording it a second time.
                CWindowDriver::WaitFor([h] { return IsWindow(h) == FALSE; });
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(POLL_MS));
        }
    });
    f();
    bDone.store(true);
    answerer.join();
    return boxes;
}

WINDOW_RUN RunWindow(const FLOW_OPTIONS& options, const std::function<void(CWindowDriver* pDriver)>& script)
{
    WINDOW_RUN run;
    FLOW_RECORD record;
    std::mutex& mutex = record.mutex;
    const DWORD dwUiThread = GetCurrentThreadId();
    CWin32Dialog dlg(GetModuleHandleW(nullptr), options);
    // Both callbacks are set before Create, so states reached during the initialisation are
    // recorded too.
    dlg.Flow().onUiState = [&](int nState) {
        std::lock_guard<std::mutex> lock(mutex);
        record.states.push_back(nState);
    };
    dlg.Flow().onWriteReported = [&](int nResult) {
        std::lock_guard<std::mutex> lock(mutex);
        record.reported.push_back(nResult);
    };

    // Boxes of the initialisation are answered while Create runs.
    run.initBoxes = AnswerBoxesWhile([&] { run.nInit = dlg.Create(); });
    // No script thread exists yet, so the record is read without the lock. bDriverDone stays
    // false.
    if (run.nInit != INIT_OK) {
        run.states = record.states;
        return run;
    }

    CWindowDriver driver(dlg, dwUiThread, dlg.Handle(), record);
    std::thread scripted([&] {
        script(&driver);
        // Whatever is still open goes, so the loop below ends.
        for (int i = 0; i < 8 && !driver.Closed(); ++i) {
            for (const SHOWN_BOX& box : driver.OpenBoxes())
                driver.Answer(box, box.strText.empty() ? IDCANCEL : IDOK);
            // Closing may raise another box, which the next round answers before it asks again.
            // Eight rounds of 5 s bound the close requests to about 40 s.
            if (driver.CloseWindow(5000))
                break;
        }
        std::lock_guard<std::mutex> lock(mutex);
        // Tells that the script returned and the cleanup ended, not that the window closed.
        run.bDriverDone = true;
    });
    // The loop has to run here, because a window's messages go to the thread that created it.
    dlg.RunMessageLoop();
    // The script thread uses driver, dlg, record and run by reference, so it must end before they
    // go out of scope.
    scripted.join();
    std::lock_guard<std::mutex> lock(mutex);
    run.states = record.states;
    run.reported = record.reported;
    return run;
}

// The shared dwIndex ties an adapter's three rows together: two adapters get 41 and 42, with the
// descriptions "test41" and "test42".
SYSTEM_TABLES FixtureTables(const std::vector<std::pair<std::string, std::string>>& adapters)
{
    SYSTEM_TABLES t;
    t.bIfTableOk = true;
    t.bAddrTableOk = true;
    t.bAdapterRecordsOk = true;
    uint32_t dwIndex = 40;   // indexes beyond the row count, as on real hosts
    for (const auto& [addr, name] : adapters) {
        ++dwIndex;
        t.ifRows.push_back({dwIndex, "test" + std::to_string(dwIndex), IF_OPER_STATUS_OPERATIONAL, 6, 1000000000ull});
        t.addrRows.push_back({inet_addr(addr.c_str()), inet_addr("255.0.0.0"), dwIndex});
        t.adapterRecords.push_back({dwIndex, name});
    }
    return t;
}
