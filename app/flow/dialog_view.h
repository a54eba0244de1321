#pragma once
// What the window's flow (app/dialog_flow.h) needs from a window, without any
// toolkit: the Qt dialog implements it, a native window can too, and the flow's
// tests use a fake. Texts are UTF-8. Controls are named by the template's ids
// (resources/dialog_template.h, IDC_*). Every member is called on the UI thread
// except CallOnUi and PostToUi, which worker threads use.
#include <functional>
#include <string>
#include <vector>

// Key codes the flow understands (the values of Windows' virtual keys):
// Enter, and the letters as their upper-case ASCII code ('A'..'Z').
enum : int {
    DLG_KEY_ENTER = 0x0D,
};
// The focus id a key carries when no control of the window has the focus; a
// focused control without a template id (a label) carries IDC_STATIC.
constexpr int DLG_NO_FOCUS = 0;
// The window hands every key to CDialogFlow::PreTranslateKey(nKey, nFocusId,
// bAlt) before its controls see it, and drops the key when that returns true.

class IDialogView {
public:
    virtual ~IDialogView() = default;

    // --- controls ---
    virtual void EnableControl(int nId, bool bEnable) = 0;
    virtual void ShowControl(int nId, bool bShow) = 0;
    // The status line (IDC_STATUS).
    virtual void SetStatusText(const std::string& text) = 0;
    // IDC_PROGRESS, 0..100.
    virtual void SetProgress(int nPercent) = 0;

    // --- the adapter selector (IDC_ADAPTER) ---
    // Replaces the lines and selects line nSelected, without reporting a change.
    virtual void SetAdapterLines(const std::vector<std::string>& lines, int nSelected) = 0;
    // The selected line, -1 when none.
    virtual int SelectedAdapter() const = 0;

    // --- the device list (IDC_DEVICE_LIST) ---
    virtual void ClearDevices() = 0;
    // Appends a line; the list never shortens it, and its tooltip is the full text.
    virtual void AddDevice(const std::string& line) = 0;
    virtual void RemoveDevice(int nIndex) = 0;
    // The selected line, -1 when none.
    virtual int SelectedDevice() const = 0;
    // No line selected and no current line any more.
    virtual void ClearDeviceSelection() = 0;

    // --- the operation log (IDC_LOG) ---
    virtual void ClearLog() = 0;
    // Appends text as it stands (its lines end with "\r\n"); the end stays in
    // view. The log takes the keyboard focus, hidden as it is, so that Enter
    // does nothing until the user picks a control; a toolkit that cannot focus
    // a hidden control leaves no control of the window with the focus instead.
    virtual void AppendLog(const std::string& text) = 0;

    // --- boxes; each returns when the user has answered ---
    // OK only, captioned with the program file's name without its extension.
    virtual void Message(const std::string& text) = 0;
    // OK and Cancel, same caption; true for OK.
    virtual bool Confirm(const std::string& text) = 0;
    // The open-file dialog. filterTemplate comes as "description|pattern|...||";
    // a typed name without an extension gets defaultExt; initialDir is where it
    // opens (empty: its own choice). True with the chosen file's full path.
    virtual bool ChooseFile(const std::string& filterTemplate, const std::string& defaultExt,
                            const std::string& initialDir, std::string* pPath) = 0;
    // Captioned "Error", owned by no window.
    virtual void ErrorBox(const std::string& text) = 0;

    // --- the result timer: calls CDialogFlow::OnTimer every nPeriodMs on the UI thread ---
    virtual void StartTimer(int nPeriodMs) = 0;
    virtual void StopTimer() = 0;

    // --- threads ---
    // Worker thread: runs f on the UI thread and waits until it has run. The
    // flow calls it only while the window is not closing and makes f do nothing
    // once it is; the view must serve it from ServeQueuedCallsUntil too, so a
    // worker never waits on a window that has stopped serving.
    virtual void CallOnUi(const std::function<void()>& f) = 0;
    // Any thread: queues f to run later on the UI thread, without waiting.
    virtual void PostToUi(std::function<void()> f) = 0;
    // UI thread, for the safe close: serves the calls queued by CallOnUi and
    // PostToUi (not the user's input) until done() reads true.
    virtual void ServeQueuedCallsUntil(const std::function<bool()>& done) = 0;

    // --- focus ---
    // Puts the focus on a control.
    virtual void SetFocus(int nId) = 0;
};
