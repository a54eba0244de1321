#pragma once
// The window on Windows: the main dialog from the resource script, a view of
// the shared flow (app/dialog_flow.h). It runs its own message loop, in which
// every key of the window passes the flow's key filter before the dialog's own
// keyboard handling sees it.
#include <windows.h>

#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "app/flow/dialog_flow.h"
#include "app/flow/dialog_view.h"

// Messages of the dialog to itself.
enum : UINT {
    WM_QUIVO_CALL = WM_APP + 1,     // lParam: const std::function<void()>*, run and returned (sent)
    WM_QUIVO_POSTED = WM_APP + 2,   // run what PostToUi queued (posted)
};

class CWin32Dialog final : public IDialogView {
public:
    CWin32Dialog(HINSTANCE hInstance, const FLOW_OPTIONS& options);
    ~CWin32Dialog() override;
    CWin32Dialog(const CWin32Dialog&) = delete;
    CWin32Dialog& operator=(const CWin32Dialog&) = delete;

    // Creates the dialog and initialises it. INIT_OK with the window shown, or
    // why it ended (the window is gone again then); WINDOW_FAILED when the
    // system could not create it.
    int Create();
    // Runs the window's message loop until the window has closed.
    void RunMessageLoop();
    // Create, then the loop: INIT_OK once the user has closed the window, else
    // what Create returned.
    int DoModal();
    // Closes as the close box does: a running operation is stopped first.
    void Close();

    HWND Handle() const { return m_hDlg; }
    CDialogFlow& Flow() { return *m_pFlow; }
    const std::wstring& Caption() const { return m_strBoxCaption; }
    // The tooltip of the device list at a point of its client area: the full
    // text of the line there, empty below the last line.
    std::wstring DeviceTipAt(POINT pt) const;
    HWND DeviceTip() const { return m_hTip; }

    // IDialogView
    void EnableControl(int nId, bool bEnable) override;
    void ShowControl(int nId, bool bShow) override;
    void SetStatusText(const std::string& text) override;
    void SetProgress(int nPercent) override;
    void SetAdapterLines(const std::vector<std::string>& lines, int nSelected) override;
    int SelectedAdapter() const override;
    void ClearDevices() override;
    void AddDevice(const std::string& line) override;
    void RemoveDevice(int nIndex) override;
    int SelectedDevice() const override;
    void ClearDeviceSelection() override;
    void ClearLog() override;
    void AppendLog(const std::string& text) override;
    void Message(const std::string& text) override;
    bool Confirm(const std::string& text) override;
    bool ChooseFile(const std::string& filterTemplate, const std::string& defaultExt, const std::string& initialDir,
                    std::string* pPath) override;
    void ErrorBox(const std::string& text) override;
    void StartTimer(int nPeriodMs) override;
    void StopTimer() override;
    void CallOnUi(const std::function<void()>& f) override;
    void PostToUi(std::function<void()> f) override;
    void ServeQueuedCallsUntil(const std::function<bool()>& done) override;
    void SetFocus(int nId) override;

private:
    static INT_PTR CALLBACK DialogProc(HWND hDlg, UINT nMsg, WPARAM wParam, LPARAM lParam);
    INT_PTR OnMessage(UINT nMsg, WPARAM wParam, LPARAM lParam);
    void OnCommand(int nId, int nCode);
    // The flow's key filter for a message of the loop; true when it used the key up.
    bool PreTranslateMessage(const MSG& msg);
    // Esc without Alt, not taken by an opened list: ends the dialog in every state.
    bool IsCancelKey(const MSG& msg, HWND hControl, bool bAlt) const;
    void RunPosted();
    // The device list's tooltip follows the pointer from line to line.
    void CreateDeviceTip();
    void TrackDeviceTip(const MSG& msg);
    HWND Item(int nId) const { return GetDlgItem(m_hDlg, nId); }

    HINSTANCE m_hInstance;
    HWND m_hDlg = nullptr;
    HICON m_hIcon = nullptr;
    HICON m_hSmallIcon = nullptr;
    std::wstring m_strBoxCaption;              // the program file's name without extension
    std::unique_ptr<CDialogFlow> m_pFlow;
    int m_nInit = WINDOW_FAILED;
    bool m_bClosing = false;
    bool m_bCloseWaiting = false;              // the close box came while a worker's call was served
    int m_nServingCalls = 0;
    HWND m_hTip = nullptr;                     // the device list's tooltip
    int m_nTipLine = -1;                       // the line the tooltip shows
    std::wstring m_strTip;                     // its text while it is shown

    std::mutex m_postedMutex;
    std::deque<std::function<void()>> m_posted;
};
