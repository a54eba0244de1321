// quivo demo: the window's demo without a window. Starts simulated units on
// loopback, searches them, and writes one sample image with a progress bar.
#include <cstdio>
#include <memory>
#include <string>

#include "cli/commands.h"
#include "cli/progress_board.h"
#include "discovery/device_table.h"
#include "discovery/search_job.h"
#include "net/text.h"
#include "platform/file_io.h"
#include "sim/demo_units.h"
#include "update/result_codes.h"
#include "update/upload.h"
#include "update/firewall.h"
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
    PrintOut("Demo: " + std::to_string(demo.Units().size()) + " simulated units on loopback (" +
             demo.Units().front().strAddr + " to " + demo.Units().back().strAddr + "), searched from " +
             DEMO_LOCAL_ADDR + ".\n");
    // The temporary folder's path comes from the environment.
    PrintOut("Sample images: " + EscapeControls(demo.SampleDir()) + "\n\n");
    FlushOut();

    const SEGMENT segment{DEMO_LOCAL_ADDR, demo.Endpoints(), DemoLocalMask()};
    auto pTable = std::make_unique<DEVICE_INFO[]>(MAX_DEVICES);
    DEVICE_INFO* const table = pTable.get();
    SEARCH_SINK sink;
    sink.addLine = [](const std::string& line) {
        PrintOut(line + "\n");
        FlushOut();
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

    // The window's checks, with the demo's sample as the chosen file and the
    // demo's own password for the units that ask for one.
    const DEVICE_INFO& dev = table[nTarget];
    const std::string sample = demo.SampleFor(JudgeWrite(dev, false).strPrefix);
    const std::string name = FileNameOfPath(sample);
    PrintOut("\nWriting " + EscapeControls(sample) + " into " + dev.szAddr + "\n");
    const WRITE_VERDICT verdict = JudgeWrite(dev, false, &name);
    if (verdict.eCode != VERDICT_ACCEPTED) {
        std::fprintf(stderr, "%s\n", verdict.strText.c_str());
        return EXIT_REFUSED;
    }
    int nProbeError = 0;
    if (CheckFirewall(segment.strLocalAddr.c_str(), {}, &nProbeError) < 0) {
        std::fprintf(stderr, "%s\n", ProbeFailureMessage(0, nProbeError).c_str());
        return EXIT_REFUSED;
    }
    PrintOut(WriteConfirmText(EscapeControls(sample)) + "\n");
    FlushOut();

    const WRITE_TARGET target{segment, dev.szAddr, demo.Password()};
    CProgressBoard board(stderr, {target.strUnitAddr});
    UPLOAD_SINK upload;
    upload.progress = [&board](int nPercent) { board.Progress(0, nPercent); };
    const int nResult = UploadFirmware(target, sample.c_str(), upload);
    board.Finish();
    PrintOut(ResultMessage(nResult) + "\n");
    return ExitStatusFor(nResult);
}
