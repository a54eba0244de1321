// quivo write: the window's write command from a terminal. The same search, the
// same refusals and file-name check, the same upload; the terminal asks instead
// of message boxes.
#include <arpa/inet.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <iostream>
#include <string>

#include "cli/commands.h"
#include "discovery/device_table.h"
#include "discovery/search_job.h"
#include "net/adapters.h"
#include "net/socket.h"
#include "net/text.h"
#include "update/result_codes.h"
#include "update/upload.h"
#include "update/write_command.h"

namespace {

constexpr int PROGRESS_WIDTH = 40;
constexpr int PROGRESS_STEP = 10;     // without a terminal, one line per step of this many percent

bool IsIpv4(const std::string& text)
{
    in_addr a{};
    return inet_pton(AF_INET, text.c_str(), &a) == 1;
}

// The log texts end their lines with CR LF, as in the window; a terminal wants LF.
std::string TerminalText(const std::string& text)
{
    std::string out;
    for (size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n')
            continue;
        out += text[i];
    }
    return out;
}

class CProgressBar {
public:
    explicit CProgressBar(FILE* pOut) : m_pOut(pOut), m_bTty(isatty(fileno(pOut)) != 0) {}

    void Show(int nPercent)
    {
        if (nPercent == m_nLast)
            return;
        // On a terminal the bar redraws in place; in a log only each new step gets a line.
        const bool bNewStep = m_nLast < 0 || nPercent / PROGRESS_STEP != m_nLast / PROGRESS_STEP;
        m_nLast = nPercent;
        if (!m_bTty && !bNewStep)
            return;
        const int nFilled = nPercent * PROGRESS_WIDTH / 100;
        std::string bar(static_cast<size_t>(nFilled), '#');
        bar.append(static_cast<size_t>(PROGRESS_WIDTH - nFilled), '.');
        std::fprintf(m_pOut, m_bTty ? "\r[%s] %3d%%" : "[%s] %3d%%\n", bar.c_str(), nPercent);
        std::fflush(m_pOut);
    }

    void Finish()
    {
        if (m_bTty && m_nLast >= 0)
            std::fputc('\n', m_pOut);
    }

private:
    FILE* m_pOut;
    bool m_bTty;
    int m_nLast = -1;
};

int ExitStatusFor(int nResult)
{
    if (nResult >= RESULT_OK && nResult <= RESULT_TIMEOUT)
        return nResult;
    return EXIT_NETWORK_ERROR;
}

bool AskYes(const std::string& question)
{
    std::fprintf(stderr, "%s [y/N] ", question.c_str());
    std::fflush(stderr);
    std::string answer;
    if (!std::getline(std::cin, answer))
        return false;
    return answer == "y" || answer == "Y" || answer == "yes" || answer == "YES" || answer == "Yes";
}

} // namespace

int RunWrite(const WRITE_ARGS& args)
{
    if (!IsIpv4(args.strLocal)) {
        std::fprintf(stderr, "quivo: --local needs an IPv4 address, not \"%s\"\n", args.strLocal.c_str());
        return EXIT_USAGE;
    }
    if (args.units.size() != 1) {
        std::fputs("quivo: write takes exactly one --unit\n", stderr);
        return EXIT_USAGE;
    }
    const std::string& unit = args.units.front();
    if (!IsIpv4(unit)) {
        std::fprintf(stderr, "quivo: --unit needs an IPv4 address, not \"%s\"\n", unit.c_str());
        return EXIT_USAGE;
    }
    if (!IsIpv4(args.endpoints.strBroadcastAddr)) {
        std::fprintf(stderr, "quivo: --broadcast needs an IPv4 address, not \"%s\"\n",
                     args.endpoints.strBroadcastAddr.c_str());
        return EXIT_USAGE;
    }
    // A search from an address that cannot be bound finds nothing; say why instead.
    {
        CSocket probe = CSocket::Create(SOCK_DGRAM);
        int rc = probe.Valid() ? SockBind(probe, args.strLocal.c_str(), 0) : SockLastError();
        if (rc != 0) {
            std::fprintf(stderr, "quivo: the local address %s cannot be used (network error %d)\n",
                         args.strLocal.c_str(), rc);
            return EXIT_REFUSED;
        }
    }
    CopyTextCut(g_szLocalAddr, sizeof(g_szLocalAddr), args.strLocal);

    // The segment is searched as in the window, and the unit is taken from the table.
    SEARCH_SINK search;
    const int nCount = RunSearchJob(search, args.endpoints);
    int nSelected = -1;
    for (int i = 0; i < nCount && i < MAX_DEVICES; ++i) {
        if (unit == g_Devices[i].szAddr) {
            nSelected = i;
            break;
        }
    }
    if (nSelected < 0) {
        std::fprintf(stderr, "quivo: no unit at %s answered the search from %s\n", unit.c_str(),
                     args.strLocal.c_str());
        return EXIT_REFUSED;
    }

    std::string log;
    WRITE_PROMPTS prompts;
    prompts.message = [](const std::string& text) { std::fprintf(stderr, "%s\n", text.c_str()); };
    prompts.confirm = [&args](const std::string& text) {
        if (args.bYes) {
            std::fprintf(stderr, "%s\n", text.c_str());
            return true;
        }
        return AskYes(text);
    };
    // The file dialog only hands over a file that exists; the same holds here.
    prompts.chooseFile = [&args](const std::string&, std::string* pPath, std::string* pName) {
        struct stat st {};
        if (stat(args.strFile.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) {
            std::fprintf(stderr, "quivo: %s is not a file that can be chosen\n", args.strFile.c_str());
            return false;
        }
        *pPath = args.strFile;
        const size_t nSlash = args.strFile.rfind('/');
        *pName = nSlash == std::string::npos ? args.strFile : args.strFile.substr(nSlash + 1);
        return true;
    };
    prompts.clearLog = [&log] { log.clear(); };
    prompts.log = [&log](const std::string& text) { log += text; };

    std::string path;
    int nProbeError = 0;
    if (PrepareWrite(g_Devices, nSelected, g_szLocalAddr, args.bUnlock, prompts, &path, &nProbeError) != WRITE_GO) {
        if (args.bVerbose && !log.empty())
            std::fprintf(stderr, "%s\n", TerminalText(log).c_str());
        return EXIT_REFUSED;
    }

    CProgressBar bar(stderr);
    UPLOAD_SINK sink;
    sink.log = [&log](const std::string& text) { log += text; };
    sink.progress = [&bar](int nPercent) { bar.Show(nPercent); };
    UPLOAD_OPTIONS options;
    options.wUpdatePort = args.endpoints.wUpdatePort;
    const int nResult = UploadFirmware(g_Devices[nSelected].szAddr, g_szLocalAddr, path.c_str(), sink, options);
    bar.Finish();

    if (args.bVerbose)
        std::printf("%s", TerminalText(log).c_str());
    std::printf("%s\n", TerminalText(ResultMessage(nResult)).c_str());
    std::fflush(stdout);
    return ExitStatusFor(nResult);
}
