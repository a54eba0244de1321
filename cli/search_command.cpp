// quivo search: the search job of the window, without the window.
#include <nlohmann/json.hpp>

#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "cli/commands.h"
#include "discovery/device_lines.h"
#include "discovery/device_table.h"
#include "discovery/search_job.h"
#include "net/adapters.h"
#include "net/text.h"

int RunSearch(const SEARCH_ARGS& given)
{
    SEARCH_ARGS args = given;
    uint32_t dwMask = 0;
    if (int rc = ChooseLocalAddress(given.strLocal, given.strAdapter, &args.strLocal, &dwMask); rc != EXIT_OK)
        return rc;
    if (!CheckAddressArgs(args.strLocal, args.endpoints))
        return EXIT_USAGE;
    if (ProbeLocalAddress(args.strLocal) != 0)
        return EXIT_NETWORK_ERROR;
    auto pTable = std::make_unique<DEVICE_INFO[]>(MAX_DEVICES);

    std::vector<std::string> lines;
    std::vector<int32_t> signals(MAX_DEVICES, 0);
    SEARCH_SINK sink;
    sink.addLine = [&lines](const std::string& line) { lines.push_back(line); };
    sink.noteSignal = [&signals](int nIndex, int32_t nSignal) {
        if (nIndex >= 0 && nIndex < MAX_DEVICES)
            signals[static_cast<size_t>(nIndex)] = nSignal;
    };
    SEARCH_OPTIONS options;
    options.nDeadlineMs = args.nSearchTimeoutS * 1000;
    SEARCH_REPORT report;
    const SEGMENT segment{args.strLocal, args.endpoints, dwMask};
    const int nCount = RunSearchJob(segment, pTable.get(), sink, options, &report);
    if (const std::string warning = SearchDeadlineWarning(report, args.nSearchTimeoutS); !warning.empty())
        std::fprintf(stderr, "quivo: warning: %s\n", warning.c_str());
    else if (nCount == 0)
        std::fputs("quivo: no unit answered\n", stderr);

    if (args.bJson) {
        // The keys in the order of the documented contract.
        nlohmann::ordered_json units = nlohmann::ordered_json::array();
        for (int i = 0; i < nCount && i < static_cast<int>(lines.size()); ++i) {
            const DEVICE_INFO& dev = pTable[static_cast<size_t>(i)];
            units.push_back({
                {"addr", dev.szAddr},
                {"mac", MacText(dev.abMac)},
                {"type", dev.nType},
                {"model", dev.nModel},
                {"model_text", ModelText(dev)},
                {"version", dev.nVersion},
                {"text_version", dev.nTextVersion},
                {"mode", dev.nMode},
                {"rssi", signals[static_cast<size_t>(i)]},
                {"line", lines[static_cast<size_t>(i)]},
            });
        }
        PrintOut(units.dump(2, ' ', false, nlohmann::ordered_json::error_handler_t::replace) + "\n");
    } else {
        for (const std::string& line : lines)
            PrintOut(line + "\n");
    }
    FlushOut();
    return EXIT_OK;
}
