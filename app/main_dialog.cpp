#include "app/main_dialog.h"

#include <QApplication>
#include <QComboBox>
#include <QEventLoop>
#include <QFileInfo>
#include <QFrame>
#include <QKeyEvent>
#include <QLabel>
#include <QListWidget>
#include <QPlainTextEdit>
#include <QProgressBar>
#include <QPushButton>
#include <QTextCursor>
#include <QThread>

#include <cstring>
#include <memory>

#include "app/dialog_units.h"
#include "app/version_text.h"
#include "discovery/device_table.h"
#include "app/window_state.h"
#include "app/write_command.h"
#include "discovery/search_job.h"
#include "net/text.h"
#include "quivo_version.h"
#include "update/digest.h"
#include "update/firewall.h"
#include "update/result_codes.h"
#include "update/upload.h"

namespace {

constexpr const char* CONTROL_ID_PROPERTY = "controlId";
constexpr const char* DEFAULT_EXTENSION = "bin";

// The window whose digest error boxes are shown (there is one window per process).
std::atomic<CQUIVOWiFiFirmwareWriterDlg*> g_pDigestOwner{nullptr};

QString Text(const std::string& s)
{
    return QString::fromStdString(s);
}

} // namespace

// The icons live in a static library's resources, which nothing else would pull in.
static void LoadResources()
{
    Q_INIT_RESOURCE(quivo_updater);
}

DIALOG_OPTIONS::DIALOG_OPTIONS()
    : awFileVersion{QUIVO_VERSION_MAJOR, QUIVO_VERSION_MINOR, QUIVO_VERSION_BUILD, QUIVO_VERSION_REVISION}
{
}

CQUIVOWiFiFirmwareWriterDlg::CQUIVOWiFiFirmwareWriterDlg(const DIALOG_OPTIONS& options, QWidget* pParent)
    : QDialog(pParent), m_options(options)
{
    std::memset(m_Adapters, 0, sizeof(m_Adapters));
    std::memcpy(m_wFileVersion, options.awFileVersion, sizeof(m_wFileVersion));
    m_strVersion = Text(FormatVersionText(m_wFileVersion[0], m_wFileVersion[1], m_wFileVersion[2], m_wFileVersion[3]));
    LoadResources();
    m_hIcon = QIcon(QStringLiteral(":/icons/quivo-updater.png"));
    m_hIcon.addFile(QStringLiteral(":/icons/quivo-updater-16.png"));
    m_hIcon.addFile(QStringLiteral(":/icons/quivo-updater-32.png"));
    m_hIcon.addFile(QStringLiteral(":/icons/quivo-updater-48.png"));
    setWindowIcon(m_hIcon);

    APP_PROMPTS real = QtPrompts(this);
    m_prompts = options.prompts;
    if (!m_prompts.message)
        m_prompts.message = real.message;
    if (!m_prompts.confirm)
        m_prompts.confirm = real.confirm;
    if (!m_prompts.chooseFile)
        m_prompts.chooseFile = real.chooseFile;
    if (!m_prompts.errorBox)
        m_prompts.errorBox = real.errorBox;

    // A caption, a system menu and a close box; no minimise, maximise or help box.
    setWindowFlags(Qt::Dialog | Qt::CustomizeWindowHint | Qt::WindowTitleHint | Qt::WindowSystemMenuHint
                   | Qt::WindowCloseButtonHint);
    setWindowTitle(QString::fromUtf8(DIALOG_CAPTION));
    setObjectName(QStringLiteral("IDD_MAIN_DIALOG"));
    setFont(DialogFont());
    BuildControls();

    m_timer.setInterval(RESULT_TIMER_PERIOD_MS);
    connect(&m_timer, &QTimer::timeout, this, &CQUIVOWiFiFirmwareWriterDlg::OnTimer);
    connect(m_Search, &QPushButton::clicked, this, &CQUIVOWiFiFirmwareWriterDlg::OnSearchClicked);
    connect(m_Write, &QPushButton::clicked, this, &CQUIVOWiFiFirmwareWriterDlg::OnWriteClicked);
    connect(m_DeviceList, &QListWidget::itemSelectionChanged, this, &CQUIVOWiFiFirmwareWriterDlg::OnDeviceSelChange);
    // A click on the line that is already selected counts as a selection too, so
    // that a failed write can be retried at once.
    connect(m_DeviceList, &QListWidget::itemClicked, this, &CQUIVOWiFiFirmwareWriterDlg::OnDeviceSelChange);

    // The keyboard pre-filter sees every key of this window before its controls do.
    qApp->installEventFilter(this);
    g_pDigestOwner.store(this);
    SetDigestErrorHook(&CQUIVOWiFiFirmwareWriterDlg::DigestErrorBox);
}

