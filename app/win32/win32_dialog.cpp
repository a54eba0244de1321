#include "app/win32/win32_dialog.h"

#include <commctrl.h>
#include <commdlg.h>
#include <windowsx.h>

#include <utility>

#include "app/win32/win32_text.h"
#include "resources/resource.h"

namespace {

constexpr UINT_PTR RESULT_TIMER_ID = 0;
// The longest path the open-file dialog hands back.
constexpr DWORD FILE_NAME_CHARS = 32768;
// While the window closes it waits for the worker with this as the longest
// sleep between looks, in case the worker's last word was missed.
constexpr DWORD CLOSE_POLL_MS = 20;

// "description|pattern|...||" as the open-file dialog wants it: each '|' a NUL.
std::wstring FilterFromTemplate(const std::string& filterTemplate)
{
    std::wstring filter = Utf8ToWide(filterTemplate);
    for (wchar_t& c : filter) {
        if (c == L'|')
            c = L'\0';
    }
    // Two NULs end the list, whatever the template ended with.
    filter.push_back(L'\0');
    filter.push_back(L'\0');
    return filter;
}

// The direct child of hDlg that holds hWnd (a control's own child, such as an
// edit inside a combo box, counts as the control), or nullptr.
HWND ControlOf(HWND hDlg, HWND hWnd)
{
    while (hWnd != nullptr && hWnd != hDlg) {
        HWND hParent = GetParent(hWnd);
        if (hParent == hDlg)
            return hWnd;
        hWnd = hParent;
    }
    return nullptr;
}

} // namespace

CWin32Dialog::CWin32Dialog(HINSTANCE hInstance, const FLOW_OPTIONS& options)
    : m_hInstance(hInstance), m_strBoxCaption(ProgramFileTitle())
{
    m_hIcon = static_cast<HICON>(LoadImageW(hInstance, MAKEINTRESOURCEW(IDR_MAINFRAME), IMAGE_ICON,
                                            GetSystemMetrics(SM_CXICON), GetSystemMetrics(SM_CYICON), LR_SHARED));
    m_hSmallIcon = static_cast<HICON>(LoadImageW(hInstance, MAKEINTRESOURCEW(IDR_MAINFRAME), IMAGE_ICON,
                                                 GetSystemMetrics(SM_CXSMICON), GetSystemMetrics(SM_CYSMICON),
                                                 LR_SHARED));
    m_pFlow = std::make_unique<CDialogFlow>(*this, options);
}

CWin32Dialog::~CWin32Dialog()
{
    // The flow stops its worker while this view still serves the worker's calls.
    m_bClosing = true;
    m_pFlow.reset();
    if (m_hDlg != nullptr)
        DestroyWindow(m_hDlg);
    // The icons are shared resource icons: the system owns them.
}

int CWin32Dialog::Create()
{
    m_nInit = WINDOW_FAILED;
    HWND hDlg = CreateDialogParamW(m_hInstance, MAKEINTRESOURCEW(IDD_MAIN_DIALOG), nullptr, &CWin32Dialog::DialogProc,
                                   reinterpret_cast<LPARAM>(this));
    if (hDlg == nullptr)
        return WINDOW_FAILED;
    if (m_nInit != INIT_OK) {
        m_bClosing = true;
        DestroyWindow(hDlg);
    }
    return m_nInit;
}

void CWin32Dialog::RunMessageLoop()
{
    MSG msg;
    while (m_hDlg != nullptr) {
        const BOOL bGot = GetMessageW(&msg, nullptr, 0, 0);
        if (bGot == 0 || bGot == -1)
            break;
        TrackDeviceTip(msg);
        if (PreTranslateMessage(msg))
            continue;
        if (m_hDlg != nullptr && IsDialogMessageW(m_hDlg, &msg))
            continue;
        TranslateMessage(&msg);
        DispatchMessageW(&msg);
    }
}

int CWin32Dialog::DoModal()
{
    const int nInit = Create();
    if (nInit != INIT_OK)
        return nInit;
    RunMessageLoop();
    return INIT_OK;
}

void CWin32Dialog::Close()
{
    if (m_hDlg == nullptr || m_bClosing)
        return;
    if (m_nServingCalls > 0) {
        // A worker waits for the call being served (a box it asked for): the
        // close follows once that call has returned, or the two would wait on each other.
        m_bCloseWaiting = true;
        return;
    }
    m_bClosing = true;
    m_pFlow->StopWorker();
    DestroyWindow(m_hDlg);
}

