// Makes the README's pictures of the demo window: run by docs/make-screenshots.sh
// under a virtual X server. Opens the window on the demo's units, searches,
// selects a unit and saves the window; then writes a sample and saves it again
// while the progress bar moves.
#include <QApplication>
#include <QComboBox>
#include <QDir>
#include <QLibraryInfo>
#include <QListWidget>
#include <QLocale>
#include <QPixmap>
#include <QProgressBar>
#include <QPushButton>
#include <QScreen>
#include <QTest>
#include <QTranslator>

#include <cstdio>

#include "app/qt/application.h"
#include "app/qt/dialog_units.h"
#include "app/qt/main_dialog.h"
#include "app/flow/window_state.h"
#include "discovery/device_table.h"
#include "sim/demo_units.h"
#include "update/write_rules.h"

namespace {

// The window with its frame when a window manager draws one.
bool Save(QWidget& w, const QString& path)
{
    QApplication::processEvents();
    QTest::qWait(300);
    QRect r = w.frameGeometry();
    QPixmap shot = w.screen()->grabWindow(0, r.x(), r.y(), r.width(), r.height());
    bool bOk = shot.save(path, "PNG");
    std::printf("%s %s\n", bOk ? "wrote" : "could not write", path.toUtf8().constData());
    return bOk;
}

} // namespace

int main(int argc, char** argv)
{
    QApplication app(argc, argv);
    const QString outDir = argc > 1 ? QString::fromLocal8Bit(argv[argc - 1]) : QDir::currentPath();
    QTranslator qtTexts;
    if (qtTexts.load(QLocale(QLocale::Japanese, QLocale::Japan), QStringLiteral("qtbase"), QStringLiteral("_"),
                     QLibraryInfo::path(QLibraryInfo::TranslationsPath)))
        QApplication::installTranslator(&qtTexts);
    QApplication::setFont(DialogFont());

    CDemoUnits demo;
    std::string error;
    if (!demo.Start(&error)) {
        std::fprintf(stderr, "%s\n", error.c_str());
        return 1;
    }
    DIALOG_OPTIONS options;
    ApplyDemoOptions(demo, &options);
    // The write below answers the file dialog and the confirmation itself.
    QString sample;
    options.prompts.chooseFile = [&sample](const QString&, const QString&, const QString&, QString* pPath) {
        *pPath = sample;
        return true;
    };
    options.prompts.confirm = [](const QString&) { return true; };
    options.prompts.message = [](const QString& text) { std::printf("message: %s\n", text.toUtf8().constData()); };

    CQUIVOWiFiFirmwareWriterDlg dlg(options);
    if (!dlg.OnInitDialog())
        return 1;
    dlg.move(24, 24);
    dlg.show();
    if (!QTest::qWaitForWindowExposed(&dlg))
        return 1;

    int nEnds = 0;
    QObject::connect(&dlg, &CQUIVOWiFiFirmwareWriterDlg::workerEnded, [&nEnds] { ++nEnds; });
    dlg.findChild<QPushButton*>(QStringLiteral("IDC_SEARCH"))->click();
    if (!QTest::qWaitFor([&] { return nEnds == 1; }, 30000))
        return 1;

    auto* pList = dlg.findChild<QListWidget*>(QStringLiteral("IDC_DEVICE_LIST"));
    int nLine = -1;
    for (int i = 0; i < pList->count() && nLine < 0; ++i) {
        if (g_Devices[i].nType == DEVTYPE_S && g_Devices[i].nMode == MODE_UPDATE)
            nLine = i;
    }
    if (nLine < 0)
        return 1;
    pList->setCurrentRow(nLine);
    pList->setFocus();
    if (!Save(dlg, outDir + QStringLiteral("/demo-window.png")))
        return 1;

    sample = QString::fromStdString(demo.SampleFor(FirmwareRuleFor(g_Devices[nLine]).strPrefix));
    dlg.findChild<QPushButton*>(QStringLiteral("IDC_WRITE"))->click();
    auto* pProgress = dlg.findChild<QProgressBar*>(QStringLiteral("IDC_PROGRESS"));
    if (!QTest::qWaitFor([&] { return pProgress->value() >= 40; }, 30000))
        return 1;
    bool bOk = Save(dlg, outDir + QStringLiteral("/demo-writing.png"));
    dlg.reject();
    return bOk ? 0 : 1;
}