CQUIVOWiFiFirmwareWriterDlg::~CQUIVOWiFiFirmwareWriterDlg()
{
    StopWorker();
    CQUIVOWiFiFirmwareWriterDlg* pSelf = this;
    if (g_pDigestOwner.compare_exchange_strong(pSelf, nullptr))
        SetDigestErrorHook(nullptr);
}

void CQUIVOWiFiFirmwareWriterDlg::BuildControls()
{
    const DIALOG_BASE_UNITS base = BaseUnitsOf(font());
    QRect client = DluToPixels(base, 0, 0, DIALOG_WIDTH_DLU, DIALOG_HEIGHT_DLU);
    setFixedSize(client.size());

    QLabel* pAdapterLabel = nullptr;
    for (const DIALOG_CONTROL& c : DIALOG_CONTROLS) {
        QRect r = DluToPixels(base, c.x, c.y, c.cx, c.cy);
        QString text = QString::fromUtf8(c.pszText);
        QWidget* w = nullptr;
        switch (c.eKind) {
        case CTL_LABEL: {
            auto* p = new QLabel(text, this);
            p->setAlignment(Qt::AlignLeft | Qt::AlignVCenter);
            p->setTextFormat(Qt::PlainText);
            if (c.nId == IDC_STATUS)
                m_Status = p;
            else
                pAdapterLabel = p;
            w = p;
            break;
        }
        case CTL_COMBO: {
            auto* p = new QComboBox(this);
            // The template's height is that of the opened list; the closed box keeps its own.
            r.setHeight(p->sizeHint().height());
            p->setMaxVisibleItems(qMax(1, (DluToPixels(base, 0, 0, 0, c.cy).height()) / qMax(1, r.height())));
            m_Adapter = p;
            w = p;
            break;
        }
        case CTL_SEPARATOR: {
            auto* p = new QFrame(this);
            p->setFrameShape(QFrame::HLine);
            p->setFrameShadow(QFrame::Sunken);
            r.setHeight(2);
            w = p;
            break;
        }
        case CTL_BUTTON: {
            auto* p = new QPushButton(text, this);
            // Enter goes only through the dispatch of the key filter.
            p->setAutoDefault(false);
            p->setDefault(false);
            (c.nId == IDC_SEARCH ? m_Search : m_Write) = p;
            w = p;
            break;
        }
        case CTL_LIST: {
            auto* p = new QListWidget(this);
            p->setSelectionMode(QAbstractItemView::SingleSelection);
            p->setSortingEnabled(false);
            p->setUniformItemSizes(true);
            m_DeviceList = p;
            w = p;
            break;
        }
        case CTL_LOG: {
            auto* p = new QPlainTextEdit(this);
            p->setReadOnly(true);
            p->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
            m_Log = p;
            w = p;
            break;
        }
        case CTL_PROGRESS: {
            auto* p = new QProgressBar(this);
            p->setTextVisible(false);
            p->setRange(0, 100);
            p->setValue(0);
            m_Progress = p;
            w = p;
            break;
        }
        }
        w->setObjectName(QString::fromUtf8(c.pszObjectName));
        w->setProperty(CONTROL_ID_PROPERTY, c.nId);
        w->setGeometry(r);
    }
    if (pAdapterLabel != nullptr)
        pAdapterLabel->setBuddy(m_Adapter);
}

QWidget* CQUIVOWiFiFirmwareWriterDlg::GetDlgItem(int nId) const
{
    switch (nId) {
    case IDC_STATUS: return m_Status;
    case IDC_WRITE: return m_Write;
    case IDC_PROGRESS: return m_Progress;
    case IDC_DEVICE_LIST: return m_DeviceList;
    case IDC_SEARCH: return m_Search;
    case IDC_ADAPTER: return m_Adapter;
    case IDC_LOG: return m_Log;
    default: return nullptr;
    }
}

