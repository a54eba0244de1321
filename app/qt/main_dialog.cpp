#include "app/qt/main_dialog.h"

#include <QApplication>
#include <QComboBox>
#include <QEventLoop>
#include <QFrame>
#include <QKeyEvent>
#include <QLabel>
#include <QListWidget>
#include <QPlainTextEdit>
#include <QProgressBar>
#include <QPushButton>
#include <QTextCursor>

#include <cctype>
#include <cstring>

#include "app/qt/dialog_units.h"

namespace {

constexpr const char* CONTROL_ID_PROPERTY = "controlId";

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

CQUIVOWiFiFirmwareWriterDlg::CQUIVOWiFiFirmwareWriterDlg(const DIALOG_OPTIONS& options, QWidget* pParent)
    : QDialog(pParent), m_flow(*this, options)
{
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

    connect(&m_timer, &QTimer::timeout, this, [this] { m_flow.OnTimer(); });
    connect(m_Search, &QPushButton::clicked, this, [this] { m_flow.OnSearchClicked(); });
    connect(m_Write, &QPushButton::clicked, this, [this] { m_flow.OnWriteClicked(); });
    connect(m_DeviceList, &QListWidget::itemSelectionChanged, this, [this] { m_flow.OnDeviceSelChange(); });
    // A click on the line that is already selected counts as a selection too, so
    // that a failed write can be retried at once.
    connect(m_DeviceList, &QListWidget::itemClicked, this, [this] { m_flow.OnDeviceSelChange(); });
    m_flow.onUiState = [this](int nState) { emit uiStateChanged(nState); };
    m_flow.onWorkerEnded = [this] { emit workerEnded(); };
    m_flow.onWriteReported = [this](int nResult) { emit writeReported(nResult); };

    // The keyboard pre-filter sees every key of this window before its controls do.
    qApp->installEventFilter(this);
}

CQUIVOWiFiFirmwareWriterDlg::~CQUIVOWiFiFirmwareWriterDlg()
{
    m_flow.StopWorker();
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
            // Long lines show from their start and are never cut; the tooltip holds the whole line.
            p->setTextElideMode(Qt::ElideNone);
            p->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
            p->setWordWrap(false);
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
        return m_nInit;
    exec();
    return INIT_OK;
}

bool CQUIVOWiFiFirmwareWriterDlg::OnInitDialog()
{
    setWindowIcon(m_hIcon);
    m_Progress->setRange(0, 100);
    m_nInit = m_flow.OnInitDialog();
    if (m_nInit != INIT_OK)
        return false;
    connect(m_Adapter, &QComboBox::currentIndexChanged, this, [this] { m_flow.OnAdapterSelChange(); });
    return true;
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
    const auto* pKey = static_cast<QKeyEvent*>(pEvent);
    int nKey = pKey->key();
    if (nKey == Qt::Key_Return || nKey == Qt::Key_Enter)
        nKey = DLG_KEY_ENTER;
    else if (nKey < 0x20 || nKey > 0x7E)
        nKey = -1;                      // keys the flow has no use for; Qt's letters are their ASCII codes
    int nFocusId = DLG_NO_FOCUS;
    if (pFocus != nullptr) {
        const QVariant id = pFocus->property(CONTROL_ID_PROPERTY);
        nFocusId = id.isValid() ? id.toInt() : IDC_STATIC;
    }
    if (nKey < 0)
        return false;
    if (m_flow.PreTranslateKey(nKey, nFocusId, (pKey->modifiers() & Qt::AltModifier) != 0))
        return true;
    return PressMnemonic(pFocus, *pKey);
}

bool CQUIVOWiFiFirmwareWriterDlg::PressMnemonic(QWidget* pFocus, const QKeyEvent& key)
{
    // Windows' dialog manager hands a letter that the focused control does
    // not want (a button wants none; the list and the selector take theirs) to
    // the control whose text marks it with '&': a button is pressed, a label
    // sends the focus on to its control. Qt's own mnemonics need Alt.
    if (qobject_cast<QAbstractButton*>(pFocus) == nullptr)
        return false;
    if ((key.modifiers() & (Qt::ControlModifier | Qt::AltModifier | Qt::MetaModifier)) != 0)
        return false;
    const int nLetter = key.key();
    if (nLetter < Qt::Key_A || nLetter > Qt::Key_Z)
        return false;
    for (const DIALOG_CONTROL& c : DIALOG_CONTROLS) {
        const char* pszMark = std::strchr(c.pszText, '&');
        if (pszMark == nullptr || std::toupper(static_cast<unsigned char>(pszMark[1])) != nLetter)
            continue;
        QWidget* w = findChild<QWidget*>(QString::fromUtf8(c.pszObjectName));
        if (w == nullptr || !w->isVisible() || !w->isEnabled())
            continue;
        if (auto* pButton = qobject_cast<QAbstractButton*>(w)) {
            // A click moves the focus to the button, as a mouse click does.
            pButton->setFocus(Qt::ShortcutFocusReason);
            pButton->click();
        } else if (auto* pLabel = qobject_cast<QLabel*>(w); pLabel != nullptr && pLabel->buddy() != nullptr) {
            if (pLabel->buddy()->isEnabled())
                pLabel->buddy()->setFocus(Qt::ShortcutFocusReason);
        }
        return true;
    }
    return false;
}

void CQUIVOWiFiFirmwareWriterDlg::EnableControl(int nId, bool bEnable)
{
    if (QWidget* w = GetDlgItem(nId))
        w->setEnabled(bEnable);
}

void CQUIVOWiFiFirmwareWriterDlg::ShowControl(int nId, bool bShow)
{
    if (QWidget* w = GetDlgItem(nId))
        w->setVisible(bShow);
}

void CQUIVOWiFiFirmwareWriterDlg::SetStatusText(const std::string& text)
{
    m_Status->setText(Text(text));
}

void CQUIVOWiFiFirmwareWriterDlg::SetProgress(int nPercent)
{
    m_Progress->setValue(nPercent);
}

void CQUIVOWiFiFirmwareWriterDlg::SetAdapterLines(const std::vector<std::string>& lines, int nSelected)
{
    QSignalBlocker block(m_Adapter);
    m_Adapter->clear();
    for (const std::string& line : lines)
        m_Adapter->addItem(Text(line));
    m_Adapter->setCurrentIndex(nSelected);
}

int CQUIVOWiFiFirmwareWriterDlg::SelectedAdapter() const
{
    return m_Adapter->currentIndex();
}

void CQUIVOWiFiFirmwareWriterDlg::ClearDevices()
{
    m_DeviceList->clear();
}

void CQUIVOWiFiFirmwareWriterDlg::AddDevice(const std::string& line)
{
    auto* pItem = new QListWidgetItem(Text(line));
    pItem->setToolTip(pItem->text());
    m_DeviceList->addItem(pItem);
}

void CQUIVOWiFiFirmwareWriterDlg::RemoveDevice(int nIndex)
{
    delete m_DeviceList->takeItem(nIndex);
}

int CQUIVOWiFiFirmwareWriterDlg::SelectedDevice() const
{
    const QList<QListWidgetItem*> sel = m_DeviceList->selectedItems();
    return sel.isEmpty() ? -1 : m_DeviceList->row(sel.front());
}

void CQUIVOWiFiFirmwareWriterDlg::ClearDeviceSelection()
{
    m_DeviceList->clearSelection();
    m_DeviceList->setCurrentItem(nullptr);
}

void CQUIVOWiFiFirmwareWriterDlg::ClearLog()
{
    m_Log->clear();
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
    // The log takes the focus. Qt gives none to a hidden widget: then no
    // control keeps it, so that Enter does nothing, as in the hidden log.
    if (m_Log->isVisible())
        m_Log->setFocus();
    else if (QWidget* pFocus = focusWidget())
        pFocus->clearFocus();
}

void CQUIVOWiFiFirmwareWriterDlg::Message(const std::string& text)
{
    m_prompts.message(Text(text));
}

bool CQUIVOWiFiFirmwareWriterDlg::Confirm(const std::string& text)
{
    return m_prompts.confirm(Text(text));
}

bool CQUIVOWiFiFirmwareWriterDlg::ChooseFile(const std::string& filterTemplate, const std::string& defaultExt,
                                             const std::string& initialDir, std::string* pPath)
{
    QString path;
    if (!m_prompts.chooseFile(Text(filterTemplate), Text(defaultExt), Text(initialDir), &path))
        return false;
    *pPath = path.toStdString();
    return true;
}

void CQUIVOWiFiFirmwareWriterDlg::ErrorBox(const std::string& text)
{
    m_prompts.errorBox(Text(text));
}

void CQUIVOWiFiFirmwareWriterDlg::StartTimer(int nPeriodMs)
{
    m_timer.start(nPeriodMs);
}

void CQUIVOWiFiFirmwareWriterDlg::StopTimer()
{
    m_timer.stop();
}

void CQUIVOWiFiFirmwareWriterDlg::CallOnUi(const std::function<void()>& f)
{
    QMetaObject::invokeMethod(this, [&f] { f(); }, Qt::BlockingQueuedConnection);
}

void CQUIVOWiFiFirmwareWriterDlg::PostToUi(std::function<void()> f)
{
    QMetaObject::invokeMethod(this, std::move(f), Qt::QueuedConnection);
}

void CQUIVOWiFiFirmwareWriterDlg::ServeQueuedCallsUntil(const std::function<bool()>& done)
{
    while (!done())
        QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents | QEventLoop::ExcludeUserInputEvents);
}

void CQUIVOWiFiFirmwareWriterDlg::SetFocus(int nId)
{
    if (QWidget* w = GetDlgItem(nId))
        w->setFocus();
}

void CQUIVOWiFiFirmwareWriterDlg::done(int nResult)
{
    m_flow.StopWorker();
    QDialog::done(nResult);
}