bool CWin32Dialog::PreTranslateMessage(const MSG& msg)
{
    if (msg.message != WM_KEYDOWN && msg.message != WM_SYSKEYDOWN)
        return false;
    if (m_hDlg == nullptr || (msg.hwnd != m_hDlg && !IsChild(m_hDlg, msg.hwnd)))
        return false;
    HWND hFocus = GetFocus();
    HWND hControl = ControlOf(m_hDlg, hFocus);
    int nFocusId = DLG_NO_FOCUS;
    if (hControl != nullptr)
        nFocusId = GetDlgCtrlID(hControl);
    else if (hFocus == m_hDlg)
        nFocusId = IDC_STATIC;
    // The message's own context bit says whether Alt was held for this key; the
    // keyboard's state (GetKeyState) may have moved on since it was queued.
    const bool bAlt = (msg.lParam & (1L << 29)) != 0;
    if (IsCancelKey(msg, hControl, bAlt)) {
        // Through Cancel, as the dialog manager does with a focused control.
        SendMessageW(m_hDlg, WM_COMMAND, MAKEWPARAM(IDCANCEL, BN_CLICKED), 0);
        return true;
    }
    return m_pFlow->PreTranslateKey(static_cast<int>(msg.wParam), nFocusId, bAlt);
}

bool CWin32Dialog::IsCancelKey(const MSG& msg, HWND hControl, bool bAlt) const
{
    if (msg.wParam != VK_ESCAPE || bAlt)
        return false;
    // Esc first closes the selector's opened list.
    if (hControl != nullptr && hControl == Item(IDC_ADAPTER) && SendMessageW(hControl, CB_GETDROPPEDSTATE, 0, 0))
        return false;
    // Every other Esc ends the dialog, whatever has the focus: while a search or
    // a write runs, the control that had it is disabled, no window has it, and
    // the key comes as a system key, which the dialog manager would drop.
    return true;
}

INT_PTR CALLBACK CWin32Dialog::DialogProc(HWND hDlg, UINT nMsg, WPARAM wParam, LPARAM lParam)
{
    CWin32Dialog* pSelf = nullptr;
    if (nMsg == WM_INITDIALOG) {
        pSelf = reinterpret_cast<CWin32Dialog*>(lParam);
        SetWindowLongPtrW(hDlg, DWLP_USER, lParam);
        pSelf->m_hDlg = hDlg;
    } else {
        pSelf = reinterpret_cast<CWin32Dialog*>(GetWindowLongPtrW(hDlg, DWLP_USER));
    }
    if (pSelf == nullptr)
        return FALSE;
    return pSelf->OnMessage(nMsg, wParam, lParam);
}

INT_PTR CWin32Dialog::OnMessage(UINT nMsg, WPARAM wParam, LPARAM lParam)
{
    switch (nMsg) {
    case WM_INITDIALOG:
        SendMessageW(m_hDlg, WM_SETICON, ICON_BIG, reinterpret_cast<LPARAM>(m_hIcon));
        SendMessageW(m_hDlg, WM_SETICON, ICON_SMALL, reinterpret_cast<LPARAM>(m_hSmallIcon));
        // The log takes as much text as the upload writes, not the default 32 K.
        SendMessageW(Item(IDC_LOG), EM_SETLIMITTEXT, 0, 0);
        SendMessageW(Item(IDC_PROGRESS), PBM_SETRANGE32, 0, 100);
        CreateDeviceTip();
        m_nInit = m_pFlow->OnInitDialog();
        return FALSE;   // the flow has placed the focus
    case WM_COMMAND:
        OnCommand(LOWORD(wParam), HIWORD(wParam));
        return TRUE;
    case WM_CLOSE:
        Close();
        return TRUE;
    case WM_TIMER:
        if (!m_bClosing)
            m_pFlow->OnTimer();
        return TRUE;
    case WM_QUIVO_CALL: {
        ++m_nServingCalls;
        (*reinterpret_cast<const std::function<void()>*>(lParam))();
        --m_nServingCalls;
        if (m_nServingCalls == 0 && m_bCloseWaiting) {
            m_bCloseWaiting = false;
            PostMessageW(m_hDlg, WM_CLOSE, 0, 0);
        }
        return TRUE;
    }
    case WM_QUIVO_POSTED:
        RunPosted();
        return TRUE;
    case WM_NOTIFY: {
        auto* pHeader = reinterpret_cast<NMHDR*>(lParam);
        if (pHeader->hwndFrom != m_hTip || pHeader->code != TTN_GETDISPINFOW)
            return FALSE;
        // The line under the pointer, read when the tip is about to show.
        POINT pt{};
        GetCursorPos(&pt);
        ScreenToClient(Item(IDC_DEVICE_LIST), &pt);
        m_strTip = DeviceTipAt(pt);
        reinterpret_cast<NMTTDISPINFOW*>(lParam)->lpszText = m_strTip.data();
        return TRUE;
    }
    case WM_QUERYDRAGICON:
        SetWindowLongPtrW(m_hDlg, DWLP_MSGRESULT, reinterpret_cast<LONG_PTR>(m_hIcon));
        return TRUE;
    case WM_DESTROY:
        KillTimer(m_hDlg, RESULT_TIMER_ID);
        return FALSE;
    case WM_NCDESTROY: {
        std::lock_guard<std::mutex> lock(m_postedMutex);
        m_hDlg = nullptr;
        m_posted.clear();
        // The loop ends on its own once the window is gone.
        return FALSE;
    }
    default:
        return FALSE;
    }
}