int CQUIVOWiFiFirmwareWriterDlg::DoModal()
{
    if (!OnInitDialog())
        return m_bAdapterRecordsUnreadable ? DIALOG_ADAPTERS_UNREADABLE : -1;
    return exec();
}

bool CQUIVOWiFiFirmwareWriterDlg::OnInitDialog()
{
    setWindowIcon(m_hIcon);
    m_write.Abandon();
    m_Progress->setRange(0, 100);
    m_Progress->setValue(0);

    EnumerateAdapters();
    if (m_bAdapterRecordsUnreadable)
        return false;
    if (m_nAdapterCount == 0) {
        m_prompts.message(QString::fromUtf8(NO_ADAPTER_TEXT));
        return false;
    }
    {
        QSignalBlocker block(m_Adapter);
        m_Adapter->clear();
        for (int i = 0; i < m_nAdapterCount; ++i)
            m_Adapter->addItem(Text(FormatAdapterLine(m_Adapters[i])));
        m_Adapter->setCurrentIndex(0);
    }
    SelectAdapter(m_Adapters, m_nAdapterCount, 0);
    connect(m_Adapter, &QComboBox::currentIndexChanged, this, &CQUIVOWiFiFirmwareWriterDlg::OnAdapterSelChange,
            Qt::UniqueConnection);

    SetUiState(UI_IDLE);
    m_Write->setEnabled(false);
    m_Log->hide();
    m_Search->setFocus();
    return true;
}

void CQUIVOWiFiFirmwareWriterDlg::EnumerateAdapters()
{
    m_nAdapterCount = 0;
    int nFirst = 0;
    if (m_options.demo.bOn) {
        LOCAL_ADAPTER& d = m_Adapters[0];
        std::memset(&d, 0, sizeof(d));
        d.dwAddress = m_options.demo.dwAddress;
        CopyTextCut(d.szDescription, sizeof(d.szDescription), m_options.demo.strName);
        CopyTextCut(d.szFriendlyName, sizeof(d.szFriendlyName), m_options.demo.strName);
        nFirst = 1;
    }
    auto found = std::make_unique<LOCAL_ADAPTER[]>(MAX_ADAPTERS);
    int nFound = 0;
    if (ReadLocalAdapters(found.get(), &nFound, m_options.pTables) != ENUM_OK) {
        m_bAdapterRecordsUnreadable = true;
        return;
    }
    for (int i = 0; i < nFound && nFirst + i < MAX_ADAPTERS; ++i)
        m_Adapters[nFirst + i] = found[i];
    m_nAdapterCount = qMin(MAX_ADAPTERS, nFirst + nFound);
}

bool CQUIVOWiFiFirmwareWriterDlg::DemoLineSelected() const
{
    return m_options.demo.bOn && m_Adapter->currentIndex() == 0;
}

void CQUIVOWiFiFirmwareWriterDlg::SetUiState(int nState)
{
    const bool bIdle = nState == UI_IDLE;
    if (!bIdle && m_pFocusBeforeBusy.isNull())
        m_pFocusBeforeBusy = QApplication::focusWidget();
    m_Adapter->setEnabled(bIdle);
    m_Search->setEnabled(bIdle);
    m_DeviceList->setEnabled(bIdle);
    m_Write->setEnabled(bIdle);
    m_Progress->setValue(0);
    m_Progress->setVisible(nState == UI_WRITING);
    m_Status->setVisible(nState != UI_WRITING);
    if (bIdle)
        m_Status->setText(m_strVersion);
    else if (nState == UI_SEARCHING)
        m_Status->setText(QString::fromUtf8(SEARCHING_TEXT));
    if (bIdle) {
        // Disabling the focused control left the window without focus; give it back.
        QWidget* pBack = m_pFocusBeforeBusy;
        m_pFocusBeforeBusy = nullptr;
        if (QApplication::focusWidget() == nullptr || QApplication::focusWidget()->window() != this) {
            if (pBack == nullptr || !pBack->isEnabled() || !pBack->isVisible())
                pBack = m_Search;
            pBack->setFocus();
        }
    }
    emit uiStateChanged(nState);
}

