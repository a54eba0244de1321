#pragma once
// The updater window's behaviour without any toolkit: the control states, the
// keys, the search and the write with their worker thread, the result timer
// and the safe close. A window (Qt, native, or a test's fake) implements
// IDialogView and forwards its clicks, selection changes, keys and timer ticks here.
#include <atomic>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "app/flow/dialog_view.h"
#include "app/flow/handover.h"
#include "app/flow/operation_gate.h"
#include "app/flow/worker_thread.h"
#include "discovery/segment.h"
#include "discovery/unit_endpoints.h"
#include "net/adapters.h"
#include "update/upload.h"

constexpr const char* NO_ADAPTER_TEXT = "ネットワークデバイスが見つかりませんでした。";
constexpr const char* SEARCHING_TEXT = "検索中...";
constexpr const char* UNLOCKED_MARK = " *";
// A worker thread that the system would not start.
constexpr const char* THREAD_START_FAILED_TEXT = "処理を開始できませんでした。\nもう一度お試しください。";
constexpr const char* DEFAULT_FIRMWARE_EXTENSION = "bin";
constexpr int RESULT_TIMER_PERIOD_MS = 10;

// The hidden key sequence M, X, P counts down to unlocked, which lasts.
enum : int {
    UNLOCK_UNLOCKED = 0,
    UNLOCK_AFTER_MX = 1,          // P unlocks
    UNLOCK_AFTER_M = 2,           // X comes next
    UNLOCK_LOCKED = 3,            // M comes first
};

// What OnInitDialog found, and how a window's run (either view's DoModal) ended.
enum : int {
    INIT_OK = 0,                  // the window runs; after DoModal: the user has closed it
    INIT_NO_ADAPTER = 1,          // told to the user; the window ends
    INIT_RECORDS_UNREADABLE = 2,  // the adapter records could not be read; the program ends with an error
    WINDOW_FAILED = 3,            // DoModal only: the system could not make the window
};

// One line of the adapter selector and what a search or write from it reaches.
struct SELECTOR_LINE {
    LOCAL_ADAPTER adapter;
    UNIT_ENDPOINTS endpoints;
    bool bFixedPassword = false;           // the units' password comes with the line, not from the setting
    std::string strPassword;               // never shown
    bool bRecordWrites = true;             // writes from this line go into the history of writes
};

// A line of the program's own (the demo's simulated units): "addr (name)",
// reaching the units on endpoints; with pPassword, the units' password. Its
// writes leave no record in the history.
SELECTOR_LINE OwnSelectorLine(const std::string& addr, const std::string& name, const UNIT_ENDPOINTS& endpoints,
                              const std::string* pPassword);

// The upload as the window runs it (UploadFirmware unless a test puts another in).
using UPLOAD_RUNNER = std::function<int(const WRITE_TARGET& target, const char* pszPath, const UPLOAD_SINK& sink,
                                        const UPLOAD_OPTIONS& options)>;

struct FLOW_OPTIONS {
    const SYSTEM_TABLES* pTables = nullptr;   // the interface tables; nullptr reads this machine's
    UNIT_ENDPOINTS endpoints;                 // where the units of the real adapters are reached
    UPLOAD_OPTIONS uploadOptions;
    // When not empty, the selector holds these lines only and this machine's
    // adapters are not read (the demo: its search never leaves the machine).
    std::vector<SELECTOR_LINE> ownLines;
    std::string strFileDir;                   // where the file dialog opens; empty: its own choice
    UPLOAD_RUNNER upload;                     // empty: UploadFirmware, recorded in the history
    std::string strHistoryPath;               // empty: the user's history file
    uint16_t awFileVersion[4];                // major, minor, build, revision
    FLOW_OPTIONS();
};

class CDialogFlow {
public:
    CDialogFlow(IDialogView& view, const FLOW_OPTIONS& options);
    // Stops a running operation first (the view must still serve its calls).
    ~CDialogFlow();
    CDialogFlow(const CDialogFlow&) = delete;
    CDialogFlow& operator=(const CDialogFlow&) = delete;

    // The selector's lines, the idle state, the focus on Search. INIT_OK, or why the window ends.
    int OnInitDialog();

    void SetUiState(int nState);
    void OnSearchClicked();
    void OnWriteClicked();
    void OnDeviceSelChange();
    void OnAdapterSelChange();
    // The result timer's tick.
    void OnTimer();
    // Every key of the window before its controls see it. nFocusId: the focused
    // control's template id, DLG_NO_FOCUS when none. True when the key is used up.
    bool PreTranslateKey(int nKey, int nFocusId, bool bAlt);
    // Stops a running operation before the window goes: its sockets are shut
    // down and the calls it has queued are served until its thread has ended.
    // Nothing is shown after this; the window may close.
    void StopWorker();

    const std::string& VersionText() const { return m_strVersion; }
    int UnlockStep() const { return m_nUnlockStep; }
    int AdapterCount() const { return static_cast<int>(m_lines.size()); }
    const std::vector<SELECTOR_LINE>& Lines() const { return m_lines; }
    const std::string& FirmwarePath() const { return m_strFirmwarePath; }
    const CWriteHandOver& HandOver() const { return m_write; }
    bool WorkerRunning() const { return m_worker.Running(); }
    bool TimerActive() const { return m_bTimerOn; }
    int State() const { return m_nState; }

    // Told on the UI thread, for the window's observers.
    std::function<void(int nState)> onUiState;
    std::function<void()> onWorkerEnded;
    std::function<void(int nResult)> onWriteReported;

private:
    bool ReadAdapterLines();
    const SELECTOR_LINE* SelectedLine() const;
    bool StartWorker(int nOp, std::function<void()> body);
    // UI thread, queued by worker nRun (counted from 1) once it has ended.
    void OnWorkerEnded(unsigned nRun);
    void StartUpload(const SELECTOR_LINE& line, const std::string& password);
    void SearchJob(const SEGMENT& segment);
    void UploadJob(WRITE_TARGET target, const UPLOAD_OPTIONS& options, bool bRecord);
    // Worker threads only: runs f on the UI thread and waits for it; returns at
    // once, without running it, once the window is closing.
    void CallOnUi(const std::function<void()>& f);
    void StartTimer();
    void StopTimer();

    IDialogView& m_view;
    FLOW_OPTIONS m_options;
    std::string m_strVersion;
    std::vector<SELECTOR_LINE> m_lines;
    std::string m_strFirmwarePath;
    CWriteHandOver m_write;                   // m_bBusy and m_nResult
    // Set by the upload thread before it finishes (the hand-over orders it):
    // why the write's record could not be kept, empty when it was.
    std::string m_strHistoryWarning;
    bool m_bHistoryWarned = false;            // the history's box has been shown in this run
    uint16_t m_wWriteListenPort = 0;          // the fixed listener port of the running write (0: none)
    int m_nUnlockStep = UNLOCK_LOCKED;
    int m_nState = -1;
    bool m_bTimerOn = false;
    COperationGate m_gate;
    CWorkerThread m_worker;
    std::atomic<bool> m_bClosing{false};
    unsigned m_nRuns = 0;                     // workers started (UI thread)
    unsigned m_nStoppedRuns = 0;              // the last of them that StopWorker stopped
};