void CWin32Dialog::OnCommand(int nId, int nCode)
{
    if (m_bClosing)
        return;
    switch (nId) {
    case IDCANCEL:
        // Esc, in every state.
        Close();
        break;
    case IDC_SEARCH:
        if (nCode == BN_CLICKED)
            m_pFlow->OnSearchClicked();
        break;
    case IDC_WRITE:
        if (nCode == BN_CLICKED)
            m_pFlow->OnWriteClicked();
        break;
    case IDC_ADAPTER:
        if (nCode == CBN_SELCHANGE)
            m_pFlow->OnAdapterSelChange();
        break;
    case IDC_DEVICE_LIST:
        if (nCode == LBN_SELCHANGE)
            m_pFlow->OnDeviceSelChange();
        break;
    default:
        // IDOK among them: Enter goes only through the flow's key filter.
        break;
    }
}

void CWin32Dialog::EnableControl(int nId, bool bEnable)
{
    EnableWindow(Item(nId), bEnable ? TRUE : FALSE);
}

void CWin32Dialog::ShowControl(int nId, bool bShow)
{
    ShowWindow(Item(nId), bShow ? SW_SHOW : SW_HIDE);
}

void CWin32Dialog::SetStatusText(const std::string& text)
{
    SetDlgItemTextW(m_hDlg, IDC_STATUS, Utf8ToWide(text).c_str());
}

void CWin32Dialog::SetProgress(int nPercent)
{
    SendMessageW(Item(IDC_PROGRESS), PBM_SETPOS, static_cast<WPARAM>(nPercent), 0);
}

void CWin32Dialog::SetAdapterLines(const std::vector<std::string>& lines, int nSelected)
{
    HWND hCombo = Item(IDC_ADAPTER);
    SendMessageW(hCombo, CB_RESETCONTENT, 0, 0);
    for (const std::string& line : lines)
        SendMessageW(hCombo, CB_ADDSTRING, 0, reinterpret_cast<LPARAM>(Utf8ToWide(line).c_str()));
    // CB_SETCURSEL sends no selection change.
    SendMessageW(hCombo, CB_SETCURSEL, static_cast<WPARAM>(nSelected), 0);
}

int CWin32Dialog::SelectedAdapter() const
{
    const LRESULT n = SendMessageW(Item(IDC_ADAPTER), CB_GETCURSEL, 0, 0);
    return n == CB_ERR ? -1 : static_cast<int>(n);
}

