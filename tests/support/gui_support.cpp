/*
 * Lets a test operate the real dialog with synthetic clicks and keys and then check what it did.
 * The harness hands the dialog its own adapter tables and a set of prompt callbacks that record
 * what is shown and answer from queues. Open() connects the dialog's signals to counters and
 * lists, and the waiting methods serve the event loop until those reach a wanted total. So Open()
 * comes before any wait, and answers are queued before the action that asks for them, or from
 * onShown.
 */
#include "support/gui_support.h"

#include <arpa/inet.h>

#include <QApplication>
#include <QComboBox>
#include <QLabel>
#include <QListWidget>
#include <QPlainTextEdit>
#include <QProgressBar>
#include <QPushButton>
#include <QTest>

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <unistd.h>

// The callbacks capture this, so the object must stay in place for as long as the dialog may ask.
APP_PROMPTS CScriptedPrompts::Prompts()
{
    APP_PROMPTS p;
    p.message = [this](const QString& text) {
        shown.push_back({PROMPT_MESSAGE, text, {}, {}});
        if (onShown)
            onShown(shown.back());
    };
    p.confirm = [this](const QString& text) {
        shown.push_back({PROMPT_CONFIRM, text, {}, {}});
        if (onShown)
            onShown(shown.back());
        // Tested after onShown has run, so the hook can still queue the answer to the very
        // question that is open.
        if (m_confirms.empty()) {
            ++nUnscripted;
            return false;
        }
        bool bOk = m_confirms.front();
        m_confirms.pop_front();
        return bOk;
    };
    p.chooseFile = [this](const QString& filter, const QString& suffix, const QString& dir, QString* pPath) {
        shown.push_back({PROMPT_FILE, filter, suffix, dir});
        if (onShown)
            onShown(shown.back());
        if (m_files.empty()) {
            ++nUnscripted;
            return false;
        }
        QString path = m_files.front();
        m_files.pop_front();
        // A scripted cancel: *pPath stays untouched and, unlike an empty queue, nUnscripted does
        // not grow.
        if (path.isEmpty())
            return false;
        *pPath = path;
        return true;
    };
    p.errorBox = [this](const QString& text) {
        shown.push_back({PROMPT_ERROR_BOX, text, {}, {}});
        if (onShown)
            onShown(shown.back());
    };
    return p;
}

QStringList CScriptedPrompts::Texts(PROMPT_KIND eKind) const
{
    QStringList out;
    for (const PROMPT& p : shown) {
        if (p.eKind == eKind)
            out << p.text;
    }
    return out;
}

int CScriptedPrompts::Count(PROMPT_KIND eKind) const
{
    return static_cast<int>(Texts(eKind).size());
}

CDialogHarness::CDialogHarness(const SYSTEM_TABLES& tables, DIALOG_OPTIONS options) : m_tables(tables)
{
    // Points at the member copy, which is declared before m_pDlg and so outlives the dialog.
    // Tables and prompts already set in the passed options are replaced.
    options.pTables = &m_tables;
    options.prompts = m_prompts.Prompts();
    m_pDlg = std::make_unique<CQUIVOWiFiFirmwareWriterDlg>(options);
}

CDialogHarness::~CDialogHarness()
{
    // Closing the window stops what still runs.
    if (m_pDlg->isVisible())
        m_pDlg->reject();
}

bool CDialogHarness::Open()
{
    // Connected before OnInitDialog so that signals raised during initialisation are recorded too.
    QObject::connect(m_pDlg.get(), &CQUIVOWiFiFirmwareWriterDlg::workerEnded, [this] { ++m_nEnds; });
    QObject::connect(m_pDlg.get(), &CQUIVOWiFiFirmwareWriterDlg::writeReported,
                     [this](int nResult) { m_reports.push_back(nResult); });
    QObject::connect(m_pDlg.get(), &CQUIVOWiFiFirmwareWriterDlg::uiStateChanged,
                     [this](int nState) { m_states.push_back(nState); });
    // Qt emits valueChanged only on a change, so setting the same position twice adds one entry.
    QObject::connect(Progress(), &QProgressBar::valueChanged, [this](int nValue) { m_progress.push_back(nValue); });
    if (!m_pDlg->OnInitDialog())
        return false;
    m_pDlg->show();
    QApplication::setActiveWindow(m_pDlg.get());
    return QTest::qWaitForWindowActive(m_pDlg.get());
}

QComboBox* CDialogHarness::Adapter() const
{
    // Found by object name and type; null when no child matches both, as with the other control
    // getters.
    return m_pDlg->findChild<QComboBox*>(QStringLiteral("IDC_ADAPTER"));
}

