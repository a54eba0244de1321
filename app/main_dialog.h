#pragma once
// The updater's one window: the adapter selector, the search, the device list,
// the write with its progress, the version line and the hidden operation log.
#include <QDialog>
#include <QIcon>
#include <QPointer>
#include <QString>
#include <QTimer>

#include <atomic>
#include <cstdint>
#include <functional>
#include <string>

#include "app/handover.h"
#include "app/operation_gate.h"
#include "app/prompts.h"
#include "app/worker_thread.h"
#include "discovery/unit_endpoints.h"
#include "net/adapters.h"
#include "resources/dialog_template.h"
#include "update/upload.h"

class QComboBox;
class QKeyEvent;
class QLabel;
class QListWidget;
class QPlainTextEdit;
class QProgressBar;
class QPushButton;

constexpr const char* NO_ADAPTER_TEXT = "ネットワークデバイスが見つかりませんでした。";
constexpr const char* SEARCHING_TEXT = "検索中...";
constexpr const char* UNLOCKED_MARK = " *";
// A worker thread that the system would not start.
constexpr const char* THREAD_START_FAILED_TEXT = "処理を開始できませんでした。\nもう一度お試しください。";
constexpr int RESULT_TIMER_PERIOD_MS = 10;
constexpr int UNLOCK_LOCKED = 3;
// DoModal: the adapter records could not be read; the program ends with exit code 1.
constexpr int DIALOG_ADAPTERS_UNREADABLE = -2;

// A selector line that reaches simulated units instead of the network.
struct DEMO_ADAPTER {
    bool bOn = false;
    uint32_t dwAddress = 0;                // network byte order
    std::string strName;                   // shown in parentheses
    UNIT_ENDPOINTS endpoints;
    std::string strPassword;               // the password of the demo's units; never shown
};

// The upload as the window runs it (UploadFirmware unless a test puts another in).
using UPLOAD_RUNNER = std::function<int(const WRITE_TARGET& target, const char* pszPath, const UPLOAD_SINK& sink,
                                        const UPLOAD_OPTIONS& options)>;

struct DIALOG_OPTIONS {
    const SYSTEM_TABLES* pTables = nullptr;   // the interface tables; nullptr reads this machine's
    APP_PROMPTS prompts;                      // members left empty use Qt's dialogs
    UNIT_ENDPOINTS endpoints;                 // where the units of the real adapters are reached
    UPLOAD_OPTIONS uploadOptions;
    DEMO_ADAPTER demo;                        // put first in the selector when on
    QString strFileDir;                       // where the file dialog opens; empty: its own choice
    UPLOAD_RUNNER upload;                     // empty: UploadFirmware
    uint16_t awFileVersion[4];                // major, minor, build, revision
    DIALOG_OPTIONS();
};

class CQUIVOWiFiFirmwareWriterDlg : public QDialog {
    Q_OBJECT

public:
    explicit CQUIVOWiFiFirmwareWriterDlg(const DIALOG_OPTIONS& options = DIALOG_OPTIONS(), QWidget* pParent = nullptr);
    ~CQUIVOWiFiFirmwareWriterDlg() override;

    // Initialises the window and runs it modally. -1 when it ended during initialisation.
    int DoModal();
    // False when the dialog ended during initialisation (no usable adapter).
    bool OnInitDialog();

    void SetUiState(int nState);
    void OnSearchClicked();
    void OnWriteClicked();
    void OnDeviceSelChange();
    void OnAdapterSelChange();
    void OnTimer();
    // UI thread only; a worker thread appends through a blocking call.
    void AppendLog(const std::string& text);

    // The control with a template id, or nullptr.
    QWidget* GetDlgItem(int nId) const;
    // The selected line of the device list, -1 when none.
    int SelectedLine() const;

    const QString& VersionText() const { return m_strVersion; }
    int UnlockStep() const { return m_nUnlockStep; }
    int AdapterCount() const { return m_nAdapterCount; }
    const std::string& FirmwarePath() const { return m_strFirmwarePath; }
    const CWriteHandOver& HandOver() const { return m_write; }
    bool WorkerRunning() const { return m_worker.Running(); }
    bool TimerActive() const { return m_timer.isActive(); }

    void done(int nResult) override;

signals:
    void uiStateChanged(int nState);
    void workerEnded();
    void writeReported(int nResult);

protected:
    bool eventFilter(QObject* pObj, QEvent* pEvent) override;

private:
    void BuildControls();
    void EnumerateAdapters();
    bool PreTranslateMessage(const QKeyEvent* pKey, QWidget* pFocus);
    // Starts op's worker thread; false (reported to the user) when it could not be started.
    bool StartWorker(int nOp, std::function<void()> body);
    void OnWorkerEnded();
    void StartUpload(const std::string& password);
    void SearchJob(const UNIT_ENDPOINTS& endpoints);
    void UploadJob(WRITE_TARGET target, const UPLOAD_OPTIONS& options);
    // Stops a running operation before the window goes: its sockets are shut
    // down and the calls it has queued are served until its thread has ended.
    void StopWorker();
    // Worker threads only: runs f on the UI thread and waits for it; returns at
    // once, without running it, once the window is closing.
    void CallOnUi(const std::function<void()>& f);
    bool DemoLineSelected() const;
    static void DigestErrorBox(const char* pszText);

    // The controls, in the order of their binding.
    QLabel* m_Status = nullptr;
    QPushButton* m_Write = nullptr;
    QProgressBar* m_Progress = nullptr;
    QListWidget* m_DeviceList = nullptr;
    QPushButton* m_Search = nullptr;
    QComboBox* m_Adapter = nullptr;
    QPlainTextEdit* m_Log = nullptr;

    QIcon m_hIcon;
    uint16_t m_wFileVersion[4];
    QString m_strVersion;
    int m_nAdapterCount = 0;
    bool m_bAdapterRecordsUnreadable = false;
    LOCAL_ADAPTER m_Adapters[MAX_ADAPTERS];
    std::string m_strFirmwarePath;
    CWriteHandOver m_write;                   // m_bBusy and m_nResult
    uint16_t m_wWriteListenPort = 0;          // the fixed listener port of the running write (0: none)
    int m_nUnlockStep = UNLOCK_LOCKED;

    DIALOG_OPTIONS m_options;
    APP_PROMPTS m_prompts;
    QTimer m_timer;
    COperationGate m_gate;
    CWorkerThread m_worker;
    std::atomic<bool> m_bClosing{false};
    QPointer<QWidget> m_pFocusBeforeBusy;
};
