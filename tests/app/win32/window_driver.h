#pragma once
// Runs the real Win32 window on the test's thread and drives it from a second
// thread the way a user would reach it: keys posted to the focused control,
// clicks, selections, and message boxes found, read and answered. Every wait
// ends at a generous deadline, so a fault fails the test instead of hanging it.
#include <windows.h>

#include <atomic>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "app/win32/win32_dialog.h"

// A message box or another dialog of the window's thread.
struct SHOWN_BOX {
    HWND hWnd = nullptr;
    HWND hOwner = nullptr;
    std::string strCaption;
    std::string strText;            // the message of a message box
};

// What the flow has told so far, recorded on the window's thread.
struct FLOW_RECORD {
    mutable std::mutex mutex;
    std::vector<int> states;         // the control states the flow went through, in order
    std::vector<int> reported;       // the write results the flow reported
};

class CWindowDriver {
public:
    CWindowDriver(CWin32Dialog& dlg, DWORD dwUiThread, HWND hDlg, const FLOW_RECORD& record)
        : m_dlg(dlg), m_dwUiThread(dwUiThread), m_hDlg(hDlg), m_record(record)
    {
    }

    HWND Dlg() const { return m_hDlg; }
    CWin32Dialog& View() { return m_dlg; }
    HWND Item(int nId) const { return GetDlgItem(m_hDlg, nId); }
    std::string Text(int nId) const;
    std::string WindowText(HWND hWnd) const;
    bool Enabled(int nId) const { return IsWindowEnabled(Item(nId)) != FALSE; }
    bool Visible(int nId) const { return IsWindowVisible(Item(nId)) != FALSE; }
    // The control id of the window's keyboard focus; 0 when it has none.
    int FocusId() const;
    std::vector<std::string> AdapterLines() const;
    int AdapterSelection() const;
    std::vector<std::string> DeviceLines() const;
    int DeviceSelection() const;

    // A key pressed on the focused control (through the window's own loop).
    void Key(int nVirtualKey);
    void Keys(const std::string& letters);
    void Focus(int nId);
    void Click(int nId);
    // Selects a line of the device list as a click does (with its notification).
    void SelectDevice(int nIndex);
    // Runs f on the window's thread and waits for it.
    void OnUi(const std::function<void()>& f);
    // Waits until everything posted to the window so far has been handled.
    void Sync();

    // The next box of the window's thread other than the window itself; hWnd is
    // nullptr when none came before the deadline.
    SHOWN_BOX WaitBox(int nTimeoutMs = 30000);
    // The boxes open right now.
    std::vector<SHOWN_BOX> OpenBoxes() const;
    // Answers a box with a button (IDOK, IDCANCEL) and waits until it is gone.
    bool Answer(const SHOWN_BOX& box, int nButton);
    // Waits until pred reads true; false at the deadline.
    static bool WaitFor(const std::function<bool()>& pred, int nTimeoutMs = 30000);

    // Asks the window to close as the close box does, and waits until it is gone.
    bool CloseWindow(int nTimeoutMs = 60000);
    bool Closed() const { return IsWindow(m_hDlg) == FALSE; }
    std::vector<int> States() const;
    std::vector<int> Reported() const;

private:
    CWin32Dialog& m_dlg;
    DWORD m_dwUiThread;
    HWND m_hDlg;
    const FLOW_RECORD& m_record;
};

// What a run of the window saw.
struct WINDOW_RUN {
    int nInit = -1;                  // what Create returned
    std::vector<SHOWN_BOX> initBoxes;  // boxes shown while the window was created (answered OK)
    std::vector<int> states;         // the control states the flow went through, in order
    std::vector<int> reported;       // the write results the flow reported
    bool bDriverDone = false;
};

// Runs f on this thread while a second thread answers every message box of
// this thread with OK; returns the boxes shown, in order.
std::vector<SHOWN_BOX> AnswerBoxesWhile(const std::function<void()>& f);

// Creates the window with options on this thread (boxes of its initialisation
// are recorded and answered OK), then, when it opened, runs script on a driver
// thread while this thread runs the window's loop until the window has closed.
// Whatever the script leaves open (boxes, the window) is closed afterwards.
WINDOW_RUN RunWindow(const FLOW_OPTIONS& options, const std::function<void(CWindowDriver* pDriver)>& script);

// Adapter tables with one usable interface per (address, name).
SYSTEM_TABLES FixtureTables(const std::vector<std::pair<std::string, std::string>>& adapters);
