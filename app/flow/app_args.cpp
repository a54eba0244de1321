#include "app/flow/app_args.h"

#include <cstdio>
#include <cstring>
#include <vector>

#include "quivo_version.h"
#include "update/firewall.h"

namespace {

constexpr size_t LISTEN_PORT_SHOWN_MAX = 64;
constexpr const char* LISTEN_PORT_NOTICE =
    "環境変数 %s の値「%s」はポート番号（1～65535）ではないため使いません。\n待ち受けポートはシステムが選びます。";

#ifndef _WIN32
// Qt's own options that take a value (QApplication reads them).
constexpr const char* QT_VALUE_OPTIONS[] = {"-platform", "-platformpluginpath", "-platformtheme", "-plugin",
                                            "-qwindowgeometry", "-qwindowtitle", "-qwindowicon", "-style",
                                            "-stylesheet", "-display", "-geometry", "-session"};

bool IsQtValueOption(const char* psz)
{
    for (const char* pszOpt : QT_VALUE_OPTIONS) {
        if (std::strcmp(psz, pszOpt) == 0)
            return true;
    }
    return false;
}
#endif

#ifdef _WIN32
// The demo's simulated units each need a loopback address of their own.
constexpr const char* DEMO_NOT_BUILT_TEXT =
    "--demo is not part of the Windows build: its simulated units need a loopback address each";
#endif

} // namespace

int ParseAppArgs(int argc, const char* const* argv, APP_ARGS* pArgs)
{
    *pArgs = APP_ARGS{};
    for (int i = 1; i < argc; ++i) {
        const char* psz = argv[i];
        if (std::strcmp(psz, "--help") == 0 || std::strcmp(psz, "-h") == 0)
            return ARGS_HELP;
        if (std::strcmp(psz, "--version") == 0)
            return ARGS_VERSION;
        if (std::strcmp(psz, "--demo") == 0) {
#ifdef _WIN32
            pArgs->strError = DEMO_NOT_BUILT_TEXT;
            return ARGS_BAD;
#else
            pArgs->bDemo = true;
            continue;
#endif
        }
#ifndef _WIN32
        if (psz[0] == '-' && psz[1] != '-') {
            // One of Qt's own options; skip its value too.
            if (IsQtValueOption(psz))
                ++i;
            continue;
        }
#endif
        pArgs->strError = std::string("unknown argument: ") + psz;
        return ARGS_BAD;
    }
    return ARGS_RUN;
}

#ifdef _WIN32
std::string AppUsageText()
{
    return "Usage: quivo-updater.exe\n"
           "\n"
           "Finds QUIVO, QZ and JX units on the network segment of a local adapter and\n"
           "writes firmware images (.bin) into them.\n"
           "\n"
           "Options:\n"
           "  --version  print the version and exit\n"
           "  --help     print this text and exit\n"
           "\n"
           "The demo with simulated units (--demo) is not part of the Windows build.\n"
           "\n"
           "The update password of the units comes from QUIVO_AUTH_PASSWORD, else from\n"
           "the first line of %APPDATA%\\quivo-updater\\auth-password.\n"
           "The units connect back to a listener on the port in QUIVO_LISTEN_PORT\n"
           "(1-65535, so that a firewall can open exactly it), else on any free port.\n";
}
#else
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
           "the first line of $XDG_CONFIG_HOME/quivo-updater/auth-password.\n"
           "The units connect back to a listener on the port in QUIVO_LISTEN_PORT\n"
           "(1-65535, so that a firewall can open exactly it), else on any free port.\n";
}

#endif

std::string AppVersionText()
{
    return std::string("quivo-updater ") + QUIVO_VERSION_STRING + "\n";
}

uint16_t ListenPortSetting(const char* pszValue, std::string* pNotice)
{
    pNotice->clear();
    if (pszValue == nullptr || pszValue[0] == '\0')
        return 0;
    uint16_t wPort = 0;
    if (ParseListenPort(pszValue, &wPort))
        return wPort;
    // The value is shown as typed, but never at a length that would flood the box
    // (cut at a character boundary).
    std::string value = std::string(pszValue).substr(0, LISTEN_PORT_SHOWN_MAX);
    if (value.size() == LISTEN_PORT_SHOWN_MAX) {
        while (!value.empty() && (static_cast<unsigned char>(value.back()) & 0x80) != 0 &&
               (static_cast<unsigned char>(pszValue[value.size()]) & 0xC0) == 0x80)
            value.pop_back();
    }
    std::vector<char> buf(std::strlen(LISTEN_PORT_NOTICE) + std::strlen(LISTEN_PORT_VARIABLE) + value.size() + 1);
    std::snprintf(buf.data(), buf.size(), LISTEN_PORT_NOTICE, LISTEN_PORT_VARIABLE, value.c_str());
    *pNotice = buf.data();
    return 0;
}
