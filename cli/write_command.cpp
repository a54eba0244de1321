// quivo write: the window's write command from a terminal, for one unit or a
// whole site. The same search, the same refusals and file-name check, the same
// upload; the terminal asks instead of message boxes. A site may be searched on
// every adapter at once, every unit found taken, and each unit's image chosen
// from a catalog; a plan shows first what a write would do.
#include <nlohmann/json.hpp>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "cli/commands.h"
#include "cli/progress_board.h"
#include "discovery/device_lines.h"
#include "discovery/device_table.h"
#include "discovery/segment_search.h"
#include "net/adapters.h"
#include "net/text.h"
#include "platform/file_io.h"
#include "platform/stop_request.h"
#include "platform/terminal.h"
#include "platform/text_file.h"
#include "update/auth.h"
#include "update/catalog.h"
#include "update/firewall.h"
#include "update/history.h"
#include "update/result_codes.h"
#include "update/write_rules.h"

namespace {

constexpr uint32_t PORT_LAST = 65535;
constexpr const char* CONFIRM_HEAD = "Units to write";
constexpr const char* NO_VALUE = "-";
constexpr const char* NOT_CONFIRMED_TEXT = "the write was not confirmed";
// --file: the version an image carries is not known before the unit runs it.
constexpr const char* UNKNOWN_VERSION = "?";
constexpr const char* NOTHING_SENT_TEXT = "quivo: nothing was sent\n";

// The units of --unit and --units, in order, each once. False (with the usage
// error printed) when a line is not an address or the file cannot be read.
bool CollectUnits(const WRITE_ARGS& args, std::vector<std::string>* pUnits)
{
    std::vector<std::string> all;
    for (const std::string& unit : args.units) {
        if (!IsIpv4(unit)) {
            std::fprintf(stderr, "quivo: --unit needs an IPv4 address, not \"%s\"\n", EscapeControls(unit).c_str());
            return false;
        }
        all.push_back(unit);
    }
    if (!args.strUnitsFile.empty()) {
        std::vector<std::string> lines;
        TEXT_FILE_ERROR error;
        if (ReadTextFileLines(args.strUnitsFile, &lines, &error) != TEXT_FILE_OK) {
            std::fprintf(stderr, "quivo: --units %s\n",
                         EscapeControls(TextFileErrorText(args.strUnitsFile, error)).c_str());
            return false;
        }
        for (size_t k = 0; k < lines.size(); ++k) {
            const std::string line = lines[k].substr(0, lines[k].find('#'));
            const size_t nFirst = line.find_first_not_of(" \t");
            if (nFirst == std::string::npos)
                continue;
            const size_t nLast = line.find_last_not_of(" \t");
            const std::string addr = line.substr(nFirst, nLast - nFirst + 1);
            if (!IsIpv4(addr)) {
                std::fprintf(stderr, "quivo: %s:%zu: not an IPv4 address: \"%s\"\n",
                             EscapeControls(args.strUnitsFile).c_str(), k + 1, EscapeControls(addr).c_str());
                return false;
            }
            all.push_back(addr);
        }
    }
    std::set<std::string> seen;
    for (const std::string& unit : all) {
        if (seen.insert(unit).second)
            pUnits->push_back(unit);
        else
            std::fprintf(stderr, "quivo: %s is listed more than once; it is written once\n", unit.c_str());
    }
    if (pUnits->empty()) {
        std::fputs("quivo: write needs a unit: --unit ADDR (repeatable), --units FILE or --all\n", stderr);
        return false;
    }
    return true;
}

// The fixed listener port: --listen-port, else QUIVO_LISTEN_PORT, else 0. False
// (with the usage error printed) for a value that is not a port: a script that
// meant a port must not run with another.
bool ListenPortArg(const WRITE_ARGS& args, uint16_t* pwPort)
{
    *pwPort = 0;
    std::string text = args.strListenPort;
    std::string source = "--listen-port";
    if (text.empty()) {
        const char* pszEnv = std::getenv(LISTEN_PORT_VARIABLE);
        if (pszEnv == nullptr || pszEnv[0] == '\0')
            return true;
        text = pszEnv;
        source = LISTEN_PORT_VARIABLE;
    }
    if (!ParseListenPort(text, pwPort)) {
        std::fprintf(stderr, "quivo: %s needs a port number from 1 to 65535, not \"%s\"\n", source.c_str(),
                     EscapeControls(text).c_str());
        return false;
    }
    return true;
}

// Runs the listener probe on every port the uploads will take (once on port 0
// when the system chooses), on every adapter, all at once: each probe holds its
// listener for a moment, and one after another they would add that moment per
// adapter and port before the search. A failure is told for the first probe in
// order (adapter, then port). 0, or the status to end with.
int ProbeListeners(const std::vector<LOCAL_SIDE>& sides, uint16_t wFirstPort, int nSlots, bool bVerbose)
{
    struct PROBE {
        std::string strLocal;
        uint16_t wPort = 0;
        int nResult = 0;
        int nError = 0;
        std::string log;
    };
    const int nPorts = wFirstPort == 0 ? 1 : nSlots;
    std::vector<PROBE> probes;
    for (const LOCAL_SIDE& side : sides) {
        for (int k = 0; k < nPorts; ++k) {
            probes.emplace_back();
            probes.back().strLocal = side.strLocal;
            probes.back().wPort = static_cast<uint16_t>(wFirstPort == 0 ? 0 : wFirstPort + k);
        }
    }
    // At most this many threads at a time, however many adapters and ports.
    constexpr size_t PROBES_AT_ONCE = 64;
    for (size_t nFirst = 0; nFirst < probes.size(); nFirst += PROBES_AT_ONCE) {
        std::vector<std::thread> threads;
        for (size_t i = nFirst; i < probes.size() && i < nFirst + PROBES_AT_ONCE; ++i) {
            threads.emplace_back([&probe = probes[i]] {
                probe.nResult = CheckFirewall(probe.strLocal.c_str(),
                                              [&probe](const std::string& text) { probe.log += text; },
                                              &probe.nError, probe.wPort);
            });
        }
        for (std::thread& t : threads)
            t.join();
    }
    for (const PROBE& probe : probes) {
        if (probe.nResult < 0) {
            std::fprintf(stderr, "%s\n", ProbeFailureMessage(probe.wPort, probe.nError).c_str());
            if (bVerbose)
                std::fprintf(stderr, "%s\n", TerminalText(probe.log).c_str());
            return EXIT_REFUSED;
        }
    }
    return 0;
}

// The file dialog only hands over a file that exists; the same holds here.
bool FileCanBeChosen(const std::string& path)
{
    FILE_INFO info;
    if (!GetFileInfoUtf8(path.c_str(), &info) || !info.bRegular) {
        std::fprintf(stderr, "quivo: %s is not a file that can be chosen\n", EscapeControls(path).c_str());
        return false;
    }
    return true;
}

std::string FileName(const std::string& path)
{
    return FileNameOfPath(path);
}

// The choices of write that only make sense together: one way to name the units,
// one image source, and what goes with a catalog. False (the usage error printed).
bool CheckWriteChoices(const WRITE_ARGS& args)
{
    const bool bNamed = !args.units.empty() || !args.strUnitsFile.empty();
    if (args.bAll && bNamed) {
        std::fputs("quivo: give --unit ADDR (repeatable) and --units FILE, or --all, not both\n", stderr);
        return false;
    }
    if (args.strFile.empty() == args.strCatalog.empty()) {
        std::fputs("quivo: write needs one image source: --file PATH or --catalog FILE\n", stderr);
        return false;
    }
    // Unlocked, every name passes every unit's check: each unit would take the
    // highest version of any kind.
    if (args.bUnlock && !args.strCatalog.empty()) {
        std::fputs("quivo: --unlock cannot go with --catalog: unlocked, every image would fit every unit\n", stderr);
        return false;
    }
    if (args.bAllowOlder && args.strCatalog.empty()) {
        std::fputs("quivo: --allow-older needs --catalog (only a catalog says which version an image carries)\n",
                   stderr);
        return false;
    }
    return true;
}

// Where a unit was found: its side and its entry there.
struct FOUND_AT {
    size_t nSide = 0;
    size_t nEntry = 0;
};

// Every place the unit at addr was found, in the order of the sides.
std::vector<FOUND_AT> PlacesOf(const std::string& addr, const std::vector<SEGMENT_FINDINGS>& findings)
{
    std::vector<FOUND_AT> places;
    for (size_t s = 0; s < findings.size(); ++s) {
        for (size_t k = 0; k < findings[s].devices.size(); ++k) {
            if (addr == findings[s].devices[k].szAddr)
                places.push_back({s, k});
        }
    }
    return places;
}

// A unit found at its first place. A unit that answers on several adapters is
// the same unit (one MAC) and is written once, from the first; two units with
// one address and different MACs cannot be told apart here, and neither is
// written. False when the address is two units (strDetail says so).
bool TakeFoundUnit(FLEET_UNIT* pUnit, const std::vector<FOUND_AT>& places, const std::vector<LOCAL_SIDE>& sides,
                   const std::vector<SEGMENT_FINDINGS>& findings, const UNIT_ENDPOINTS& endpoints)
{
    const FOUND_AT& first = places.front();
    pUnit->bFound = true;
    pUnit->device = findings[first.nSide].devices[first.nEntry];
    pUnit->strModel = ModelText(pUnit->device);
    pUnit->segment = SEGMENT{sides[first.nSide].strLocal, endpoints, sides[first.nSide].dwMask};
    for (const FOUND_AT& other : places) {
        const DEVICE_INFO& dev = findings[other.nSide].devices[other.nEntry];
        if (std::equal(std::begin(dev.abMac), std::end(dev.abMac), std::begin(pUnit->device.abMac)))
            continue;
        pUnit->eOutcome = FLEET_REFUSED;
        pUnit->strDetail = "two units answer at " + pUnit->strAddr + " (" + MacText(pUnit->device.abMac) + " from " +
                           sides[first.nSide].strLocal + ", " + MacText(dev.abMac) + " from " +
                           sides[other.nSide].strLocal + "); write each from its own adapter with --local";
        return false;
    }
    return true;
}

// Why a unit asked for is not in what the search found.
std::string NotFoundText(const std::string& addr, const std::vector<LOCAL_SIDE>& sides,
                         const std::vector<SEGMENT_FINDINGS>& findings, int nSearchTimeoutS)
{
    for (size_t s = 0; s < sides.size(); ++s) {
        const std::vector<std::string>& cut = findings[s].report.unitsCut;
        if (std::find(cut.begin(), cut.end(), addr) != cut.end())
            return "the unit at " + addr + " answered the search from " + sides[s].strLocal +
                   ", but its command port had not answered when the search stopped at its deadline of " +
                   std::to_string(nSearchTimeoutS) + " s";
    }
    if (sides.size() == 1)
        return "no unit at " + addr + " answered the search from " + sides.front().strLocal;
    return "no unit at " + addr + " answered the search on any adapter";
}

// With a catalog: the unit's image and whether it is written. The outcome stays
// FLEET_WAITING for a unit to write.
void JudgeByCatalog(FLEET_UNIT* pUnit, const CATALOG& catalog, bool bAllowOlder)
{
    const IMAGE_CHOICE choice = ChooseImage(catalog, pUnit->device, bAllowOlder);
    if (choice.pImage != nullptr)
        pUnit->image = FLEET_IMAGE{choice.pImage->strPath, choice.pImage->strFile, choice.pImage->nVersion,
                                   choice.pImage->strSha256};
    switch (choice.eStatus) {
    case IMAGE_UP_TO_DATE:
        pUnit->eOutcome = FLEET_UP_TO_DATE;
        break;
    case IMAGE_NEWER:
        pUnit->eOutcome = FLEET_NEWER;
        break;
    case IMAGE_NONE:
        pUnit->eOutcome = FLEET_NO_IMAGE;
        pUnit->strDetail = choice.strPrefix.empty()
                               ? "the unit's kind is not known, so no image fits it"
                               : "the catalog has no image for this unit (its files begin with " + choice.strPrefix +
                                     ")";
        break;
    case IMAGE_REFUSED:
        pUnit->eOutcome = FLEET_REFUSED;
        pUnit->strDetail = choice.strText;
        break;
    default:
        break;
    }
}

std::string Cell(const FLEET_UNIT& unit, int32_t nVersion)
{
    return unit.bFound && nVersion >= 0 ? VersionText(nVersion) : NO_VALUE;
}

std::string StatusWord(const FLEET_UNIT& unit)
{
    switch (unit.eOutcome) {
    case FLEET_WRITTEN:
    case FLEET_BACK:
        return "ok";
    case FLEET_REFUSED:
        return "refused";
    case FLEET_NOT_BACK:
        return "not-back";
    case FLEET_INTERRUPTED:
        return "interrupted";
    case FLEET_NOT_STARTED:
        return "not-started";
    case FLEET_UP_TO_DATE:
        return "up-to-date";
    case FLEET_NEWER:
        return "newer";
    case FLEET_NO_IMAGE:
        return "no-image";
    case FLEET_PLANNED:
    case FLEET_WAITING:   // in the plan that the question shows
        return "planned";
    case FLEET_WRONG_VERSION:
        return "wrong-version";
    default:
        return "failed";
    }
}

// True when an upload of the unit began.
bool Uploaded(const FLEET_UNIT& unit)
{
    switch (unit.eOutcome) {
    case FLEET_REFUSED:
    case FLEET_WAITING:
    case FLEET_NOT_STARTED:
    case FLEET_UP_TO_DATE:
    case FLEET_NEWER:
    case FLEET_NO_IMAGE:
    case FLEET_PLANNED:
        return false;
    default:
        return true;
    }
}

// What the run shows beside today's columns: the adapter of each unit (every
// adapter searched) and its image (a catalog).
struct SHOWN {
    bool bLocal = false;
    bool bImage = false;
    bool bVerify = false;
    int nVerifyTimeoutMs = 0;
};

// The whole run as one JSON document: the exit status and, per unit in the
// order given, what the search found and what became of it.
void PrintJson(const std::vector<FLEET_UNIT>& units, const SHOWN& shown, int nExitStatus)
{
    using JSON = nlohmann::ordered_json;
    JSON list = JSON::array();
    for (const FLEET_UNIT& unit : units) {
        JSON j = JSON::object();
        j["addr"] = unit.strAddr;
        if (shown.bLocal)
            j["local"] = unit.bFound ? JSON(unit.segment.strLocalAddr) : JSON(nullptr);
        j["mac"] = unit.bFound ? JSON(MacText(unit.device.abMac)) : JSON(nullptr);
        j["model_text"] = unit.bFound ? JSON(unit.strModel) : JSON(nullptr);
        j["old_version"] = unit.bFound ? JSON(VersionText(unit.device.nVersion)) : JSON(nullptr);
        if (shown.bImage) {
            const bool bImage = !unit.image.strFile.empty();
            j["image"] = bImage ? JSON(unit.image.strFile) : JSON(nullptr);
            j["image_version"] = bImage ? JSON(VersionText(unit.image.nVersion)) : JSON(nullptr);
        }
        if (shown.bVerify)
            j["new_version"] = unit.eOutcome == FLEET_BACK || unit.eOutcome == FLEET_WRONG_VERSION
                                   ? JSON(VersionText(unit.nNewVersion))
                                   : JSON(nullptr);
        j["result"] = Uploaded(unit) ? JSON(unit.nResult) : JSON(nullptr);
        j["status"] = StatusWord(unit);
        j["exit_status"] = FleetExitStatus(unit);
        j["detail"] = FleetResultText(unit, shown.nVerifyTimeoutMs);
        j["bytes"] = unit.qwBytesSent;
        j["seconds"] = std::round(unit.dSeconds * 1000.0) / 1000.0;
        list.push_back(std::move(j));
    }
    JSON doc = JSON::object();
    doc["exit_status"] = nExitStatus;
    doc["units"] = std::move(list);
    PrintOut(doc.dump(2, ' ', false, JSON::error_handler_t::replace) + "\n");
}

// One warning for the run, however many records failed: they all go to one file.
void WarnAboutHistory(const std::vector<FLEET_UNIT>& units)
{
    for (const FLEET_UNIT& unit : units) {
        if (unit.recorded.bRecordFailed) {
            std::fprintf(stderr, "quivo: warning: %s\n", HistoryWarningText(unit.recorded).c_str());
            return;
        }
    }
}

// One line per unit, in the order given: unit, (adapter,) model, old version,
// (image,) (new version,) status and result.
void PrintSummary(const std::vector<FLEET_UNIT>& units, const SHOWN& shown)
{
    std::vector<std::vector<std::string>> rows;
    std::vector<std::string> head = {"UNIT"};
    if (shown.bLocal)
        head.push_back("LOCAL");
    head.insert(head.end(), {"MODEL", "OLD"});
    if (shown.bImage)
        head.push_back("IMAGE");
    if (shown.bVerify)
        head.push_back("NEW");
    head.push_back("STATUS");
    head.push_back("RESULT");
    rows.push_back(head);
    for (const FLEET_UNIT& unit : units) {
        std::vector<std::string> row = {unit.strAddr};
        if (shown.bLocal)
            row.push_back(unit.bFound ? unit.segment.strLocalAddr : NO_VALUE);
        row.insert(row.end(), {unit.bFound ? unit.strModel : NO_VALUE, Cell(unit, unit.device.nVersion)});
        if (shown.bImage)
            row.push_back(unit.image.strFile.empty() ? NO_VALUE : EscapeControls(unit.image.strFile));
        if (shown.bVerify)
            row.push_back(unit.eOutcome == FLEET_BACK || unit.eOutcome == FLEET_WRONG_VERSION
                              ? VersionText(unit.nNewVersion)
                              : NO_VALUE);
        row.push_back(StatusWord(unit));
        row.push_back(FleetResultText(unit, shown.nVerifyTimeoutMs));
        rows.push_back(row);
    }
    PrintColumns(rows);
}

// What a write would do, one line per unit: unit, (adapter,) model, the version
// now, the image, the version after, the status, and why a unit is left alone.
std::string PlanText(const std::vector<FLEET_UNIT>& units, const SHOWN& shown)
{
    std::vector<std::vector<std::string>> rows;
    std::vector<std::string> head = {"UNIT"};
    if (shown.bLocal)
        head.push_back("LOCAL");
    head.insert(head.end(), {"MODEL", "NOW", "IMAGE", "AFTER", "STATUS", "DETAIL"});
    rows.push_back(head);
    for (const FLEET_UNIT& unit : units) {
        const bool bToWrite = unit.eOutcome == FLEET_WAITING || unit.eOutcome == FLEET_PLANNED;
        std::vector<std::string> row = {unit.strAddr};
        if (shown.bLocal)
            row.push_back(unit.bFound ? unit.segment.strLocalAddr : NO_VALUE);
        row.push_back(unit.bFound ? unit.strModel : NO_VALUE);
        row.push_back(Cell(unit, unit.device.nVersion));
        row.push_back(unit.image.strFile.empty() ? NO_VALUE : EscapeControls(FileNameOfPath(unit.image.strFile)));
        if (!bToWrite)
            row.push_back(NO_VALUE);
        else if (unit.image.nVersion < 0)
            row.push_back(UNKNOWN_VERSION);
        else
            row.push_back(VersionText(unit.image.nVersion));
        row.push_back(StatusWord(unit));
        row.push_back(bToWrite ? std::string() : FleetResultText(unit, shown.nVerifyTimeoutMs));
        rows.push_back(row);
    }
    CColumns columns;
    for (const auto& row : rows)
        columns.Measure(row);
    std::string text;
    for (const auto& row : rows) {
        // A unit to write has no detail: its line ends at its status.
        std::string line = columns.Line(row);
        line.erase(line.find_last_not_of(" \n") + 1);
        text += line + "\n";
    }
    return text;
}

// What a stop request (Ctrl+C, SIGTERM, SIGHUP) does to a write. Before the
// uploads begin nothing has been sent and nothing is recorded: the program ends
// at once with the request's status. Once they run, they are stopped instead
// (each upload cut off is recorded as interrupted), and the run ends with the
// request's status after telling which units are to be written again.
class CWriteStop {
public:
    // From the stop request's thread.
    void OnRequest(const STOP_EVENT& event)
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        if (m_event.nExitStatus == 0)
            m_event = event;
        if (!m_bUploading) {
            // On a terminal the request's echo (^C) or the open question ends the line first.
            std::fprintf(stderr, "%squivo: stopped (%s) before any upload began; nothing was sent\n",
                         IsTerminalStream(stderr) ? "\n" : "", event.strName.c_str());
            std::_Exit(event.nExitStatus);
        }
        m_fleet.Stop(m_event.nExitStatus);
    }
    // From here on a request stops the uploads instead of the program.
    void BeginUploads()
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_bUploading = true;
    }
    CFleetStop* Fleet() { return &m_fleet; }
    // The first request that came; nExitStatus 0 when none did.
    STOP_EVENT Event() const
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_event;
    }