void CWin32Dialog::CreateDeviceTip()
{
    HWND hList = Item(IDC_DEVICE_LIST);
    m_hTip = CreateWindowExW(WS_EX_TOPMOST, TOOLTIPS_CLASSW, nullptr, WS_POPUP | TTS_NOPREFIX | TTS_ALWAYSTIP,
                             CW_USEDEFAULT, CW_USEDEFAULT, CW_USEDEFAULT, CW_USEDEFAULT, m_hDlg, nullptr, m_hInstance,
                             nullptr);
    if (m_hTip == nullptr || hList == nullptr)
        return;
    TTTOOLINFOW ti{};
    ti.cbSize = sizeof(ti);
    ti.uFlags = TTF_IDISHWND | TTF_SUBCLASS;
    ti.hwnd = m_hDlg;
    ti.uId = reinterpret_cast<UINT_PTR>(hList);
    ti.lpszText = LPSTR_TEXTCALLBACKW;
    SendMessageW(m_hTip, TTM_ADDTOOLW, 0, reinterpret_cast<LPARAM>(&ti));
    // A long line stays on one line of the tip.
    SendMessageW(m_hTip, TTM_SETMAXTIPWIDTH, 0, 4096);
}

void CWin32Dialog::TrackDeviceTip(const MSG& msg)
{
    if (m_hTip == nullptr || msg.message != WM_MOUSEMOVE || msg.hwnd != Item(IDC_DEVICE_LIST))
        return;
    const POINT pt{GET_X_LPARAM(msg.lParam), GET_Y_LPARAM(msg.lParam)};
    const LRESULT r = SendMessageW(msg.hwnd, LB_ITEMFROMPOINT, 0, MAKELPARAM(pt.x, pt.y));
    const int nLine = HIWORD(r) != 0 ? -1 : static_cast<int>(LOWORD(r));
    if (nLine == m_nTipLine)
        return;
    // Another line: the tip closes and shows that line's text when it opens again.
    m_nTipLine = nLine;
    SendMessageW(m_hTip, TTM_POP, 0, 0);
}

std::wstring CWin32Dialog::DeviceTipAt(POINT pt) const
{
    HWND hList = Item(IDC_DEVICE_LIST);
    const LRESULT r = SendMessageW(hList, LB_ITEMFROMPOINT, 0, MAKELPARAM(pt.x, pt.y));
    if (r == LB_ERR || HIWORD(r) != 0)
        return std::wstring();
    const WPARAM nLine = LOWORD(r);
    const LRESULT nLength = SendMessageW(hList, LB_GETTEXTLEN, nLine, 0);
    if (nLength == LB_ERR || nLength <= 0)
        return std::wstring();
    std::wstring text(static_cast<size_t>(nLength) + 1, L'\0');
    SendMessageW(hList, LB_GETTEXT, nLine, reinterpret_cast<LPARAM>(text.data()));
    text.resize(static_cast<size_t>(nLength));
    return text;
}

void CWin32Dialog::ClearDevices()
{
    SendMessageW(Item(IDC_DEVICE_LIST), LB_RESETCONTENT, 0, 0);
}

void CWin32Dialog::AddDevice(const std::string& line)
{
    SendMessageW(Item(IDC_DEVICE_LIST), LB_ADDSTRING, 0, reinterpret_cast<LPARAM>(Utf8ToWide(line).c_str()));
}

void CWin32Dialog::RemoveDevice(int nIndex)
{
    SendMessageW(Item(IDC_DEVICE_LIST), LB_DELETESTRING, static_cast<WPARAM>(nIndex), 0);
}

int CWin32Dialog::SelectedDevice() const
{
    const LRESULT n = SendMessageW(Item(IDC_DEVICE_LIST), LB_GETCURSEL, 0, 0);
    return n == LB_ERR ? -1 : static_cast<int>(n);
}

void CWin32Dialog::ClearDeviceSelection()
{
    SendMessageW(Item(IDC_DEVICE_LIST), LB_SETCURSEL, static_cast<WPARAM>(-1), 0);
}

void CWin32Dialog::ClearLog()
{
    SetDlgItemTextW(m_hDlg, IDC_LOG, L"");
}

void CWin32Dialog::AppendLog(const std::string& text)
{
    HWND hLog = Item(IDC_LOG);
    const LRESULT nLength = SendMessageW(hLog, WM_GETTEXTLENGTH, 0, 0);
    // The log takes the focus, hidden as it is: Enter then does nothing until
    // the user picks a control, and Esc still ends the dialog.
    ::SetFocus(hLog);
    SendMessageW(hLog, EM_SETSEL, static_cast<WPARAM>(nLength), nLength);
    SendMessageW(hLog, EM_SCROLLCARET, 0, 0);
    SendMessageW(hLog, EM_REPLACESEL, FALSE, reinterpret_cast<LPARAM>(Utf8ToWide(text).c_str()));
}

