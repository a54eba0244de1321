// quivo demo: the window's demo without a window. Starts simulated units on
// loopback, searches them, and writes one sample image with a progress bar.
#include <cstdio>
#include <memory>
#include <string>

#include "cli/commands.h"
#include "cli/progress_board.h"
#include "discovery/device_table.h"
#include "discovery/search_job.h"
#include "sim/demo_units.h"
#include "update/result_codes.h"
#include "update/upload.h"
#include "update/write_command.h"
#include "update/write_rules.h"

namespace {

// The unit the demo writes: a QZ unit in update mode, which takes an image without refusal.
bool IsDemoTarget(const DEVICE_INFO& dev)
{
    return dev.nType == DEVTYPE_S && dev.nMode == MODE_UPDATE;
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

    const SEGMENT segment{DEMO_LOCAL_ADDR, demo.Endpoints()};
    auto pTable = std::make_unique<DEVICE_INFO[]>(MAX_DEVICES);
    DEVICE_INFO* const table = pTable.get();
    SEARCH_SINK sink;
    sink.addLine = [](const std::string& line) {
        std::printf("%s\n", line.c_str());
        std::fflush(stdout);
    };
    const int nCount = RunSearchJob(segment, table, sink);
    if (nCount < 1) {
        std::fputs("quivo: no demo unit answered\n", stderr);
        return EXIT_NETWORK_ERROR;
    }

    int nTarget = -1;
    for (int i = 0; i < nCount; ++i) {
        if (IsDemoTarget(table[i])) {
            nTarget = i;
            break;
        }
    }
    if (nTarget < 0) {
        std::fputs("quivo: the demo's QZ unit in update mode did not answer\n", stderr);
        return EXIT_NETWORK_ERROR;
    }

    // The window's write command, with the demo's answers in place of the user's.
    const std::string sample = demo.SampleFor(FirmwareRuleFor(table[nTarget]).strPrefix);
    std::printf("\nWriting %s into %s\n", sample.c_str(), table[nTarget].szAddr);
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
    UPLOAD_OPTIONS options;
    int nProbeError = 0;
    if (PrepareWrite(table, nTarget, DEMO_LOCAL_ADDR, false, prompts, &path, &options.strPassword, &nProbeError) !=
        WRITE_GO)
        return EXIT_REFUSED;
    std::fflush(stdout);

    const std::string unit = table[nTarget].szAddr;
    CProgressBoard board(stderr, {unit});
    UPLOAD_SINK upload;
    upload.progress = [&board](int nPercent) { board.Progress(0, nPercent); };
    const int nResult = UploadFirmware(unit.c_str(), DEMO_LOCAL_ADDR, path.c_str(), upload, options);
    board.Finish();
    std::printf("%s\n", ResultMessage(nResult).c_str());
    return ExitStatusFor(nResult);
}
