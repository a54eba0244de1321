#pragma once
// The updater's one window: the adapter selector, the search, the device list,
// the write with its progress, the version line and the hidden operation log.
#include <QDialog>
#include <QIcon>
#include <QString>
#include <QTimer>

#include <atomic>
#include <cstdint>
#include <functional>
#include <string>

#include "app/flow/dialog_flow.h"
#include "app/flow/dialog_view.h"
#include "app/qt/prompts.h"
#include "resources/dialog_template.h"

class QComboBox;
class QKeyEvent;
class QLabel;
class QListWidget;
class QPlainTextEdit;
class QProgressBar;
class QPushButton;

struct DIALOG_OPTIONS : FLOW_OPTIONS {
    APP_PROMPTS prompts;                      // members left empty use Qt's dialogs
};

// The Qt view of the window: its controls and boxes; what they do is CDialogFlow's.
class CQUIVOWiFiFirmwareWriterDlg : public QDialog, private IDialogView {
    Q_OBJECT

public:
    explicit CQUIVOWiFiFirmwareWriterDlg(const DIALOG_OPTIONS& options = DIALOG_OPTIONS(), QWidget* pParent = nullptr);
    ~CQUIVOWiFiFirmwareWriterDlg() override;

    // Initialises the window and runs it modally: INIT_OK once the user has
    // closed it, else the INIT_* value that ended it in initialisation.
    int DoModal();
    // False when the dialog ended during initialisation (no usable adapter).
    bool OnInitDialog();

    void SetUiState(int nState) { m_flow.SetUiState(nState); }
    void OnSearchClicked() { m_flow.OnSearchClicked(); }
    void OnWriteClicked() { m_flow.OnWriteClicked(); }
    void OnDeviceSelChange() { m_flow.OnDeviceSelChange(); }
    void OnAdapterSelChange() { m_flow.OnAdapterSelChange(); }
    void OnTimer() { m_flow.OnTimer(); }
    // UI thread only.
    void AppendLog(const std::string& text) override;

    // The control with a template id, or nullptr.
    QWidget* GetDlgItem(int nId) const;
    // The selected line of the device list, -1 when none.
    int SelectedLine() const { return SelectedDevice(); }

    QString VersionText() const { return QString::fromStdString(m_flow.VersionText()); }
    int UnlockStep() const { return m_flow.UnlockStep(); }
    int AdapterCount() const { return m_flow.AdapterCount(); }
    const std::string& FirmwarePath() const { return m_flow.FirmwarePath(); }
    const CWriteHandOver& HandOver() const { return m_flow.HandOver(); }
    bool WorkerRunning() const { return m_flow.WorkerRunning(); }
    bool TimerActive() const { return m_timer.isActive(); }
    CDialogFlow& Flow() { return m_flow; }

    void done(int nResult) override;

signals:
    void uiStateChanged(int nState);
    void workerEnded();
    void writeReported(int nResult);

protected:
    bool eventFilter(QObject* pObj, QEvent* pEvent) override;

private:
    void BuildControls();
    // A plain letter on a focused button acts as a control's mnemonic; true when it did.
    bool PressMnemonic(QWidget* pFocus, const QKeyEvent& key);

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

    // The controls, in the order of their binding.
    QLabel* m_Status = nullptr;
    QPushButton* m_Write = nullptr;
    QProgressBar* m_Progress = nullptr;
    QListWidget* m_DeviceList = nullptr;
    QPushButton* m_Search = nullptr;
    QComboBox* m_Adapter = nullptr;
    QPlainTextEdit* m_Log = nullptr;

    QIcon m_hIcon;
    APP_PROMPTS m_prompts;
    QTimer m_timer;
    int m_nInit = INIT_OK;
    // Last: built on the controls above and stopped before they go.
    CDialogFlow m_flow;
};