private:
    mutable std::mutex m_mutex;
    bool m_bUploading = false;
    STOP_EVENT m_event;
    CFleetStop m_fleet;
};

// After a stop: the units that still need the image, so that none is taken for written.
void TellStopped(const std::vector<FLEET_UNIT>& units, const STOP_EVENT& event)
{
    std::string interrupted;
    std::string notStarted;
    for (const FLEET_UNIT& unit : units) {
        if (unit.eOutcome == FLEET_INTERRUPTED)
            interrupted += " " + unit.strAddr;
        else if (unit.eOutcome == FLEET_NOT_STARTED)
            notStarted += " " + unit.strAddr;
    }
    if (interrupted.empty() && notStarted.empty()) {
        std::fprintf(stderr, "quivo: stopped (%s) after every upload had ended\n", event.strName.c_str());
        return;
    }
    std::fprintf(stderr, "quivo: stopped (%s) during the write\n", event.strName.c_str());
    if (!interrupted.empty())
        std::fprintf(stderr, "quivo: interrupted, to be written again:%s\n", interrupted.c_str());
    if (!notStarted.empty())
        std::fprintf(stderr, "quivo: not started, to be written:%s\n", notStarted.c_str());
}

} // namespace

int RunWrite(const WRITE_ARGS& given)
{
    // Made before any thread starts, so that every thread leaves the requests to
    // the watch; declared before the request, so that it outlives the watch.
    CWriteStop stop;
    CStopRequest stopRequest;
    stopRequest.Watch([&stop](const STOP_EVENT& event) { stop.OnRequest(event); });

    const WRITE_ARGS& args = given;
    if (!CheckWriteChoices(args))
        return EXIT_USAGE;
    std::vector<LOCAL_SIDE> sides;
    if (int rc = ChooseLocalSides(args.strLocal, args.strAdapter, args.bAllAdapters, &sides); rc != EXIT_OK)
        return rc;
    for (const LOCAL_SIDE& side : sides) {
        if (!CheckAddressArgs(side.strLocal, args.endpoints))
            return EXIT_USAGE;
    }
    std::vector<std::string> addrs;
    if (!args.bAll && !CollectUnits(args, &addrs))
        return EXIT_USAGE;
    uint16_t wFirstPort = 0;
    if (!ListenPortArg(args, &wFirstPort))
        return EXIT_USAGE;
    // One listener per upload slot: PORT .. PORT+N-1, each opened in the firewall.
    // With --all the units are not known before the search: every slot counts.
    const int nSlots = args.bAll ? args.nParallel : std::min(args.nParallel, static_cast<int>(addrs.size()));
    if (wFirstPort != 0 && static_cast<uint32_t>(wFirstPort) + static_cast<uint32_t>(nSlots) - 1 > PORT_LAST) {
        std::fprintf(stderr,
                     "quivo: --parallel %d needs the listener ports %u to %u, past 65535; give a lower --listen-port\n",
                     nSlots, static_cast<unsigned>(wFirstPort),
                     static_cast<unsigned>(wFirstPort) + static_cast<unsigned>(nSlots) - 1);
        return EXIT_USAGE;
    }
    const bool bCatalog = !args.strCatalog.empty();
    const bool bSingle = !args.bAll && addrs.size() == 1;
    // A site's run (a catalog, every unit, every adapter, a plan) shows its plan
    // and its summary; one unit written with one file keeps the window's answers.
    const bool bSite = bCatalog || args.bAll || args.bAllAdapters || args.bPlan;
    // One unit without verification answers as the window does: the result
    // message last, and a refusal ends the run at once. With --json every run
    // ends in the document.
    const bool bWindowLike = bSingle && !args.bVerify && !args.bJson && !bSite;
    SHOWN shown;
    shown.bLocal = args.bAllAdapters;
    shown.bImage = bCatalog;
    shown.bVerify = args.bVerify && !args.bPlan;
    shown.nVerifyTimeoutMs = args.nVerifyTimeoutS * 1000;

    // The catalog checks out whole, or nothing is searched or sent.
    CATALOG catalog;
    if (bCatalog) {
        std::string error;
        if (ReadCatalog(args.strCatalog, &catalog, &error) != CATALOG_OK) {
            std::fprintf(stderr, "quivo: catalog %s: %s\n", EscapeControls(args.strCatalog).c_str(), error.c_str());
            std::fputs(NOTHING_SENT_TEXT, stderr);
            return EXIT_DATA;
        }
    }

    if (args.bAllAdapters) {
        // Every adapter that can be used; one that cannot is told and left out.
        std::vector<LOCAL_SIDE> usable;
        for (const LOCAL_SIDE& side : sides) {
            if (ProbeLocalAddress(side.strLocal) == 0)
                usable.push_back(side);
        }
        if (usable.empty()) {
            std::fputs("quivo: --all-adapters: no adapter that can face units can be used (see quivo adapters)\n",
                       stderr);
            return EXIT_REFUSED;
        }
        sides = usable;
    } else if (ProbeLocalAddress(sides.front().strLocal) != 0) {
        return EXIT_REFUSED;
    }
    if (int rc = ProbeListeners(sides, wFirstPort, nSlots, args.bVerbose); rc != 0)
        return rc;
    if (!bCatalog && !FileCanBeChosen(args.strFile))
        return EXIT_REFUSED;
    // The update password, read once for every unit of this run and handed to
    // each upload: a setting that changes meanwhile cannot reach a challenge. A
    // plan uploads nothing and needs none.
    std::string password;
    if (std::string error; !args.bPlan && !LoadAuthPassword(&password, &error)) {
        std::fprintf(stderr, "%s\n", error.c_str());
        return EXIT_REFUSED;
    }

    // Each segment is searched once, all of them at once, as in the window, and
    // each unit is taken from what was found.
    std::vector<SEGMENT> segments;
    for (const LOCAL_SIDE& side : sides)
        segments.push_back(SEGMENT{side.strLocal, args.endpoints, side.dwMask});
    SEARCH_OPTIONS search;
    search.nDeadlineMs = args.nSearchTimeoutS * 1000;
    std::vector<SEGMENT_FINDINGS> findings;
    SearchSegments(segments, search, &findings);
    for (size_t s = 0; s < sides.size(); ++s) {
        const std::string warning = SearchDeadlineWarning(findings[s].report, args.nSearchTimeoutS);
        if (warning.empty())
            continue;
        if (sides.size() == 1)
            std::fprintf(stderr, "quivo: warning: %s\n", warning.c_str());
        else
            std::fprintf(stderr, "quivo: warning: %s: %s\n", sides[s].strSelector.c_str(), warning.c_str());
    }

    std::vector<FLEET_UNIT> units;
    if (args.bAll) {
        // Every unit found, in the order of the adapters and then of the search; each address once.
        std::set<std::string> seen;
        for (const SEGMENT_FINDINGS& found : findings) {
            for (const DEVICE_INFO& dev : found.devices) {
                if (seen.insert(dev.szAddr).second) {
                    units.emplace_back();
                    units.back().strAddr = dev.szAddr;
                    units.back().bNamed = false;
                }
            }
        }
        if (units.empty())
            std::fputs(sides.size() == 1 ? "quivo: no unit answered the search; nothing to write\n"
                                         : "quivo: no unit answered the search on any adapter; nothing to write\n",
                       stderr);
    } else {
        units.resize(addrs.size());
        for (size_t i = 0; i < addrs.size(); ++i)
            units[i].strAddr = addrs[i];
    }

    const std::string fileName = bCatalog ? std::string() : FileName(args.strFile);
    // The path as typed may hold any byte; the terminal shows it made visible.
    const std::string confirmText = bCatalog ? std::string() : WriteConfirmText(EscapeControls(args.strFile));
    for (FLEET_UNIT& unit : units) {
        const std::vector<FOUND_AT> places = PlacesOf(unit.strAddr, findings);
        if (places.empty()) {
            unit.eOutcome = FLEET_REFUSED;
            unit.strDetail = NotFoundText(unit.strAddr, sides, findings, args.nSearchTimeoutS);
            std::fprintf(stderr, "quivo: %s\n", unit.strDetail.c_str());
            if (bSingle && !args.bJson && !bSite)
                return EXIT_REFUSED;
            continue;
        }
        if (!TakeFoundUnit(&unit, places, sides, findings, args.endpoints)) {
            std::fprintf(stderr, "quivo: %s\n", unit.strDetail.c_str());
            continue;
        }
        if (bCatalog) {
            JudgeByCatalog(&unit, catalog, args.bAllowOlder);
            continue;
        }
        unit.image = FLEET_IMAGE{args.strFile, fileName, -1, std::string()};

        // The window's checks in one go: the unit's refusals, then the file's name.
        const WRITE_VERDICT verdict = JudgeWrite(unit.device, args.bUnlock, &fileName);
        if (verdict.eCode != VERDICT_ACCEPTED) {
            unit.eOutcome = FLEET_REFUSED;
            unit.strDetail = verdict.strText;
            if (bSingle && !bSite) {
                std::fprintf(stderr, "%s\n", verdict.strText.c_str());
                if (!args.bJson)
                    return EXIT_REFUSED;
                continue;
            }
            if (!bSite)
                std::fprintf(stderr, "%s: %s\n", unit.strAddr.c_str(), OneLine(verdict.strText).c_str());
        }
    }

    std::vector<size_t> toWrite;
    for (size_t i = 0; i < units.size(); ++i) {
        if (units[i].eOutcome == FLEET_WAITING)
            toWrite.push_back(i);
    }
    // The plan: what a write would do, with nothing sent to any update port.
    if (args.bPlan) {
        for (size_t i : toWrite)
            units[i].eOutcome = FLEET_PLANNED;
        std::vector<int> statuses;
        for (const FLEET_UNIT& unit : units)
            statuses.push_back(FleetExitStatus(unit));
        const int nExitStatus = WorstExitStatus(statuses);
        if (args.bJson)
            PrintJson(units, shown, nExitStatus);
        else
            PrintOut(PlanText(units, shown));
        FlushOut();
        return nExitStatus;
    }
    if (!toWrite.empty()) {
        std::string question = confirmText;
        if (bSite) {
            question = PlanText(units, shown) + "Write " + std::to_string(toWrite.size()) + " of " +
                       std::to_string(units.size()) + (units.size() == 1 ? " unit" : " units") + " as planned?";
        } else if (!bSingle) {
            question = std::string(CONFIRM_HEAD) + " (" + std::to_string(toWrite.size()) + " of " +
                       std::to_string(units.size()) + "):\n";
            for (size_t i : toWrite) {
                question += "  " + PadRight(units[i].strAddr, 16) + PadRight(units[i].strModel, 12) + "ver. " +
                            VersionText(units[i].device.nVersion) + "\n";
            }
            question += confirmText;
        }
        if (args.bYes) {
            std::fprintf(stderr, "%s\n", question.c_str());
        } else if (!AskYes(question)) {
            if (args.bJson) {
                for (size_t i : toWrite) {
                    units[i].eOutcome = FLEET_REFUSED;
                    units[i].strDetail = NOT_CONFIRMED_TEXT;
                }
                PrintJson(units, shown, EXIT_REFUSED);
                FlushOut();
            }
            return EXIT_REFUSED;
        }
    }

    FLEET_OPTIONS options;
    options.nParallel = args.nParallel;
    options.wFirstListenPort = wFirstPort;
    options.upload.nConnectionReadTimeoutMs = args.nReadTimeoutS * 1000;
    options.strPassword = password;
    options.bVerify = args.bVerify;
    options.nVerifyTimeoutMs = args.nVerifyTimeoutS * 1000;
    options.nSearchDeadlineMs = search.nDeadlineMs;
    options.record.strProgram = HISTORY_PROGRAM_CLI;
    options.record.strHistoryPath = HistoryFilePath();
    options.pStop = stop.Fleet();
    stop.BeginUploads();
    {
        std::vector<std::string> labels;
        for (const FLEET_UNIT& unit : units)
            labels.push_back(unit.strAddr);
        CProgressBoard board(stderr, labels);
        for (size_t i = 0; i < units.size(); ++i) {
            if (units[i].eOutcome != FLEET_WAITING)
                board.Status(i, FleetResultText(units[i], options.nVerifyTimeoutMs), false);
        }
        RunFleet(&units, options, &board);
        board.Finish();
    }
    // A stop overrides every unit's own status: the run did not end as asked.
    const STOP_EVENT stopped = stop.Event();

    // Standard output holds nothing but the document with --json.
    if (args.bVerbose) {
        for (const FLEET_UNIT& unit : units) {
            if (unit.log.empty())
                continue;
            const std::string head = bSingle ? std::string() : "== " + unit.strAddr + " ==\n";
            if (args.bJson)
                std::fprintf(stderr, "%s%s", head.c_str(), TerminalText(unit.log).c_str());
            else
                PrintOut(head + TerminalText(unit.log));
        }
    }
    WarnAboutHistory(units);
    if (stopped.nExitStatus != 0)
        TellStopped(units, stopped);
    if (bWindowLike) {
        // An upload cut off has no result of its own to show: the stop's notice says it all.
        const FLEET_UNIT& unit = units.front();
        if (unit.eOutcome != FLEET_INTERRUPTED && unit.eOutcome != FLEET_NOT_STARTED) {
            PrintOut(TerminalText(ResultMessage(unit.nResult)) + "\n");
            const std::string note = ListenPortNote(unit.wListenPort, unit.nResult);
            if (!note.empty())
                PrintOut(note + "\n");
        }
        FlushOut();
        return stopped.nExitStatus != 0 ? stopped.nExitStatus : FleetExitStatus(unit);
    }
    std::vector<int> statuses;
    for (const FLEET_UNIT& unit : units)
        statuses.push_back(FleetExitStatus(unit));
    const int nExitStatus = stopped.nExitStatus != 0 ? stopped.nExitStatus : WorstExitStatus(statuses);
    if (args.bJson)
        PrintJson(units, shown, nExitStatus);
    else
        PrintSummary(units, shown);
    FlushOut();
    return nExitStatus;
}
