// quivo-qt-floor: the least a Qt Widgets dialog with the window's kinds of
// controls, its Japanese texts and font and Qt's Japanese translation costs,
// measured the same way as the window (see window_probe.h).
//
//   QUIVO_BENCH_WINDOW=startup   close the dialog as soon as it is shown
//   QUIVO_BENCH_WINDOW=prompts   then also ask as a write does: Qt's file dialog
//                                once, an OK/Cancel box and an OK box, then close
#include <QAbstractButton>
#include <QApplication>
#include <QComboBox>
#include <QDialog>
#include <QDir>
#include <QFileDialog>
#include <QFontDatabase>
#include <QLabel>
#include <QLibraryInfo>
#include <QLocale>
#include <QListWidget>
#include <QMessageBox>
#include <QPlainTextEdit>
#include <QProgressBar>
#include <QPushButton>
#include <QTranslator>

#include "bench/window_probe.h"

namespace {

constexpr int ANSWER_PERIOD_MS = 10;
constexpr int FONT_POINTS = 9;

// A Japanese font as the window picks one: its own face, the usual fallback, any Japanese one.
QFont JapaneseFont()
{
    QFont font;
    const QStringList installed = QFontDatabase::families();
    for (const char* pszFace : {"ＭＳ Ｐゴシック", "IPAPGothic"}) {
        if (installed.contains(QString::fromUtf8(pszFace), Qt::CaseInsensitive)) {
            font.setFamily(QString::fromUtf8(pszFace));
            font.setPointSize(FONT_POINTS);
            return font;
        }
    }
    const QStringList japanese = QFontDatabase::families(QFontDatabase::Japanese);
    if (!japanese.isEmpty())
        font.setFamily(japanese.front());
    font.setPointSize(FONT_POINTS);
    return font;
}

// Asks what a write asks, each prompt answered by a timer as soon as it is up.
void AskLikeAWrite(QWidget* pWindow)
{
    QTimer answer;
    answer.setInterval(ANSWER_PERIOD_MS);
    QObject::connect(&answer, &QTimer::timeout, [] {
        QWidget* pModal = QApplication::activeModalWidget();
        if (auto* pFiles = qobject_cast<QFileDialog*>(pModal))
            pFiles->reject();
        else if (auto* pBox = qobject_cast<QMessageBox*>(pModal))
            pBox->button(QMessageBox::Ok)->click();
    });
    answer.start();
    QFileDialog files(pWindow);
    files.setFileMode(QFileDialog::ExistingFile);
    files.setNameFilters({QStringLiteral("Firmware file (QZ*.bin)")});
    files.setDirectory(QDir::tempPath());
    files.exec();
    QMessageBox confirm(QMessageBox::NoIcon, QStringLiteral("floor"), QString::fromUtf8("書き込みますか？"),
                        QMessageBox::Ok | QMessageBox::Cancel, pWindow);
    confirm.exec();
    QMessageBox done(QMessageBox::NoIcon, QStringLiteral("floor"), QString::fromUtf8("正常終了"), QMessageBox::Ok,
                     pWindow);
    done.exec();
}

} // namespace

int main(int argc, char** argv)
{
    QApplication app(argc, argv);
    QTranslator qtTexts;
    if (qtTexts.load(QLocale(QLocale::Japanese, QLocale::Japan), QStringLiteral("qtbase"), QStringLiteral("_"),
                     QLibraryInfo::path(QLibraryInfo::TranslationsPath)))
        QApplication::installTranslator(&qtTexts);
    QLocale::setDefault(QLocale(QLocale::Japanese, QLocale::Japan));
    QApplication::setFont(JapaneseFont());
    const bool bPrompts = BenchEnv("QUIVO_BENCH_WINDOW") == "prompts";
    auto* pProbe = new CShownProbe(
        QStringLiteral("floor"),
        [bPrompts](QWidget* pWindow) {
            if (bPrompts)
                AskLikeAWrite(pWindow);
            BenchCloseWindow(pWindow);
        },
        &app);
    app.installEventFilter(pProbe);

    QDialog dlg;
    dlg.setObjectName(QStringLiteral("floor"));
    dlg.setFixedSize(540, 390);
    dlg.setWindowTitle(QString::fromUtf8("ファームウェア書き込み"));
    (new QLabel(QString::fromUtf8("ネットワークデバイス選択(&N)"), &dlg))->setGeometry(8, 10, 400, 16);
    auto* pAdapter = new QComboBox(&dlg);
    pAdapter->addItem(QStringLiteral("127.0.0.2"));
    pAdapter->setGeometry(8, 30, 520, 24);
    (new QPushButton(QString::fromUtf8("検索(&S)"), &dlg))->setGeometry(8, 80, 80, 24);
    (new QListWidget(&dlg))->setGeometry(8, 110, 370, 230);
    auto* pLog = new QPlainTextEdit(&dlg);
    pLog->setGeometry(390, 110, 140, 160);
    (new QPushButton(QString::fromUtf8("書き込み(&W)"), &dlg))->setGeometry(390, 280, 140, 56);
    auto* pProgress = new QProgressBar(&dlg);
    pProgress->setGeometry(8, 350, 520, 20);
    pProgress->hide();
    (new QLabel(QStringLiteral("Version"), &dlg))->setGeometry(8, 350, 400, 16);
    dlg.exec();
    return 0;
}
