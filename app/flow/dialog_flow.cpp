#include "app/flow/dialog_flow.h"

#include <cstring>
#include <memory>

#include "app/flow/version_text.h"
#include "app/flow/window_state.h"
#include "app/flow/write_command.h"
#include "discovery/device_table.h"
#include "discovery/search_job.h"
#include "net/sockaddr.h"
#include "net/text.h"
#include "platform/file_io.h"
#include "quivo_version.h"
#include "resources/dialog_template.h"
#include "update/firewall.h"
#include "update/recorded_upload.h"
#include "update/result_codes.h"

FLOW_OPTIONS::FLOW_OPTIONS()
    : awFileVersion{QUIVO_VERSION_MAJOR, QUIVO_VERSION_MINOR, QUIVO_VERSION_BUILD, QUIVO_VERSION_REVISION}
{
}

CDialogFlow::CDialogFlow(IDialogView& view, const FLOW_OPTIONS& options)
    : m_view(view), m_options(options),
      m_strVersion(FormatVersionText(options.awFileVersion[0], options.awFileVersion[1], options.awFileVersion[2],
                                     options.awFileVersion[3]))
{
}

CDialogFlow::~CDialogFlow()
{
    StopWorker();
}

SELECTOR_LINE OwnSelectorLine(const std::string& addr, const std::string& name, const UNIT_ENDPOINTS& endpoints,
                              const std::string* pPassword)
{
    SELECTOR_LINE line;
    std::memset(&line.adapter, 0, sizeof(line.adapter));
    line.adapter.dwAddress = inet_addr(addr.c_str());
    CopyTextCut(line.adapter.szDescription, sizeof(line.adapter.szDescription), name);
    CopyTextCut(line.adapter.szFriendlyName, sizeof(line.adapter.szFriendlyName), name);
    line.endpoints = endpoints;
    line.bFixedPassword = pPassword != nullptr;
    if (pPassword != nullptr)
        line.strPassword = *pPassword;
    line.bRecordWrites = false;
    return line;
}

bool CDialogFlow::ReadAdapterLines()
{
    m_lines.clear();
    if (!m_options.ownLines.empty()) {
        // Simulated units only: a real adapter beside them would take a search,
        // and their password, out onto the network.
        for (const SELECTOR_LINE& line : m_options.ownLines) {
            if (m_lines.size() < static_cast<size_t>(MAX_ADAPTERS))
                m_lines.push_back(line);
        }
        return true;
    }
    auto found = std::make_unique<LOCAL_ADAPTER[]>(MAX_ADAPTERS);
    int nFound = 0;
    if (ReadLocalAdapters(found.get(), &nFound, m_options.pTables) != ENUM_OK)
        return false;
    for (int i = 0; i < nFound && i < MAX_ADAPTERS; ++i) {
        SELECTOR_LINE line;
        line.adapter = found[i];
        line.endpoints = m_options.endpoints;
        m_lines.push_back(std::move(line));
    }
    return true;
}

int CDialogFlow::OnInitDialog()
{
    m_write.Abandon();
    m_view.SetProgress(0);
    if (!ReadAdapterLines())
        return INIT_RECORDS_UNREADABLE;
    if (m_lines.empty()) {
        m_view.Message(NO_ADAPTER_TEXT);
        return INIT_NO_ADAPTER;
    }
    std::vector<std::string> texts;
    for (const SELECTOR_LINE& line : m_lines)
        texts.push_back(FormatAdapterLine(line.adapter));
    m_view.SetAdapterLines(texts, 0);
    CopyTextCut(g_szLocalAddr, sizeof(g_szLocalAddr), AdapterAddressText(m_lines[0].adapter));

    SetUiState(UI_IDLE);
    m_view.EnableControl(IDC_WRITE, false);
    m_view.ShowControl(IDC_LOG, false);
    m_view.SetFocus(IDC_SEARCH);
    return INIT_OK;
}

const SELECTOR_LINE* CDialogFlow::SelectedLine() const
{
    const int i = m_view.SelectedAdapter();
    if (i < 0 || i >= static_cast<int>(m_lines.size()))
        return nullptr;
    return &m_lines[static_cast<size_t>(i)];
}

