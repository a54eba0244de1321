// quivo-window-write-bench: how long a write takes in the window, from the
// click on Write to the result, beside the listener probe and UploadFirmware
// alone against the same simulated unit. The window is the real dialog on Qt's offscreen platform; only
// its prompts are scripted (the file is chosen, the confirmation answered OK).
// Prints JSON: the least of a few runs of each, per image size.
#include <QApplication>
#include <QEventLoop>
#include <QListWidget>
#include <QPushButton>
#include <QTimer>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include "app/qt/dialog_units.h"
#include "app/qt/main_dialog.h"
#include "bench/bench_peer.h"
#include "sim/simulator.h"
#include "update/firewall.h"
#include "update/result_codes.h"
#include "update/upload.h"

namespace {

constexpr int RUNS = 3;
constexpr int WAIT_LIMIT_MS = 120000;
constexpr size_t MIB = 1024 * 1024;

double MsSince(std::chrono::steady_clock::time_point t0)
{
    return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
}

// Clicks the button and runs the event loop until the signal has come (or the limit).
template <typename Signal>
bool ClickAndWait(CQUIVOWiFiFirmwareWriterDlg& dlg, const char* pszButton, Signal signal)
{
    QEventLoop loop;
    bool bCame = false;
    QObject::connect(&dlg, signal, &loop, [&] {
        bCame = true;
        loop.quit();
    });
    QTimer::singleShot(WAIT_LIMIT_MS, &loop, &QEventLoop::quit);
    QTimer::singleShot(0, dlg.findChild<QPushButton*>(QString::fromUtf8(pszButton)), &QPushButton::click);
    loop.exec();
    return bCame;
}

} // namespace

int main(int argc, char** argv)
{
    QApplication app(argc, argv);
    QApplication::setFont(DialogFont());

    CBenchSegment segment;
    CBenchDir dir;
    if (!segment.Reserve(1) || !dir.Valid()) {
        std::fputs("no loopback block or temporary folder\n", stderr);
        return 1;
    }
    // A QZ unit in update mode: written without refusal, its model in the reply.
    SIM_UNIT unit;
    unit.strAddr = segment.Unit(0);
    unit.chType = 'S';
    unit.byVersion = 210;
    unit.byModel = 1;
    unit.byMode = 1;
    CSimulator sim;
    sim.AddUnit(unit);
    if (sim.Start() != 0) {
        std::fputs("the simulator did not start\n", stderr);
        return 1;
    }

    std::string image;
    QString lastMessage;
    DIALOG_OPTIONS options;
    const std::string noPassword;
    options.ownLines = {OwnSelectorLine(segment.Pc(), "bench", sim.Endpoints(), &noPassword)};
    options.prompts.chooseFile = [&image](const QString&, const QString&, const QString&, QString* pPath) {
        *pPath = QString::fromStdString(image);
        return true;
    };
    options.prompts.confirm = [](const QString&) { return true; };
    options.prompts.message = [&lastMessage](const QString& text) { lastMessage = text; };

    CQUIVOWiFiFirmwareWriterDlg dlg(options);
    if (!dlg.OnInitDialog())
        return 1;
    dlg.show();

    std::string json = "{";
    bool bOk = true;
    for (size_t nMiB : {1, 4}) {
        image = dir.WriteImage("QZ_bench_" + std::to_string(nMiB) + ".bin", nMiB * MIB);
        std::vector<double> window;
        std::vector<double> core;
        for (int k = 0; k < RUNS && bOk; ++k) {
            // The written unit leaves the list; a search brings it back.
            auto* pList = dlg.findChild<QListWidget*>(QStringLiteral("IDC_DEVICE_LIST"));
            const bool bEnded = ClickAndWait(dlg, "IDC_SEARCH", &CQUIVOWiFiFirmwareWriterDlg::workerEnded);
            if (!bEnded || pList->count() != 1) {
                std::fprintf(stderr, "the search did not find the unit (%s, %d lines in the list)\n",
                             bEnded ? "it ended" : "it did not end in time", pList->count());
                bOk = false;
                break;
            }
            pList->setCurrentRow(0);
            int nResult = -1;
            QObject::connect(&dlg, &CQUIVOWiFiFirmwareWriterDlg::writeReported, &dlg,
                             [&nResult](int n) { nResult = n; }, Qt::SingleShotConnection);
            const auto t0 = std::chrono::steady_clock::now();
            if (!ClickAndWait(dlg, "IDC_WRITE", &CQUIVOWiFiFirmwareWriterDlg::writeReported) || nResult != RESULT_OK) {
                std::fprintf(stderr, "the write in the window ended with %d (%s)\n", nResult,
                             lastMessage.toUtf8().constData());
                bOk = false;
                break;
            }
            window.push_back(MsSince(t0));

            // The same write without the window: the listener probe (with its 100 ms
            // pause) and UploadFirmware, reporting as quivo write does.
            std::string log;
            UPLOAD_SINK sink;
            sink.log = [&log](const std::string& text) { log += text; };
            sink.progress = [](int) {};
            const auto t1 = std::chrono::steady_clock::now();
            int nProbeError = 0;
            if (CheckFirewall(segment.Pc().c_str(), sink.log, &nProbeError, options.uploadOptions.wListenPort) < 0) {
                std::fprintf(stderr, "the listener probe failed with %d\n", nProbeError);
                bOk = false;
                break;
            }
            const WRITE_TARGET target{SEGMENT{segment.Pc(), sim.Endpoints()}, unit.strAddr, std::string()};
            const int rc = UploadFirmware(target, image.c_str(), sink, options.uploadOptions);
            core.push_back(MsSince(t1));
            if (rc != RESULT_OK) {
                std::fprintf(stderr, "UploadFirmware ended with %d\n", rc);
                bOk = false;
            }
        }
        if (!bOk)
            break;
        const std::string size = std::to_string(nMiB) + "MiB";
        json += std::string(json.size() > 1 ? ", " : "") + "\"window_write_" + size +
                "_ms\": " + std::to_string(*std::min_element(window.begin(), window.end())) + ", \"upload_" +
                size + "_ms\": " + std::to_string(*std::min_element(core.begin(), core.end()));
    }
    json += "}";
    dlg.reject();
    sim.Stop();
    std::printf("%s\n", json.c_str());
    return bOk ? 0 : 1;
}