void CWin32Dialog::Message(const std::string& text)
{
    MessageBoxW(m_hDlg, Utf8ToWide(text).c_str(), m_strBoxCaption.c_str(), MB_OK);
}

bool CWin32Dialog::Confirm(const std::string& text)
{
    return MessageBoxW(m_hDlg, Utf8ToWide(text).c_str(), m_strBoxCaption.c_str(), MB_OKCANCEL) == IDOK;
}

bool CWin32Dialog::ChooseFile(const std::string& filterTemplate, const std::string& defaultExt,
                              const std::string& initialDir, std::string* pPath)
{
    const std::wstring filter = FilterFromTemplate(filterTemplate);
    const std::wstring ext = Utf8ToWide(defaultExt);
    const std::wstring dir = Utf8ToWide(initialDir);
    std::vector<wchar_t> file(FILE_NAME_CHARS, L'\0');
    OPENFILENAMEW ofn{};
    ofn.lStructSize = sizeof(ofn);
    ofn.hwndOwner = m_hDlg;
    ofn.lpstrFilter = filter.c_str();
    ofn.nFilterIndex = 1;
    ofn.lpstrFile = file.data();
    ofn.nMaxFile = FILE_NAME_CHARS;
    ofn.lpstrInitialDir = dir.empty() ? nullptr : dir.c_str();
    ofn.lpstrDefExt = ext.empty() ? nullptr : ext.c_str();
    ofn.Flags = OFN_EXPLORER | OFN_FILEMUSTEXIST | OFN_HIDEREADONLY | OFN_OVERWRITEPROMPT;
    if (!GetOpenFileNameW(&ofn))
        return false;
    *pPath = WideToUtf8(file.data());
    return true;
}

void CWin32Dialog::ErrorBox(const std::string& text)
{
    MessageBoxW(nullptr, Utf8ToWide(text).c_str(), L"Error", MB_OK);
}

void CWin32Dialog::StartTimer(int nPeriodMs)
{
    SetTimer(m_hDlg, RESULT_TIMER_ID, static_cast<UINT>(nPeriodMs), nullptr);
}

void CWin32Dialog::StopTimer()
{
    if (m_hDlg != nullptr)
        KillTimer(m_hDlg, RESULT_TIMER_ID);
}

void CWin32Dialog::CallOnUi(const std::function<void()>& f)
{
    // A sent message runs on the UI thread, which serves it whenever it waits
    // for messages (its own loop, a box's, the file dialog's), and the worker
    // waits here until it has run.
    HWND hDlg = m_hDlg;
    if (hDlg != nullptr)
        SendMessageW(hDlg, WM_QUIVO_CALL, 0, reinterpret_cast<LPARAM>(&f));
}

void CWin32Dialog::PostToUi(std::function<void()> f)
{
    std::lock_guard<std::mutex> lock(m_postedMutex);
    if (m_hDlg == nullptr)
        return;
    m_posted.push_back(std::move(f));
    PostMessageW(m_hDlg, WM_QUIVO_POSTED, 0, 0);
}

void CWin32Dialog::RunPosted()
{
    // One call per message: each runs in its message's place in the queue, after
    // whatever was posted before it (a call queued while another runs must not
    // overtake the messages posted ahead of its own).
    std::function<void()> f;
    {
        std::lock_guard<std::mutex> lock(m_postedMutex);
        if (m_posted.empty())
            return;
        f = std::move(m_posted.front());
        m_posted.pop_front();
    }
    f();
}

void CWin32Dialog::ServeQueuedCallsUntil(const std::function<bool()>& done)
{
    while (!done()) {
        // Sent calls are served inside the wait and the peek; posted ones are
        // taken here, and the user's input stays in the queue (it wakes the
        // wait only when new, so what is left there cannot make this spin).
        MsgWaitForMultipleObjectsEx(0, nullptr, CLOSE_POLL_MS, QS_SENDMESSAGE | QS_POSTMESSAGE, 0);
        MSG msg;
        while (m_hDlg != nullptr && PeekMessageW(&msg, m_hDlg, WM_QUIVO_POSTED, WM_QUIVO_POSTED, PM_REMOVE))
            RunPosted();
    }
}

void CWin32Dialog::SetFocus(int nId)
{
    SendMessageW(m_hDlg, WM_NEXTDLGCTL, reinterpret_cast<WPARAM>(Item(nId)), TRUE);
}
