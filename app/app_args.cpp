/*
 * Turns the command line into one ARGS_ code and supplies the usage and version texts.
 * ParseAppArgs walks the arguments from left to right, and the first that settles the outcome ends
 * the walk, so later ones are not looked at. Nothing is kept between calls.
 */
#include "app/app_args.h"

#include <cstring>

#include "quivo_version.h"

namespace {

// Qt's own options that take a value (QApplication reads them).
constexpr const char* QT_VALUE_OPTIONS[] = {"-platform", "-platformpluginpath", "-platformtheme", "-plugin",
                                            "-qwindowgeometry", "-qwindowtitle", "-qwindowicon", "-style",
                                            "-stylesheet", "-display", "-geometry", "-session"};

// Matches the whole string, so "-style=fusion" is no hit: its value sits in the same argument and
// the next one must not be skipped.
bool IsQtValueOption(const char* psz)
{
    for (const char* pszOpt : QT_VALUE_OPTIONS) {
        if (std::strcmp(psz, pszOpt) == 0)
            return true;
    }
    return false;
}

} // namespace

int ParseAppArgs(int argc, const char* const* argv, APP_ARGS* pArgs)
{
    *pArgs = APP_ARGS{};
    for (int i = 1; i < argc; ++i) {
        const char* psz = argv[i];
        // -h has to be tested before the single-dash branch below, which would pass it over as an
        // option of Qt's.
        if (std::strcmp(psz, "--help") == 0 || std::strcmp(psz, "-h") == 0)
            return ARGS_HELP;
        if (std::strcmp(psz, "--version") == 0)
            return ARGS_VERSION;
        if (std::strcmp(psz, "--demo") == 0) {
            pArgs->bDemo = true;
            continue;
        }
        // With "-platform offscreen --demo", i steps from 1 to 2 here and to 3 in the loop, so
        // --demo is read next. A value option in last place just ends the loop.
        if (psz[0] == '-' && psz[1] != '-') {
            // One of Qt's own options; skip its value too.
            if (IsQtValueOption(psz))
                ++i;
            continue;
        }
        pArgs->strError = std::string("unknown argument: ") + psz;
        return ARGS_BAD;
    }
    return ARGS_RUN;
}

std::string AppUsageText()
{
    return "Usage: quivo-updater [--demo]\n"
           "\n"
           "Finds QUIVO, QZ and JX units on the network segment of a local adapter and\n"
           "writes firmware images (.bin) into them.\n"
           "\n"
           "Options:\n"
           "  --demo     run against simulated units on this machine (loopback only),\n"
           "             with a sample image for every kind of unit\n"
           "  --version  print the version and exit\n"
           "  --help     print this text and exit\n"
           "\n"
           "The update password of the units comes from QUIVO_AUTH_PASSWORD, else from\n"
           "the first line of $XDG_CONFIG_HOME/quivo-updater/auth-password.\n";
}

std::string AppVersionText()
{
    return std::string("quivo-updater ") + QUIVO_VERSION_STRING + "\n";
}