void CDialogFlow::SetUiState(int nState)
{
    const bool bIdle = nState == UI_IDLE;
    m_nState = nState;
    for (int nId : {IDC_ADAPTER, IDC_SEARCH, IDC_DEVICE_LIST, IDC_WRITE})
        m_view.EnableControl(nId, bIdle);
    m_view.SetProgress(0);
    m_view.ShowControl(IDC_PROGRESS, nState == UI_WRITING);
    m_view.ShowControl(IDC_STATUS, nState != UI_WRITING);
    if (bIdle)
        m_view.SetStatusText(m_strVersion);
    else if (nState == UI_SEARCHING)
        m_view.SetStatusText(SEARCHING_TEXT);
    if (onUiState)
        onUiState(nState);
}

void CDialogFlow::OnDeviceSelChange()
{
    m_view.EnableControl(IDC_WRITE, m_view.SelectedDevice() >= 0);
}

void CDialogFlow::OnAdapterSelChange()
{
    // The lines a search job is still adding belong to the address it started
    // from, which a write asked for meanwhile must use too: the change waits for the job.
    if (!m_gate.MayChangeAdapter())
        return;
    if (const SELECTOR_LINE* pLine = SelectedLine())
        CopyTextCut(g_szLocalAddr, sizeof(g_szLocalAddr), AdapterAddressText(pLine->adapter));
}

bool CDialogFlow::PreTranslateKey(int nKey, int nFocusId, bool bAlt)
{
    // Alt turns a key into a system key, which neither test looks at.
    if (bAlt)
        return false;
    if (nKey == DLG_KEY_ENTER) {
        if (nFocusId == IDC_WRITE || nFocusId == IDC_DEVICE_LIST)
            OnWriteClicked();
        else if (nFocusId == IDC_SEARCH)
            OnSearchClicked();
        return true;
    }
    if (m_nUnlockStep == UNLOCK_LOCKED && nKey == 'M')
        m_nUnlockStep = UNLOCK_AFTER_M;
    if (m_nUnlockStep == UNLOCK_AFTER_M && nKey == 'X')
        m_nUnlockStep = UNLOCK_AFTER_MX;
    if (m_nUnlockStep == UNLOCK_AFTER_MX && nKey == 'P') {
        m_nUnlockStep = UNLOCK_UNLOCKED;
        m_view.SetStatusText(m_strVersion + UNLOCKED_MARK);
    }
    return false;
}

void CDialogFlow::CallOnUi(const std::function<void()>& f)
{
    if (m_bClosing.load(std::memory_order_acquire))
        return;
    m_view.CallOnUi([this, &f] {
        if (!m_bClosing.load(std::memory_order_acquire))
            f();
    });
}

void CDialogFlow::StartTimer()
{
    m_bTimerOn = true;
    m_view.StartTimer(RESULT_TIMER_PERIOD_MS);
}

void CDialogFlow::StopTimer()
{
    if (!m_bTimerOn)
        return;
    m_bTimerOn = false;
    m_view.StopTimer();
}

bool CDialogFlow::StartWorker(int nOp, std::function<void()> body)
{
    m_gate.Begin(nOp);
    const unsigned nRun = ++m_nRuns;
    bool bStarted = m_worker.Start(std::move(body), [this, nRun] {
        m_gate.Leave();
        m_view.PostToUi([this, nRun] { OnWorkerEnded(nRun); });
    });
    if (!bStarted) {
        m_gate.Leave();
        m_view.Message(THREAD_START_FAILED_TEXT);
    }
    return bStarted;
}

void CDialogFlow::OnWorkerEnded(unsigned nRun)
{
    // A worker that the close stopped has nothing more to tell.
    if (m_bClosing.load(std::memory_order_acquire) || nRun <= m_nStoppedRuns)
        return;
    // A newer worker may already run when this arrives; only an ended one is joined.
    if (m_worker.Ended())
        m_worker.Join();
    if (onWorkerEnded)
        onWorkerEnded();
    bool bAdapterChanged = false;
    int nOp = m_gate.TakeDeferred(&bAdapterChanged);
    if (bAdapterChanged)
        OnAdapterSelChange();
    if (nOp == OP_SEARCH)
        OnSearchClicked();
    else if (nOp == OP_WRITE)
        OnWriteClicked();
}