QPushButton* CDialogHarness::Search() const
{
    return m_pDlg->findChild<QPushButton*>(QStringLiteral("IDC_SEARCH"));
}

QListWidget* CDialogHarness::List() const
{
    return m_pDlg->findChild<QListWidget*>(QStringLiteral("IDC_DEVICE_LIST"));
}

QPushButton* CDialogHarness::Write() const
{
    return m_pDlg->findChild<QPushButton*>(QStringLiteral("IDC_WRITE"));
}

QProgressBar* CDialogHarness::Progress() const
{
    return m_pDlg->findChild<QProgressBar*>(QStringLiteral("IDC_PROGRESS"));
}

QLabel* CDialogHarness::Status() const
{
    return m_pDlg->findChild<QLabel*>(QStringLiteral("IDC_STATUS"));
}

QPlainTextEdit* CDialogHarness::Log() const
{
    return m_pDlg->findChild<QPlainTextEdit*>(QStringLiteral("IDC_LOG"));
}

QStringList CDialogHarness::Lines() const
{
    QStringList out;
    for (int i = 0; i < List()->count(); ++i)
        out << List()->item(i)->text();
    return out;
}

int CDialogHarness::LineOf(const std::string& addr) const
{
    std::vector<std::string> lines;
    for (const QString& line : Lines())
        lines.push_back(line.toStdString());
    // The :: is needed because the member of the same name hides the free function.
    return ::LineOf(lines, addr);
}

void CDialogHarness::Key(int nKey)
{
    QWidget* w = QApplication::focusWidget();
    QTest::keyClick(w != nullptr ? w : m_pDlg.get(), static_cast<Qt::Key>(nKey));
}

void CDialogHarness::ClickLine(int nLine)
{
    QListWidget* l = List();
    // The rectangle is in viewport coordinates, hence the click on the viewport rather than on the
    // list itself.
    QRect r = l->visualItemRect(l->item(nLine));
    QTest::mouseClick(l->viewport(), Qt::LeftButton, Qt::NoModifier, r.center());
}

bool CDialogHarness::SearchAndWait(int nTimeoutMs)
{
    // Read before the click, so an end that arrives while the click is handled still counts.
    int n = m_nEnds;
    QTest::mouseClick(Search(), Qt::LeftButton);
    return WaitForEnds(n + 1, nTimeoutMs);
}

bool CDialogHarness::WaitForEnds(int nCount, int nTimeoutMs)
{
    // nCount is a total since Open(): after two ends, 2 returns at once and 3 waits for one more.
    return WaitUntil([&] { return m_nEnds >= nCount; }, nTimeoutMs);
}

bool CDialogHarness::WaitForReports(int nCount, int nTimeoutMs)
{
    return WaitUntil([&] { return static_cast<int>(m_reports.size()) >= nCount; }, nTimeoutMs);
}

bool WaitUntil(const std::function<bool()>& pred, int nTimeoutMs)
{
    return QTest::qWaitFor(pred, nTimeoutMs);
}

DIALOG_OPTIONS CSimUnits::Options() const
{
    DIALOG_OPTIONS options;
    options.endpoints = Endpoints();
    return options;
}

CTempFile::CTempFile(const std::string& name, size_t nSize)
{
    // A writable array, because mkdtemp replaces the X's in place.
    char szDir[] = "/tmp/quivo-gui-test-XXXXXX";
    EXPECT_NE(mkdtemp(szDir), nullptr);
    m_dir = QString::fromUtf8(szDir);
    m_path = m_dir + QLatin1Char('/') + QString::fromStdString(name);
    m_bytes.resize(nSize);
    // i * 7 alone repeats every 256 bytes; i / 251 shifts the pattern so blocks differ. Bytes 0,
    // 1024 and 2048 are 0, 4 and 8.
    for (size_t i = 0; i < nSize; ++i)
        m_bytes[i] = static_cast<uint8_t>((i * 7 + i / 251) & 0xFF);
    FILE* f = std::fopen(m_path.toUtf8().constData(), "wb");
    EXPECT_NE(f, nullptr);
    if (f != nullptr) {
        if (nSize > 0)
            std::fwrite(m_bytes.data(), 1, nSize, f);
        std::fclose(f);
    }
}

CTempFile::~CTempFile()
{
    // The file goes first, since rmdir removes only an empty folder.
    unlink(m_path.toUtf8().constData());
    rmdir(m_dir.toUtf8().constData());
}