int CQUIVOWiFiFirmwareWriterDlg::SelectedLine() const
{
    const QList<QListWidgetItem*> sel = m_DeviceList->selectedItems();
    return sel.isEmpty() ? -1 : m_DeviceList->row(sel.front());
}

void CQUIVOWiFiFirmwareWriterDlg::OnDeviceSelChange()
{
    m_Write->setEnabled(true);
    if (SelectedLine() < 0)
        m_Write->setEnabled(false);
}

void CQUIVOWiFiFirmwareWriterDlg::OnAdapterSelChange()
{
    // A search job that is still adding lines reads the address: the change waits for it.
    if (!m_gate.MayChangeAdapter())
        return;
    SelectAdapter(m_Adapters, m_nAdapterCount, m_Adapter->currentIndex());
}

bool CQUIVOWiFiFirmwareWriterDlg::eventFilter(QObject* pObj, QEvent* pEvent)
{
    if (pEvent->type() != QEvent::KeyPress || !pObj->isWidgetType())
        return false;
    auto* w = static_cast<QWidget*>(pObj);
    if (w->window() != this)
        return false;
    // A key that a control ignores travels on to its parents; take it once, where it arrives first.
    QWidget* pFocus = QApplication::focusWidget();
    if (pFocus != nullptr ? w != pFocus : w != this)
        return false;
    return PreTranslateMessage(static_cast<QKeyEvent*>(pEvent), pFocus);
}

bool CQUIVOWiFiFirmwareWriterDlg::PreTranslateMessage(const QKeyEvent* pKey, QWidget* pFocus)
{
    // Alt turns a key into a system key, which neither test looks at.
    if (pKey->modifiers() & Qt::AltModifier)
        return false;
    const int nKey = pKey->key();
    if (nKey == Qt::Key_Return || nKey == Qt::Key_Enter) {
        if (pFocus == nullptr)
            return true;
        const QVariant id = pFocus->property(CONTROL_ID_PROPERTY);
        const int nId = id.isValid() ? id.toInt() : IDC_STATIC;
        if (nId == IDC_WRITE || nId == IDC_DEVICE_LIST)
            OnWriteClicked();
        else if (nId == IDC_SEARCH)
            OnSearchClicked();
        return true;
    }
    if (m_nUnlockStep == 3 && nKey == Qt::Key_M)
        m_nUnlockStep = 2;
    if (m_nUnlockStep == 2 && nKey == Qt::Key_X)
        m_nUnlockStep = 1;
    if (m_nUnlockStep == 1 && nKey == Qt::Key_P) {
        m_nUnlockStep = 0;
        m_Status->setText(m_strVersion + QString::fromUtf8(UNLOCKED_MARK));
    }
    return false;
}

void CQUIVOWiFiFirmwareWriterDlg::AppendLog(const std::string& text)
{
    // The texts carry their own "\r\n"; the pane wants plain line feeds.
    QString s = Text(text);
    s.replace(QStringLiteral("\r\n"), QStringLiteral("\n"));
    QTextCursor cursor(m_Log->document());
    cursor.movePosition(QTextCursor::End);
    cursor.insertText(s);
    m_Log->setTextCursor(cursor);
    m_Log->ensureCursorVisible();
}

void CQUIVOWiFiFirmwareWriterDlg::CallOnUi(const std::function<void()>& f)
{
    if (m_bClosing.load(std::memory_order_acquire))
        return;
    QMetaObject::invokeMethod(
        this,
        [this, &f] {
            if (!m_bClosing.load(std::memory_order_acquire))
                f();
        },
        Qt::BlockingQueuedConnection);
}

bool CQUIVOWiFiFirmwareWriterDlg::StartWorker(int nOp, std::function<void()> body)
{
    m_gate.Begin(nOp);
    bool bStarted = m_worker.Start(std::move(body), [this] {
        m_gate.Leave();
        QMetaObject::invokeMethod(this, [this] { OnWorkerEnded(); }, Qt::QueuedConnection);
    });
    if (!bStarted) {
        m_gate.Leave();
        m_prompts.message(QString::fromUtf8(THREAD_START_FAILED_TEXT));
    }
    return bStarted;
}