void CDialogFlow::OnSearchClicked()
{
    if (m_gate.Request(OP_SEARCH) != GATE_GO)
        return;
    const SELECTOR_LINE* pLine = SelectedLine();
    if (pLine == nullptr)
        return;
    // The job takes the segment as it is now: it never reads the window's address on its own thread.
    // The selected line's mask goes with its own address only: a change of adapter may still be waiting.
    SEGMENT segment{g_szLocalAddr, pLine->endpoints, 0};
    if (segment.strLocalAddr == AdapterAddressText(pLine->adapter))
        segment.dwMask = pLine->adapter.dwMask;
    if (!StartWorker(OP_SEARCH, [this, segment] { SearchJob(segment); }))
        SetUiState(UI_IDLE);
}

void CDialogFlow::SearchJob(const SEGMENT& segment)
{
    SEARCH_SINK sink;
    // The searching state lasts until the last line has been added: no search
    // or write can start while the job still queries units and fills the table.
    sink.clearList = [this] {
        CallOnUi([this] {
            m_view.ClearDevices();
            SetUiState(UI_SEARCHING);
        });
    };
    sink.addLine = [this](const std::string& line) { CallOnUi([this, &line] { m_view.AddDevice(line); }); };
    RunSearchJob(segment, g_Devices, sink);
    CallOnUi([this] { SetUiState(UI_IDLE); });
}

void CDialogFlow::OnWriteClicked()
{
    if (m_gate.Request(OP_WRITE) != GATE_GO)
        return;
    // Held from here: nothing else starts from inside the command's dialogs.
    m_gate.Begin(OP_WRITE);
    WRITE_PROMPTS prompts;
    prompts.message = [this](const std::string& text) { m_view.Message(text); };
    prompts.confirm = [this](const std::string& text) { return m_view.Confirm(text); };
    prompts.chooseFile = [this](const std::string& filter, std::string* pPath, std::string* pName) {
        std::string path;
        if (!m_view.ChooseFile(filter, DEFAULT_FIRMWARE_EXTENSION, m_options.strFileDir, &path) || path.empty())
            return false;
        *pPath = path;
        // The file name check looks at the name alone.
        *pName = FileNameOfPath(path);
        return true;
    };
    prompts.clearLog = [this] { m_view.ClearLog(); };
    prompts.log = [this](const std::string& text) { m_view.AppendLog(text); };

    const SELECTOR_LINE* pLine = SelectedLine();
    std::string path;
    // Read once for this write, before the file choice; the upload gets this value.
    std::string password;
    int nProbeError = 0;
    // A line that brings its units' password (the demo's) hands it over; the others read the setting.
    int rc = PrepareWrite(g_Devices, m_view.SelectedDevice(), g_szLocalAddr, m_nUnlockStep == UNLOCK_UNLOCKED, prompts,
                          &path, &password, &nProbeError, m_options.uploadOptions.wListenPort,
                          pLine != nullptr && pLine->bFixedPassword ? &pLine->strPassword : nullptr);
    // The chosen path stays, also after a cancel at the confirmation.
    if (!path.empty())
        m_strFirmwarePath = path;
    if (nProbeError != 0)
        m_write.ProbeFailed(nProbeError);
    if (rc != WRITE_GO || pLine == nullptr) {
        m_gate.Leave();
        return;
    }
    StartUpload(*pLine, password);
}

void CDialogFlow::StartUpload(const SELECTOR_LINE& line, const std::string& password)
{
    SetUiState(UI_WRITING);
    m_write.Begin();
    StartTimer();
    const UPLOAD_OPTIONS options = m_options.uploadOptions;
    // The same endpoints as the search that listed the unit: its update port included.
    WRITE_TARGET target;
    target.segment = SEGMENT{g_szLocalAddr, line.endpoints};
    target.strPassword = password;
    m_wWriteListenPort = options.wListenPort;
    m_strHistoryWarning.clear();
    const bool bRecord = line.bRecordWrites;
    if (!StartWorker(OP_WRITE, [this, target, options, bRecord] { UploadJob(target, options, bRecord); })) {
        StopTimer();
        m_write.Abandon();
        SetUiState(UI_IDLE);
        OnDeviceSelChange();
    }
}

