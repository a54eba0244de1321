// quivo demo: the window's demo without a window. Starts simulated units on
// loopback, searches them, and writes one sample image with a progress bar.
#include <unistd.h>

#include <cstdio>
#include <string>

#include "cli/commands.h"
#include "discovery/device_table.h"
#include "discovery/search_job.h"
#include "net/adapters.h"
#include "net/text.h"
#include "sim/demo_units.h"
#include "update/result_codes.h"
#include "update/upload.h"
#include "update/write_command.h"
#include "update/write_rules.h"

namespace {

constexpr int PROGRESS_WIDTH = 40;

// The unit the demo writes: a QZ unit in update mode, which takes an image without refusal.
bool IsDemoTarget(const DEVICE_INFO& dev)
{
    return dev.nType == DEVTYPE_S && dev.nMode == MODE_UPDATE;
}

class CProgressBar {
public:
    explicit CProgressBar(FILE* pOut) : m_pOut(pOut), m_bTty(isatty(fileno(pOut)) != 0) {}

    void Show(int nPercent)
    {
        if (nPercent == m_nLast)
            return;
        m_nLast = nPercent;
        int nFilled = nPercent * PROGRESS_WIDTH / 100;
        std::string bar(static_cast<size_t>(nFilled), '#');
        bar.append(static_cast<size_t>(PROGRESS_WIDTH - nFilled), '.');
        // On a terminal the bar redraws in place; elsewhere only every tenth step is printed.
        if (m_bTty)
            std::fprintf(m_pOut, "\r[%s] %3d%%", bar.c_str(), nPercent);
        else if (nPercent % 10 == 0)
            std::fprintf(m_pOut, "[%s] %3d%%\n", bar.c_str(), nPercent);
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

} // namespace

int RunDemo()
{
    CDemoUnits demo;
    std::string error;
    if (!demo.Start(&error)) {
        std::fprintf(stderr, "quivo: %s\n", error.c_str());
        return EXIT_NETWORK_ERROR;
    }
    RemoveDemoSamplesOnSignal(demo);
    std::printf("Demo: %zu simulated units on loopback (%s to %s), searched from %s.\n", demo.Units().size(),
                demo.Units().front().strAddr.c_str(), demo.Units().back().strAddr.c_str(), DEMO_LOCAL_ADDR);
    std::printf("Sample images: %s\n\n", demo.SampleDir().c_str());
    std::fflush(stdout);

    CopyTextCut(g_szLocalAddr, sizeof(g_szLocalAddr), DEMO_LOCAL_ADDR);
    SEARCH_SINK sink;
    sink.addLine = [](const std::string& line) {
        std::printf("%s\n", line.c_str());
        std::fflush(stdout);
    };
    const int nCount = RunSearchJob(sink, demo.Endpoints());
    if (nCount < 1) {
        std::fputs("quivo: no demo unit answered\n", stderr);
        return EXIT_NETWORK_ERROR;
    }

    int nTarget = -1;
    for (int i = 0; i < nCount; ++i) {
        if (IsDemoTarget(g_Devices[i])) {
            nTarget = i;
            break;
        }
    }
    if (nTarget < 0) {
        std::fputs("quivo: the demo's QZ unit in update mode did not answer\n", stderr);
        return EXIT_NETWORK_ERROR;
    }

    // The window's write command, with the demo's answers in place of the user's.
    const std::string sample = demo.SampleFor(FirmwareRuleFor(g_Devices[nTarget]).strPrefix);
    std::printf("\nWriting %s into %s\n", sample.c_str(), g_Devices[nTarget].szAddr);
    WRITE_PROMPTS prompts;
    prompts.message = [](const std::string& text) { std::fprintf(stderr, "%s\n", text.c_str()); };
    prompts.confirm = [](const std::string& text) {
        std::printf("%s\n", text.c_str());
        return true;
    };
    prompts.chooseFile = [&sample](const std::string&, std::string* pPath, std::string* pName) {
        *pPath = sample;
        *pName = sample.substr(sample.rfind('/') + 1);
        return true;
    };
    prompts.clearLog = [] {};
    prompts.log = [](const std::string&) {};
    std::string path;
    int nProbeError = 0;
    if (PrepareWrite(g_Devices, nTarget, g_szLocalAddr, false, prompts, &path, &nProbeError) != WRITE_GO)
        return EXIT_REFUSED;
    std::fflush(stdout);

    CProgressBar bar(stderr);
    UPLOAD_SINK upload;
    upload.progress = [&bar](int nPercent) { bar.Show(nPercent); };
    const int nResult = UploadFirmware(g_Devices[nTarget].szAddr, g_szLocalAddr, path.c_str(), upload);
    bar.Finish();
    std::printf("%s\n", ResultMessage(nResult).c_str());
    return ExitStatusFor(nResult);
}