void CQUIVOWiFiFirmwareWriterDlg::OnWorkerEnded()
{
    if (m_bClosing.load(std::memory_order_acquire))
        return;
    // A newer worker may already run when this arrives; only an ended one is joined.
    if (m_worker.Ended())
        m_worker.Join();
    emit workerEnded();
    bool bAdapterChanged = false;
    int nOp = m_gate.TakeDeferred(&bAdapterChanged);
    if (bAdapterChanged)
        OnAdapterSelChange();
    if (nOp == OP_SEARCH)
        OnSearchClicked();
    else if (nOp == OP_WRITE)
        OnWriteClicked();
}

void CQUIVOWiFiFirmwareWriterDlg::OnSearchClicked()
{
    if (m_gate.Request(OP_SEARCH) != GATE_GO)
        return;
    UNIT_ENDPOINTS endpoints = DemoLineSelected() ? m_options.demo.endpoints : m_options.endpoints;
    if (!StartWorker(OP_SEARCH, [this, endpoints] { SearchJob(endpoints); }))
        SetUiState(UI_IDLE);
}

void CQUIVOWiFiFirmwareWriterDlg::SearchJob(const UNIT_ENDPOINTS& endpoints)
{
    SEARCH_SINK sink;
    // The searching state lasts until the last line has been added: no search
    // or write can start while the job still queries units and fills the table.
    sink.clearList = [this] {
        CallOnUi([this] {
            m_DeviceList->clear();
            SetUiState(UI_SEARCHING);
        });
    };
    sink.addLine = [this](const std::string& line) {
        CallOnUi([this, &line] { m_DeviceList->addItem(Text(line)); });
    };
    RunSearchJob(SEGMENT{g_szLocalAddr, endpoints}, g_Devices, sink);
    CallOnUi([this] { SetUiState(UI_IDLE); });
}

void CQUIVOWiFiFirmwareWriterDlg::OnWriteClicked()
{
    if (m_gate.Request(OP_WRITE) != GATE_GO)
        return;
    // Held from here: nothing else starts from inside the command's dialogs.
    m_gate.Begin(OP_WRITE);
    WRITE_PROMPTS prompts;
    prompts.message = [this](const std::string& text) { m_prompts.message(Text(text)); };
    prompts.confirm = [this](const std::string& text) { return m_prompts.confirm(Text(text)); };
    prompts.chooseFile = [this](const std::string& filter, std::string* pPath, std::string* pName) {
        QString path;
        if (!m_prompts.chooseFile(Text(filter), QString::fromUtf8(DEFAULT_EXTENSION), m_options.strFileDir, &path))
            return false;
        *pPath = path.toStdString();
        *pName = QFileInfo(path).fileName().toStdString();
        return true;
    };
    prompts.clearLog = [this] { m_Log->clear(); };
    prompts.log = [this](const std::string& text) { AppendLog(text); };

    std::string path;
    // Read once for this write, before the file choice; the upload gets this value.
    std::string password;
    int nProbeError = 0;
    // The demo's line brings the password of its own units; a real adapter's comes from the setting.
    int rc = PrepareWrite(g_Devices, SelectedLine(), g_szLocalAddr, m_nUnlockStep == 0, prompts, &path, &password,
                          &nProbeError, m_options.uploadOptions.wListenPort,
                          DemoLineSelected() ? &m_options.demo.strPassword : nullptr);
    // The chosen path stays, also after a cancel at the confirmation.
    if (!path.empty())
        m_strFirmwarePath = path;
    if (nProbeError != 0)
        m_write.ProbeFailed(nProbeError);
    if (rc != WRITE_GO) {
        m_gate.Leave();
        return;
    }
    StartUpload(password);
}

void CQUIVOWiFiFirmwareWriterDlg::StartUpload(const std::string& password)
{
    SetUiState(UI_WRITING);
    m_write.Begin();
    m_timer.start();
    const UPLOAD_OPTIONS options = m_options.uploadOptions;
    // The same endpoints as the search that listed the unit: its update port included.
    WRITE_TARGET target;
    target.segment = SEGMENT{g_szLocalAddr, DemoLineSelected() ? m_options.demo.endpoints : m_options.endpoints};
    target.strPassword = password;
    m_wWriteListenPort = options.wListenPort;
    if (!StartWorker(OP_WRITE, [this, target, options] { UploadJob(target, options); })) {
        m_timer.stop();
        m_write.Abandon();
        SetUiState(UI_IDLE);
        OnDeviceSelChange();
    }
}

