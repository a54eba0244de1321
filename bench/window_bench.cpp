// quivo-window-bench: quivo-updater itself (the same main, the same window
// library), steered from outside its code so that it can be measured as a
// whole process. Without QUIVO_BENCH_WINDOW it is quivo-updater.
//
//   QUIVO_BENCH_WINDOW=startup        close the window as soon as it is shown
//   QUIVO_BENCH_WINDOW=search-write   (with --demo) search, select the QZ unit in
//                                     update mode, write its sample through the real
//                                     file dialog and message boxes, then close
#include <QAbstractButton>
#include <QApplication>
#include <QDir>
#include <QFileDialog>
#include <QListWidget>
#include <QMessageBox>
#include <QPushButton>

#include "app/qt/application.h"
#include "app/qt/main_dialog.h"
#include "app/flow/window_state.h"
#include "bench/window_probe.h"
#include "discovery/device_table.h"
#include "update/write_rules.h"

namespace {

constexpr int STEER_PERIOD_MS = 10;
constexpr int SCENARIO_LIMIT_MS = 60000;

class CScenario : public QObject {
public:
    explicit CScenario(QObject* pParent) : QObject(pParent)
    {
        m_timer.setInterval(STEER_PERIOD_MS);
        connect(&m_timer, &QTimer::timeout, this, [this] { Step(); });
    }

    void Start(QWidget* pWindow)
    {
        m_pDlg = qobject_cast<CQUIVOWiFiFirmwareWriterDlg*>(pWindow);
        if (m_pDlg == nullptr) {
            Finish("no-dialog");
            return;
        }
        connect(m_pDlg, &CQUIVOWiFiFirmwareWriterDlg::workerEnded, this, [this] {
            if (m_nState == STATE_SEARCHING)
                m_nState = STATE_SEARCHED;
        });
        connect(m_pDlg, &CQUIVOWiFiFirmwareWriterDlg::writeReported, this, [this](int nResult) {
            m_nResult = nResult;
            m_nState = STATE_DONE;
        });
        QTimer::singleShot(SCENARIO_LIMIT_MS, this, [this] { Finish("timeout"); });
        m_nState = STATE_SEARCHING;
        m_pDlg->findChild<QPushButton*>(QStringLiteral("IDC_SEARCH"))->click();
        m_timer.start();
    }

private:
    enum : int { STATE_IDLE, STATE_SEARCHING, STATE_SEARCHED, STATE_WRITING, STATE_DONE, STATE_FINISHED };

    void Step()
    {
        if (m_nState == STATE_SEARCHED)
            StartWrite();
        else if (m_nState == STATE_WRITING)
            AnswerPrompt();
        else if (m_nState == STATE_DONE)
            Finish(m_nResult == 0 ? "ok" : "write-failed");
    }

    void StartWrite()
    {
        auto* pList = m_pDlg->findChild<QListWidget*>(QStringLiteral("IDC_DEVICE_LIST"));
        m_nLines = pList->count();
        int nLine = -1;
        for (int i = 0; i < m_nLines && nLine < 0; ++i) {
            if (g_Devices[i].nType == DEVTYPE_S && g_Devices[i].nMode == MODE_UPDATE)
                nLine = i;
        }
        if (nLine < 0) {
            Finish("no-unit");
            return;
        }
        m_prefix = QString::fromStdString(FirmwareRuleFor(g_Devices[nLine]).strPrefix);
        pList->setCurrentRow(nLine);
        m_nState = STATE_WRITING;
        // The write opens modal dialogs from inside the click; clicked from this
        // timer, their event loops would hold the timer that answers them.
        QTimer::singleShot(0, m_pDlg->findChild<QPushButton*>(QStringLiteral("IDC_WRITE")), &QPushButton::click);
    }

    // The write asks through modal dialogs; answer whichever is up.
    void AnswerPrompt()
    {
        QWidget* pModal = QApplication::activeModalWidget();
        if (!BenchEnv("QUIVO_BENCH_DEBUG").empty())
            std::fprintf(stderr, "modal: %s\n", pModal != nullptr ? pModal->metaObject()->className() : "none");
        if (auto* pFiles = qobject_cast<QFileDialog*>(pModal)) {
            const QStringList names =
                pFiles->directory().entryList({m_prefix + QStringLiteral("*.bin")}, QDir::Files, QDir::Name);
            if (names.isEmpty()) {
                pFiles->reject();
                Finish("no-sample");
                return;
            }
            pFiles->selectFile(pFiles->directory().absoluteFilePath(names.front()));
            static_cast<QDialog*>(pFiles)->accept();   // the file dialog's own checks run
        } else if (auto* pBox = qobject_cast<QMessageBox*>(pModal)) {
            m_texts << pBox->text();
            pBox->button(QMessageBox::Ok)->click();
        }
    }

    void Finish(const char* pszOutcome)
    {
        if (m_nState == STATE_FINISHED)
            return;
        m_nState = STATE_FINISHED;
        m_timer.stop();
        BenchReport("outcome", pszOutcome);
        BenchReport("lines", std::to_string(m_nLines));
        BenchReport("result", m_texts.isEmpty() ? std::string() : m_texts.back().toStdString());
        if (QWidget* pModal = QApplication::activeModalWidget(); pModal != nullptr && pModal != m_pDlg)
            BenchCloseWindow(pModal);
        if (m_pDlg != nullptr)
            m_pDlg->reject();
    }

    QTimer m_timer;
    CQUIVOWiFiFirmwareWriterDlg* m_pDlg = nullptr;
    int m_nState = STATE_IDLE;
    int m_nLines = 0;
    int m_nResult = -1;
    QString m_prefix;
    QStringList m_texts;
};

void InstallSteering()
{
    const std::string mode = BenchEnv("QUIVO_BENCH_WINDOW");
    if (mode.empty())
        return;
    auto* pScenario = mode == "search-write" ? new CScenario(qApp) : nullptr;
    auto* pProbe = new CShownProbe(
        QStringLiteral("IDD_MAIN_DIALOG"),
        [pScenario](QWidget* pWindow) {
            if (pScenario != nullptr)
                pScenario->Start(pWindow);
            else
                BenchCloseWindow(pWindow);
        },
        qApp);
    qApp->installEventFilter(pProbe);
    // A message box before the window (no usable adapter) would wait for ever offscreen.
    auto* pWatch = new QTimer(qApp);
    QObject::connect(pWatch, &QTimer::timeout, qApp, [pProbe, pWatch] {
        if (pProbe->Shown()) {
            pWatch->stop();
            return;
        }
        if (auto* pBox = qobject_cast<QMessageBox*>(QApplication::activeModalWidget())) {
            BenchReport("outcome", "message: " + pBox->text().toStdString());
            pBox->button(QMessageBox::Ok)->click();
        }
    });
    pWatch->start(STEER_PERIOD_MS * 5);
}

} // namespace

Q_COREAPP_STARTUP_FUNCTION(InstallSteering)

// As app/main.cpp.
int main(int argc, char** argv)
{
    return theApp.InitInstance(argc, argv);
}
