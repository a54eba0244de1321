/*
 * Runs the updater as a Qt program. InitInstance takes Qt's own options out of a copy of the
 * command line and hands the rest to RunUpdaterProgram, along with two callbacks: one prints, the
 * other opens the window. The window callback goes through RunQtWindow, which sets up the demo
 * units if asked, then QApplication, texts and font, and last the dialog, whose constructor relies
 * on all of these.
 */
#include "app/qt/application.h"

#include <QApplication>
#include <QLibraryInfo>
#include <QLocale>
#include <QTranslator>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

#include "app/flow/program_start.h"
#include "app/qt/dialog_units.h"
#include "app/qt/main_dialog.h"
#include "app/qt/prompts.h"
#include "quivo_version.h"
#include "sim/demo_units.h"
#include "update/firewall.h"

CQUIVOWiFiFirmwareWriterApp theApp;

namespace {

// Qt's own options that take a value (QApplication reads them).
constexpr const char* QT_VALUE_OPTIONS[] = {"-platform", "-platformpluginpath", "-platformtheme", "-plugin",
                                            "-qwindowgeometry", "-qwindowtitle", "-qwindowicon", "-style",
                                            "-stylesheet", "-display", "-geometry", "-session"};

// Matches the whole argument, so a joined form such as "-style=fusion" is not found here and the
// argument after it is kept.
bool IsQtValueOption(const char* psz)
{
    for (const char* pszOpt : QT_VALUE_OPTIONS) {
        if (std::strcmp(psz, pszOpt) == 0)
            return true;
    }
    return false;
}

// The window on options until it closes; INIT_OK, the INIT_* value that ended
// it in initialisation, or WINDOW_FAILED with *pError.
int RunQtWindow(int& argc, char** argv, const APP_ARGS& args, const FLOW_OPTIONS& flowOptions,
                const std::string& notice, std::string* pError)
{
    DIALOG_OPTIONS options;
    static_cast<FLOW_OPTIONS&>(options) = flowOptions;
    // Declared before the application and the dialog, so it is destroyed after both and the demo
    // units outlast the window that talks to them.
    std::unique_ptr<CDemoUnits> pDemo;
    if (args.bDemo) {
        pDemo = std::make_unique<CDemoUnits>();
        if (!pDemo->Start(pError))
            return WINDOW_FAILED;
        RemoveDemoSamplesOnSignal(*pDemo);
        ApplyDemoOptions(*pDemo, &options);
    }

    QApplication app(argc, argv);
    QApplication::setApplicationName(QString::fromUtf8(APP_NAME));
    QApplication::setApplicationVersion(QStringLiteral(QUIVO_VERSION_STRING));
    // The window speaks Japanese; so do Qt's own buttons and the file dialog.
    QTranslator qtTexts;
    if (qtTexts.load(QLocale(QLocale::Japanese, QLocale::Japan), QStringLiteral("qtbase"), QStringLiteral("_"),
                     QLibraryInfo::path(QLibraryInfo::TranslationsPath)))
        QApplication::installTranslator(&qtTexts);
    QLocale::setDefault(QLocale(QLocale::Japanese, QLocale::Japan));
    // Needs the QApplication above, since the font database is queried, and must precede the
    // dialog, which sizes its controls from this font.
    QApplication::setFont(DialogFont());

    CQUIVOWiFiFirmwareWriterDlg dlg(options);
    // Message boxes and the file dialog carry the program's icon too.
    QApplication::setWindowIcon(dlg.windowIcon());
    if (!notice.empty())
        QtPrompts(&dlg).message(QString::fromStdString(notice));
    return dlg.DoModal();
}

} // namespace

void ApplyDemoOptions(const CDemoUnits& demo, DIALOG_OPTIONS* pOptions)
{
    const std::string password = demo.Password();
    SELECTOR_LINE line = OwnSelectorLine(DEMO_LOCAL_ADDR, DEMO_ADAPTER_NAME, demo.Endpoints(), &password);
    line.adapter.dwMask = DemoLocalMask();
    // Replaces any lines already in ownLines rather than adding to them.
    pOptions->ownLines = {line};
    pOptions->strFileDir = demo.SampleDir();
}

std::vector<const char*> ProgramArgsWithoutQt(int argc, const char* const* argv)
{
    std::vector<const char*> args;
    for (int i = 0; i < argc; ++i) {
        const char* psz = argv[i];
        // For {"prog", "-style", "fusion", "--x"} the result is {"prog", "--x"}. "-h" is kept
        // although it has one dash. A value option that comes last only moves i past argc, which
        // ends the loop. The result borrows the pointers of argv.
        if (i > 0 && psz[0] == '-' && psz[1] != '-' && std::strcmp(psz, "-h") != 0) {
            // One of Qt's own options; its value goes with it.
            if (IsQtValueOption(psz))
                ++i;
            continue;
        }
        args.push_back(psz);
    }
    return args;
}

int CQUIVOWiFiFirmwareWriterApp::InitInstance(int argc, char** argv)
{
    PROGRAM_FRONT front;
    front.print = [](int nWhere, const std::string& text) {
        std::fputs(text.c_str(), nWhere == PRINT_OUT ? stdout : stderr);
    };
    // argc is captured by reference because QApplication keeps a reference to it and lowers it as
    // it removes its options; it must stay valid as long as the application object.
    front.runWindow = [&argc, argv](const APP_ARGS& args, const FLOW_OPTIONS& options, const std::string& notice,
                                    std::string* pError) {
        return RunQtWindow(argc, argv, args, options, notice, pError);
    };
    // Taken before the window callback can run, because QApplication rearranges argv.
    const std::vector<const char*> programArgs = ProgramArgsWithoutQt(argc, argv);
    return RunUpdaterProgram(static_cast<int>(programArgs.size()), programArgs.data(),
                             std::getenv(LISTEN_PORT_VARIABLE), front);
}