void CDialogFlow::UploadJob(WRITE_TARGET target, const UPLOAD_OPTIONS& options, bool bRecord)
{
    int nSelected = -1;
    CallOnUi([this, &nSelected] { nSelected = m_view.SelectedDevice(); });
    if (nSelected < 0 || nSelected >= MAX_DEVICES) {
        // Only a closing window answers no selection; nothing is shown any more.
        m_write.Finish(RESULT_INTERNAL_ERROR);
        return;
    }
    // The search job has ended (a write never runs beside it): the entry stays as it is.
    const DEVICE_INFO unit = g_Devices[nSelected];
    char szUnit[DEVICE_ADDR_SIZE];
    std::memcpy(szUnit, unit.szAddr, sizeof(szUnit));
    szUnit[DEVICE_ADDR_SIZE - 1] = '\0';
    // Each block logs a mark and moves the progress. One blocking call per block,
    // each re-laying out the growing line of marks, made a 4 MiB write several times
    // slower than the upload itself: the marks wait here and go over together with
    // the next change of the position, or before any other text.
    std::string strMarks;
    int nShownPercent = -1;
    auto flushMarks = [this, &strMarks] {
        if (strMarks.empty())
            return;
        CallOnUi([this, &strMarks] { m_view.AppendLog(strMarks); });
        strMarks.clear();
    };
    UPLOAD_SINK sink;
    sink.log = [this, &strMarks, &flushMarks](const std::string& text) {
        if (text == UPLOAD_LOG_BLOCK_MARK) {
            strMarks += text;
            return;
        }
        flushMarks();
        CallOnUi([this, &text] { m_view.AppendLog(text); });
    };
    sink.progress = [this, &strMarks, &nShownPercent](int nPercent) {
        if (nPercent == nShownPercent)
            return;
        nShownPercent = nPercent;
        CallOnUi([this, &strMarks, nPercent] {
            if (!strMarks.empty())
                m_view.AppendLog(strMarks);
            m_view.SetProgress(nPercent);
        });
        strMarks.clear();
    };
    // The box is shown on the window's thread while the upload waits for its answer.
    sink.digestError = [this](const std::string& text) { CallOnUi([this, &text] { m_view.ErrorBox(text); }); };
    target.strUnitAddr = szUnit;
    int nResult = 0;
    if (m_options.upload) {
        nResult = m_options.upload(target, m_strFirmwarePath.c_str(), sink, options);
    } else if (bRecord) {
        RECORD_OPTIONS record;
        record.strProgram = HISTORY_PROGRAM_WINDOW;
        record.strHistoryPath = m_options.strHistoryPath;
        const RECORDED_UPLOAD upload = UploadAndRecord(target, m_strFirmwarePath, sink, options, unit, record);
        nResult = upload.nResult;
        if (upload.bRecordFailed)
            m_strHistoryWarning = HistoryWarningText(upload);
    } else {
        nResult = UploadFirmware(target, m_strFirmwarePath.c_str(), sink, options);
    }
    flushMarks();
    m_write.Finish(nResult);
}

void CDialogFlow::OnTimer()
{
    int nResult = 0;
    if (!m_write.Ended(&nResult))
        return;
    StopTimer();
    // The upload thread has stored its last value; all it does now is return.
    m_worker.Join();
    // With a fixed listener port, a unit that never connected or a busy port names that port.
    std::string message = ResultMessage(nResult);
    if (const std::string note = ListenPortNote(m_wWriteListenPort, nResult); !note.empty())
        message += "\n" + note;
    m_view.Message(message);
    // A history that cannot be kept never stops a write; the user hears of it once a run.
    if (!m_strHistoryWarning.empty() && !m_bHistoryWarned) {
        m_bHistoryWarned = true;
        m_view.Message(m_strHistoryWarning);
    }
    if (nResult == RESULT_OK) {
        int i = m_view.SelectedDevice();
        if (i >= 0) {
            m_view.RemoveDevice(i);
            RemoveWrittenUnit(nResult, i, g_Devices);
        }
        m_view.ClearDeviceSelection();
    }
    SetUiState(UI_IDLE);
    m_view.EnableControl(IDC_WRITE, false);
    if (onWriteReported)
        onWriteReported(nResult);
}

void CDialogFlow::StopWorker()
{
    m_gate.Drop();
    StopTimer();
    if (!m_worker.Running())
        return;
    m_bClosing.store(true, std::memory_order_release);
    m_worker.Cancel();
    // The worker may be waiting in a call to this thread: serve those (they
    // return without touching a control) until it has ended.
    m_view.ServeQueuedCallsUntil([this] { return m_worker.Ended(); });
    m_worker.Join();
    m_nStoppedRuns = m_nRuns;
    m_bClosing.store(false, std::memory_order_release);
}
