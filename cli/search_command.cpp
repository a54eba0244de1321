// quivo search: the search job of the window, without the window; with
// --all-adapters, the segment of every adapter at once.
#include <nlohmann/json.hpp>

#include <cstdio>
#include <string>
#include <vector>

#include "cli/commands.h"
#include "discovery/device_lines.h"
#include "discovery/device_table.h"
#include "discovery/segment_search.h"
#include "net/adapters.h"
#include "net/text.h"

namespace {

// The keys of a unit in the order of the documented contract; with every
// adapter searched, the adapter's address follows the unit's.
nlohmann::ordered_json UnitJson(const DEVICE_INFO& dev, int32_t nSignal, const std::string& line,
                                const std::string* pLocal)
{
    // The ordered type keeps the keys as inserted; the library's plain object would sort them by
    // name.
    nlohmann::ordered_json unit = nlohmann::ordered_json::object();
    unit["addr"] = dev.szAddr;
    // Without an adapter address the key is absent, not null.
    if (pLocal != nullptr)
        unit["local"] = *pLocal;
    unit["mac"] = MacText(dev.abMac);
    unit["type"] = dev.nType;
    unit["model"] = dev.nModel;
    unit["model_text"] = ModelText(dev);
    unit["version"] = dev.nVersion;
    unit["text_version"] = dev.nTextVersion;
    unit["mode"] = dev.nMode;
    // The signal is passed in separately because the search returns it in a list beside the
    // devices.
    unit["rssi"] = nSignal;
    unit["line"] = line;
    return unit;
}

} // namespace

// Chooses and checks the adapters, searches their segments together, then prints warnings to
// standard error and units to standard output. A search that finds nothing, or stops at its
// deadline, still returns EXIT_OK; errors are kept for bad arguments and unusable adapters.
int RunSearch(const SEARCH_ARGS& args)
{
    std::vector<LOCAL_SIDE> sides;
    if (int rc = ChooseLocalSides(args.strLocal, args.strAdapter, args.bAllAdapters, &sides); rc != EXIT_OK)
        return rc;
    if (args.bAllAdapters && sides.empty()) {
        std::fputs("quivo: --all-adapters: this machine has no adapter that can face units (quivo adapters lists "
                   "none)\n",
                   stderr);
        return EXIT_NETWORK_ERROR;
    }
    // Every side is checked before the first is probed, so a wrong argument ends the run before
    // the network is touched.
    for (const LOCAL_SIDE& side : sides) {
        if (!CheckAddressArgs(side.strLocal, args.endpoints))
            return EXIT_USAGE;
    }
    // An adapter that cannot be used is told; with every adapter, the others are searched.
    std::vector<LOCAL_SIDE> usable;
    for (const LOCAL_SIDE& side : sides) {
        if (ProbeLocalAddress(side.strLocal) == 0)
            usable.push_back(side);
    }
    if (usable.empty())
        return EXIT_NETWORK_ERROR;

    std::vector<SEGMENT> segments;
    // Built in the order of usable, and findings is read by the same index below. Filtering or
    // sorting one of them alone would put units under the wrong adapter.
    for (const LOCAL_SIDE& side : usable)
        segments.push_back(SEGMENT{side.strLocal, args.endpoints, side.dwMask});
    SEARCH_OPTIONS options;
    // Seconds to milliseconds: 5 becomes 5000.
    options.nDeadlineMs = args.nSearchTimeoutS * 1000;
    std::vector<SEGMENT_FINDINGS> findings;
    SearchSegments(segments, options, &findings);

    size_t nUnits = 0;
    bool bCut = false;
    for (size_t s = 0; s < usable.size(); ++s) {
        nUnits += findings[s].devices.size();
        const std::string warning = SearchDeadlineWarning(findings[s].report, args.nSearchTimeoutS);
        if (warning.empty())
            continue;
        // Remembers that some segment was cut short. "No unit answered" is then withheld, since
        // units may have answered without having been listed.
        bCut = true;
        if (args.bAllAdapters)
            std::fprintf(stderr, "quivo: warning: %s: %s\n", usable[s].strSelector.c_str(), warning.c_str());
        else
            std::fprintf(stderr, "quivo: warning: %s\n", warning.c_str());
    }
    if (nUnits == 0 && !bCut)
        std::fputs(args.bAllAdapters ? "quivo: no unit answered on any adapter\n" : "quivo: no unit answered\n",
                   stderr);

    // When nothing was found this still prints an empty array, so a reader always gets valid JSON.
    if (args.bJson) {
        nlohmann::ordered_json units = nlohmann::ordered_json::array();
        for (size_t s = 0; s < usable.size(); ++s) {
            const SEGMENT_FINDINGS& found = findings[s];
            // devices, signals and lines are parallel lists: index i means the same unit in all
            // three.
            for (size_t i = 0; i < found.devices.size(); ++i)
                units.push_back(UnitJson(found.devices[i], found.signals[i], found.lines[i],
                                         args.bAllAdapters ? &usable[s].strLocal : nullptr));
        }
        // Bytes that are not valid UTF-8 are replaced, where the library's default would throw.
        // The false leaves other non-ASCII characters unescaped.
        PrintOut(units.dump(2, ' ', false, nlohmann::ordered_json::error_handler_t::replace) + "\n");
    } else {
        for (size_t s = 0; s < usable.size(); ++s) {
            // Every adapter has its heading, also one whose segment is silent.
            if (args.bAllAdapters)
                PrintOut(usable[s].strSelector + ":\n");
            for (const std::string& line : findings[s].lines)
                PrintOut(line + "\n");
        }
    }
    // Pushes the listing out before main passes the status to FinishOutput.
    FlushOut();
    return EXIT_OK;
}
