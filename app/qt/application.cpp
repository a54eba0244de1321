#include "app/qt/application.h"

#include <QApplication>
#include <QLibraryInfo>
#include <QLocale>
#include <QTranslator>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>

#include "app/flow/app_args.h"
#include "app/qt/dialog_units.h"
#include "app/qt/main_dialog.h"
#include "app/qt/prompts.h"
#include "quivo_version.h"
#include "sim/demo_units.h"
#include "update/firewall.h"

CQUIVOWiFiFirmwareWriterApp theApp;

void ApplyDemoOptions(const CDemoUnits& demo, DIALOG_OPTIONS* pOptions)
{
    const std::string password = demo.Password();
    SELECTOR_LINE line = OwnSelectorLine(DEMO_LOCAL_ADDR, DEMO_ADAPTER_NAME, demo.Endpoints(), &password);
    line.adapter.dwMask = DemoLocalMask();
    pOptions->ownLines = {line};
    pOptions->strFileDir = demo.SampleDir();
}

int CQUIVOWiFiFirmwareWriterApp::InitInstance(int argc, char** argv)
{
    APP_ARGS args;
    switch (ParseAppArgs(argc, argv, &args)) {
    case ARGS_HELP:
        std::fputs(AppUsageText().c_str(), stdout);
        return 0;
    case ARGS_VERSION:
        std::fputs(AppVersionText().c_str(), stdout);
        return 0;
    case ARGS_BAD:
        std::fprintf(stderr, "quivo-updater: %s\n\n%s", args.strError.c_str(), AppUsageText().c_str());
        return EXIT_USAGE_ERROR;
    default:
        break;
    }

    DIALOG_OPTIONS options;
    std::unique_ptr<CDemoUnits> pDemo;
    if (args.bDemo) {
        pDemo = std::make_unique<CDemoUnits>();
        std::string error;
        if (!pDemo->Start(&error)) {
            std::fprintf(stderr, "quivo-updater: %s\n", error.c_str());
            return 1;
        }
        RemoveDemoSamplesOnSignal(*pDemo);
        ApplyDemoOptions(*pDemo, &options);
    }

    std::string listenPortNotice;
    options.uploadOptions.wListenPort = ListenPortSetting(std::getenv(LISTEN_PORT_VARIABLE), &listenPortNotice);
    if (!listenPortNotice.empty())
        std::fprintf(stderr, "quivo-updater: %s\n", listenPortNotice.c_str());

    QApplication app(argc, argv);
    QApplication::setApplicationName(QString::fromUtf8(APP_NAME));
    QApplication::setApplicationVersion(QStringLiteral(QUIVO_VERSION_STRING));
    // The window speaks Japanese; so do Qt's own buttons and the file dialog.
    QTranslator qtTexts;
    if (qtTexts.load(QLocale(QLocale::Japanese, QLocale::Japan), QStringLiteral("qtbase"), QStringLiteral("_"),
                     QLibraryInfo::path(QLibraryInfo::TranslationsPath)))
        QApplication::installTranslator(&qtTexts);
    QLocale::setDefault(QLocale(QLocale::Japanese, QLocale::Japan));
    QApplication::setFont(DialogFont());

    {
        CQUIVOWiFiFirmwareWriterDlg dlg(options);
        // Message boxes and the file dialog carry the program's icon too.
        QApplication::setWindowIcon(dlg.windowIcon());
        // Told once, before the window opens; the write then goes on with a port the system chooses.
        if (!listenPortNotice.empty())
            QtPrompts(&dlg).message(QString::fromStdString(listenPortNotice));
        if (dlg.DoModal() == DIALOG_ADAPTERS_UNREADABLE) {
            std::fprintf(stderr, "quivo-updater: %s\n", ADAPTER_RECORDS_UNREADABLE_TEXT);
            return ADAPTER_RECORDS_UNREADABLE_EXIT;
        }
    }
    return 0;
}