void CQUIVOWiFiFirmwareWriterDlg::UploadJob(WRITE_TARGET target, const UPLOAD_OPTIONS& options)
{
    int nSelected = -1;
    CallOnUi([this, &nSelected] { nSelected = SelectedLine(); });
    if (nSelected < 0 || nSelected >= MAX_DEVICES) {
        // Only a closing window answers no selection; nothing is shown any more.
        m_write.Finish(RESULT_INTERNAL_ERROR);
        return;
    }
    char szUnit[DEVICE_ADDR_SIZE];
    std::memcpy(szUnit, g_Devices[nSelected].szAddr, sizeof(szUnit));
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
        CallOnUi([this, &strMarks] { AppendLog(strMarks); });
        strMarks.clear();
    };
    UPLOAD_SINK sink;
    sink.log = [this, &strMarks, &flushMarks](const std::string& text) {
        if (text == UPLOAD_LOG_BLOCK_MARK) {
            strMarks += text;
            return;
        }
        flushMarks();
        CallOnUi([this, &text] { AppendLog(text); });
    };
    sink.progress = [this, &strMarks, &nShownPercent](int nPercent) {
        if (nPercent == nShownPercent)
            return;
        nShownPercent = nPercent;
        CallOnUi([this, &strMarks, nPercent] {
            if (!strMarks.empty())
                AppendLog(strMarks);
            m_Progress->setValue(nPercent);
        });
        strMarks.clear();
    };
    target.strUnitAddr = szUnit;
    int nResult = m_options.upload ? m_options.upload(target, m_strFirmwarePath.c_str(), sink, options)
                                   : UploadFirmware(target, m_strFirmwarePath.c_str(), sink, options);
    flushMarks();
    m_write.Finish(nResult);
}

void CQUIVOWiFiFirmwareWriterDlg::OnTimer()
{
    int nResult = 0;
    if (!m_write.Ended(&nResult))
        return;
    m_timer.stop();
    // The upload thread has stored its last value; all it does now is return.
    m_worker.Join();
    // With a fixed listener port, a unit that never connected or a busy port names that port.
    std::string message = ResultMessage(nResult);
    if (const std::string note = ListenPortNote(m_wWriteListenPort, nResult); !note.empty())
        message += "\n" + note;
    m_prompts.message(Text(message));
    if (nResult == RESULT_OK) {
        int i = SelectedLine();
        if (i >= 0) {
            delete m_DeviceList->takeItem(i);
            RemoveWrittenUnit(nResult, i, g_Devices);
        }
        m_DeviceList->clearSelection();
        m_DeviceList->setCurrentItem(nullptr);
    }
    SetUiState(UI_IDLE);
    m_Write->setEnabled(false);
    emit writeReported(nResult);
}

void CQUIVOWiFiFirmwareWriterDlg::StopWorker()
{
    m_gate.Drop();
    m_timer.stop();
    if (!m_worker.Running())
        return;
    m_bClosing.store(true, std::memory_order_release);
    m_worker.Cancel();
    // The worker may be waiting in a call to this thread: serve those (they
    // return without touching a control) until it has ended.
    while (!m_worker.Ended())
        QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents | QEventLoop::ExcludeUserInputEvents);
    m_worker.Join();
    m_bClosing.store(false, std::memory_order_release);
}

void CQUIVOWiFiFirmwareWriterDlg::done(int nResult)
{
    StopWorker();
    QDialog::done(nResult);
}

void CQUIVOWiFiFirmwareWriterDlg::DigestErrorBox(const char* pszText)
{
    CQUIVOWiFiFirmwareWriterDlg* pDlg = g_pDigestOwner.load();
    if (pDlg == nullptr)
        return;
    QString text = QString::fromUtf8(pszText);
    if (QThread::currentThread() == pDlg->thread())
        pDlg->m_prompts.errorBox(text);
    else
        pDlg->CallOnUi([pDlg, &text] { pDlg->m_prompts.errorBox(text); });
}
