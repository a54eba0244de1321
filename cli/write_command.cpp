// quivo write: the window's write command from a terminal, for one unit or a
// whole site. The same search, the same refusals and file-name check, the same
// upload; the terminal asks instead of message boxes.
#include <nlohmann/json.hpp>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "cli/commands.h"
#include "cli/progress_board.h"
#include "discovery/device_lines.h"
#include "discovery/device_table.h"
#include "discovery/search_job.h"
#include "net/adapters.h"
#include "net/text.h"
#include "platform/file_io.h"
#include "platform/stop_request.h"
#include "platform/terminal.h"
#include "platform/text_file.h"
#include "update/auth.h"
#include "update/firewall.h"
#include "update/history.h"
#include "update/result_codes.h"
#include "update/write_rules.h"

namespace {

constexpr uint32_t PORT_LAST = 65535;
constexpr const char* CONFIRM_HEAD = "Units to write";
constexpr const char* NO_VALUE = "-";
constexpr const char* NOT_CONFIRMED_TEXT = "the write was not confirmed";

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
        std::fputs("quivo: write needs a unit: --unit ADDR (repeatable) or --units FILE\n", stderr);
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
// when the system chooses). 0, or the status to end with.
int ProbeListeners(const std::string& local, uint16_t wFirstPort, int nSlots, bool bVerbose)
{
    const int nProbes = wFirstPort == 0 ? 1 : nSlots;
    for (int k = 0; k < nProbes; ++k) {
        const auto wPort = static_cast<uint16_t>(wFirstPort == 0 ? 0 : wFirstPort + k);
        std::string log;
        int nError = 0;
        if (CheckFirewall(local.c_str(), [&log](const std::string& text) { log += text; }, &nError, wPort) < 0) {
            std::fprintf(stderr, "%s\n", ProbeFailureMessage(wPort, nError).c_str());
            if (bVerbose)
                std::fprintf(stderr, "%s\n", TerminalText(log).c_str());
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
    default:
        return "failed";
    }
}

// The whole run as one JSON document: the exit status and, per unit in the
// order given, what the search found and what became of it.
void PrintJson(const std::vector<FLEET_UNIT>& units, bool bVerify, int nVerifyTimeoutMs, int nExitStatus)
{
    using JSON = nlohmann::ordered_json;
    JSON list = JSON::array();
    for (const FLEET_UNIT& unit : units) {
        const bool bUploaded = unit.eOutcome != FLEET_REFUSED && unit.eOutcome != FLEET_WAITING &&
                               unit.eOutcome != FLEET_NOT_STARTED;
        JSON j = JSON::object();
        j["addr"] = unit.strAddr;
        j["mac"] = unit.bFound ? JSON(MacText(unit.device.abMac)) : JSON(nullptr);
        j["model_text"] = unit.bFound ? JSON(unit.strModel) : JSON(nullptr);
        j["old_version"] = unit.bFound ? JSON(VersionText(unit.device.nVersion)) : JSON(nullptr);
        if (bVerify)
            j["new_version"] = unit.eOutcome == FLEET_BACK ? JSON(VersionText(unit.nNewVersion)) : JSON(nullptr);
        j["result"] = bUploaded ? JSON(unit.nResult) : JSON(nullptr);
        j["status"] = StatusWord(unit);
        j["exit_status"] = FleetExitStatus(unit);
        j["detail"] = FleetResultText(unit, nVerifyTimeoutMs);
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

// One line per unit, in the order given: unit, model, old version, (new version,)
// status and result.
void PrintSummary(const std::vector<FLEET_UNIT>& units, bool bVerify, int nVerifyTimeoutMs)
{
    std::vector<std::vector<std::string>> rows;
    std::vector<std::string> head = {"UNIT", "MODEL", "OLD"};
    if (bVerify)
        head.push_back("NEW");
    head.push_back("STATUS");
    head.push_back("RESULT");
    rows.push_back(head);
    for (const FLEET_UNIT& unit : units) {
        std::vector<std::string> row = {unit.strAddr, unit.bFound ? unit.strModel : NO_VALUE,
                                        Cell(unit, unit.device.nVersion)};
        if (bVerify)
            row.push_back(unit.eOutcome == FLEET_BACK ? VersionText(unit.nNewVersion) : NO_VALUE);
        row.push_back(StatusWord(unit));
        row.push_back(FleetResultText(unit, nVerifyTimeoutMs));
        rows.push_back(row);
    }
    PrintColumns(rows);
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

    WRITE_ARGS args = given;
    uint32_t dwMask = 0;
    if (int rc = ChooseLocalAddress(given.strLocal, given.strAdapter, &args.strLocal, &dwMask); rc != EXIT_OK)
        return rc;
    if (!CheckAddressArgs(args.strLocal, args.endpoints))
        return EXIT_USAGE;
    std::vector<std::string> addrs;
    if (!CollectUnits(args, &addrs))
        return EXIT_USAGE;
    uint16_t wFirstPort = 0;
    if (!ListenPortArg(args, &wFirstPort))
        return EXIT_USAGE;
    // One listener per upload slot: PORT .. PORT+N-1, each opened in the firewall.
    const int nSlots = std::min(args.nParallel, static_cast<int>(addrs.size()));
    if (wFirstPort != 0 && static_cast<uint32_t>(wFirstPort) + static_cast<uint32_t>(nSlots) - 1 > PORT_LAST) {
        std::fprintf(stderr,
                     "quivo: --parallel %d needs the listener ports %u to %u, past 65535; give a lower --listen-port\n",
                     nSlots, static_cast<unsigned>(wFirstPort),
                     static_cast<unsigned>(wFirstPort) + static_cast<unsigned>(nSlots) - 1);
        return EXIT_USAGE;
    }
    const bool bSingle = addrs.size() == 1;
    // One unit without verification answers as the window does: the result
    // message last, and a refusal ends the run at once. With --json every run
    // ends in the document.
    const bool bWindowLike = bSingle && !args.bVerify && !args.bJson;

    if (ProbeLocalAddress(args.strLocal) != 0)
        return EXIT_REFUSED;
    if (int rc = ProbeListeners(args.strLocal, wFirstPort, nSlots, args.bVerbose); rc != 0)
        return rc;
    if (!FileCanBeChosen(args.strFile))
        return EXIT_REFUSED;
    // The update password, read once for every unit of this run and handed to
    // each upload: a setting that changes meanwhile cannot reach a challenge.
    std::string password;
    if (std::string error; !LoadAuthPassword(&password, &error)) {
        std::fprintf(stderr, "%s\n", error.c_str());
        return EXIT_REFUSED;
    }

    // The segment is searched once, as in the window, and each unit is taken from the table.
    const SEGMENT segment{args.strLocal, args.endpoints, dwMask};
    auto pTable = std::make_unique<DEVICE_INFO[]>(MAX_DEVICES);
    SEARCH_OPTIONS search;
    search.nDeadlineMs = args.nSearchTimeoutS * 1000;
    SEARCH_REPORT report;
    const int nCount = RunSearchJob(segment, pTable.get(), SEARCH_SINK{}, search, &report);
    if (const std::string warning = SearchDeadlineWarning(report, args.nSearchTimeoutS); !warning.empty())
        std::fprintf(stderr, "quivo: warning: %s\n", warning.c_str());

    std::vector<FLEET_UNIT> units(addrs.size());
    const std::string fileName = FileName(args.strFile);
    // The path as typed may hold any byte; the terminal shows it made visible.
    const std::string confirmText = WriteConfirmText(EscapeControls(args.strFile));
    for (size_t i = 0; i < addrs.size(); ++i) {
        FLEET_UNIT& unit = units[i];
        unit.strAddr = addrs[i];
        for (int k = 0; k < nCount && k < MAX_DEVICES; ++k) {
            if (unit.strAddr == pTable[static_cast<size_t>(k)].szAddr) {
                unit.bFound = true;
                unit.device = pTable[static_cast<size_t>(k)];
                break;
            }
        }
        if (!unit.bFound) {
            unit.eOutcome = FLEET_REFUSED;
            if (std::find(report.unitsCut.begin(), report.unitsCut.end(), unit.strAddr) != report.unitsCut.end())
                unit.strDetail = "the unit at " + unit.strAddr + " answered the search from " + args.strLocal +
                                 ", but its command port had not answered when the search stopped at its deadline of " +
                                 std::to_string(args.nSearchTimeoutS) + " s";
            else
                unit.strDetail = "no unit at " + unit.strAddr + " answered the search from " + args.strLocal;
            std::fprintf(stderr, "quivo: %s\n", unit.strDetail.c_str());
            if (bSingle && !args.bJson)
                return EXIT_REFUSED;
            continue;
        }
        unit.strModel = ModelText(unit.device);

        // The window's checks in one go: the unit's refusals, then the file's name.
        const WRITE_VERDICT verdict = JudgeWrite(unit.device, args.bUnlock, &fileName);
        if (verdict.eCode != VERDICT_ACCEPTED) {
            unit.eOutcome = FLEET_REFUSED;
            unit.strDetail = verdict.strText;
            if (bSingle) {
                std::fprintf(stderr, "%s\n", verdict.strText.c_str());
                if (!args.bJson)
                    return EXIT_REFUSED;
                continue;
            }
            std::fprintf(stderr, "%s: %s\n", unit.strAddr.c_str(), OneLine(verdict.strText).c_str());
        }
    }

    std::vector<size_t> toWrite;
    for (size_t i = 0; i < units.size(); ++i) {
        if (units[i].eOutcome == FLEET_WAITING)
            toWrite.push_back(i);
    }
    if (!toWrite.empty()) {
        std::string question = confirmText;
        if (!bSingle) {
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
                PrintJson(units, args.bVerify, args.nVerifyTimeoutS * 1000, EXIT_REFUSED);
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
    options.segment = segment;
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
            if (units[i].eOutcome == FLEET_REFUSED)
                board.Status(i, FleetResultText(units[i], options.nVerifyTimeoutMs), false);
        }
        RunFleet(&units, args.strFile, options, &board);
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
        PrintJson(units, args.bVerify, options.nVerifyTimeoutMs, nExitStatus);
    else
        PrintSummary(units, args.bVerify, options.nVerifyTimeoutMs);
    FlushOut();
    return nExitStatus;
}
