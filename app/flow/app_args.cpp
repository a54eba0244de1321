/*
 * Reads the program's arguments, builds the usage and version texts, and turns the listener port
 * setting into a number or a notice. PROGRAM_TEXTS carries the differences between builds: its
 * pszNoDemoError decides both whether ParseAppArgs accepts --demo and whether AppUsageText lists
 * it, so the two agree when given the same texts. No function keeps state between calls.
 */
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

} // namespace

int ParseAppArgs(int argc, const char* const* argv, const PROGRAM_TEXTS& texts, APP_ARGS* pArgs)
{
    *pArgs = APP_ARGS{};
    // The first deciding argument wins: "--demo --help" returns ARGS_HELP with bDemo already set,
    // while "bogus --help" returns ARGS_BAD.
    for (int i = 1; i < argc; ++i) {
        const char* psz = argv[i];
        if (std::strcmp(psz, "--help") == 0 || std::strcmp(psz, "-h") == 0)
            return ARGS_HELP;
        if (std::strcmp(psz, "--version") == 0)
            return ARGS_VERSION;
        if (std::strcmp(psz, "--demo") == 0) {
            if (texts.pszNoDemoError != nullptr) {
                pArgs->strError = texts.pszNoDemoError;
                return ARGS_BAD;
            }
            pArgs->bDemo = true;
            continue;
        }
        pArgs->strError = std::string("unknown argument: ") + psz;
        return ARGS_BAD;
    }
    return ARGS_RUN;
}

std::string AppUsageText(const PROGRAM_TEXTS& texts)
{
    const bool bDemo = texts.pszNoDemoError == nullptr;
    std::string usage = std::string("Usage: ") + texts.pszProgramFile + (bDemo ? " [--demo]" : "") + "\n"
                        "\n"
                        "Finds QUIVO, QZ and JX units on the network segment of a local adapter and\n"
                        "writes firmware images (.bin) into them.\n"
                        "\n"
                        "Options:\n";
    if (bDemo) {
        usage += "  --demo     run against simulated units on this machine (loopback only),\n"
                 "             with a sample image for every kind of unit\n";
    }
    usage += "  --version  print the version and exit\n"
             "  --help     print this text and exit\n"
             "\n";
    // The note may be nullptr even in a build without the demo; pszProgramFile and pszPasswordFile
    // go into the string untested and must not be.
    if (!bDemo && texts.pszNoDemoNote != nullptr)
        usage += std::string(texts.pszNoDemoNote) + "\n\n";
    usage += std::string("The update password of the units comes from QUIVO_AUTH_PASSWORD, else from\n"
                         "the first line of ") + texts.pszPasswordFile + ".\n"
             "The units connect back to a listener on the port in QUIVO_LISTEN_PORT\n"
             "(1-65535, so that a firewall can open exactly it), else on any free port.\n";
    return usage;
}

std::string AppVersionText()
{
    return std::string("quivo-updater ") + QUIVO_VERSION_STRING + "\n";
}

// A return of 0 covers both unset and rejected values; only a filled *pNotice tells them apart.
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
    // A shorter value was not cut. With three-byte characters, byte 64 is the first of the 22nd
    // character and the next is a continuation byte, so one byte is dropped and 63 remain. A value
    // of exactly 64 bytes is followed by its terminator and stays whole.
    if (value.size() == LISTEN_PORT_SHOWN_MAX) {
        while (!value.empty() && (static_cast<unsigned char>(value.back()) & 0x80) != 0 &&
               (static_cast<unsigned char>(pszValue[value.size()]) & 0xC0) == 0x80)
            value.pop_back();
    }
    // Counting both %s of the format leaves four bytes more than the text and its terminator need.
    std::vector<char> buf(std::strlen(LISTEN_PORT_NOTICE) + std::strlen(LISTEN_PORT_VARIABLE) + value.size() + 1);
    std::snprintf(buf.data(), buf.size(), LISTEN_PORT_NOTICE, LISTEN_PORT_VARIABLE, value.c_str());
    *pNotice = buf.data();
    return 0;
}
