// quivo-unit-sim: simulated units on loopback (or in a network namespace) for
// trying the updater without hardware.
#include <CLI/CLI.hpp>

#include <cstdio>
#include <mutex>
#include <string>
#include <vector>

#include "net/socket.h"
#include "net/text.h"
#include "platform/program_entry.h"
#include "platform/stop_request.h"
#include "platform/text_file.h"
#include "quivo_version.h"
#include "sim/simulator.h"
#include "sim/unit_line.h"

namespace {

// Start errors come from the sockets and get their own code; a bad option, segment, unit file or
// unit line ends with EXIT_BAD_USAGE instead.
constexpr int EXIT_START_FAILED = 1;
constexpr int EXIT_BAD_USAGE = 64;
constexpr int FIRST_HOST = 11;   // units at 127.0.0.11, 127.0.0.12, ...

// One unit of each kind, for a first look.
const char* const DEFAULT_UNITS[] = {
    "type=L ver=130 rssi=-55",                      // Wi-Fi, asked for its signal
    "type=W ver=104 model=24",                      // N with its model in the reply
    "type=T ver=110",                               // JX
    "type=S ver=210 model=1 mode=1",                // QZ in update mode
    "type=S ver=210 model=2 mode=0",                // QZ in normal operation
    "type=S ver=210 model=1 mode=1 pw=1",           // QZ with a settings password
    "type=D ver=105 model=34 mode=3 rssi=-61",      // D
    "type=D ver=105 model=35 mode=15",              // D with the switch at F
};

const char* const FILE_HELP =
    "\nUnits come from --unit (repeatable) and --file PATH, a text file with one unit per line\n"
    "(blank lines and lines starting with # are skipped). Without either, one unit of each kind runs.\n"
    "Units without addr= get 127.0.0.11, 127.0.0.12, ... in order, and a MAC of their own.\n\n";

// Takes ADDR/BITS, or a bare address, which counts as a segment of 32 bits, that is, one host. The
// config is written only after both parts have passed, so a refused text leaves it as it was.
bool ParseSegment(const std::string& text, SIM_CONFIG* pConfig)
{
    const size_t nSlash = text.find('/');
    // Without a slash nSlash is npos, and substr then takes the whole text as the address.
    const std::string addr = text.substr(0, nSlash);
    sockaddr_in a{};
    if (!MakeSockAddr(addr.c_str(), 0, &a))
        return false;
    int nBits = 32;
    if (nSlash != std::string::npos) {
        try {
            size_t nUsed = 0;
            nBits = std::stoi(text.substr(nSlash + 1), &nUsed);
            if (nUsed != text.size() - nSlash - 1 || nBits < 0 || nBits > 32)
                return false;
        } catch (const std::exception&) {
            return false;
        }
    }
    pConfig->strSegmentAddr = addr;
    pConfig->nSegmentBits = nBits;
    return true;
}

} // namespace

int main(int argc, char** argv)
{
    CProgramEntry entry(argc, argv);   // UTF-8 arguments and console on every platform
    CLI::App app{"quivo-unit-sim: simulated QUIVO, QZ and JX units that answer the discovery, the command port "
                 "and the update exchange"};
    app.set_version_flag("--version", std::string("quivo-unit-sim ") + QUIVO_VERSION_STRING);
    app.footer(std::string(FILE_HELP) + UnitLineHelp()
               + "\nExample:\n  quivo-unit-sim --unit \"type=D ver=105 model=34 mode=3\" --unit \"type=S model=1 mode=1\"\n"
                 "  quivo search --local 127.0.0.2\n");

    std::vector<std::string> unitLines;
    std::string strFile;
    SIM_CONFIG config;
    // The defaults must be in place before the options are added, because capture_default_str()
    // copies the variable's value into the help text at that moment.
    config.wDiscoveryPort = DISCOVERY_PORT;
    std::string strSegment = "127.0.0.0/8";
    app.add_option("--unit", unitLines, "A unit as key=value words (see below)")->type_name("LINE");
    app.add_option("--file", strFile, "A file with one unit per line");
    app.add_option("--listen", config.strListenAddr, "Address that receives the discovery requests")
        ->capture_default_str();
    app.add_option("--discovery-port", config.wDiscoveryPort, "UDP port of the discovery (0: any free port)")
        ->capture_default_str();
    app.add_option("--command-port", config.wCommandPort, "TCP port of each unit's command port")
        ->capture_default_str();
    app.add_option("--update-port", config.wUpdatePort, "UDP port of each unit's update service")
        ->capture_default_str();
    app.add_option("--segment", strSegment, "Only requests from this segment are answered (ADDR/BITS)")
        ->capture_default_str();

    try {
        app.parse(entry.Argc(), entry.Argv());
    } catch (const CLI::ParseError& e) {
        // --help and --version also arrive here as exceptions; exit() prints their text and
        // returns 0, which is passed on as success.
        int rc = app.exit(e);
        return rc == 0 ? 0 : EXIT_BAD_USAGE;
    }
    if (!ParseSegment(strSegment, &config)) {
        std::fprintf(stderr, "quivo-unit-sim: not a segment: %s\n", strSegment.c_str());
        return EXIT_BAD_USAGE;
    }

    // The two vectors grow in step: origins[k] names the source of lines[k].
    std::vector<std::string> lines;
    std::vector<std::string> origins;   // where each line came from, for its error
    if (!strFile.empty()) {
        std::vector<std::string> fileLines;
        TEXT_FILE_ERROR error;
        if (ReadTextFileLines(strFile, &fileLines, &error) != TEXT_FILE_OK) {
            std::fprintf(stderr, "quivo-unit-sim: --file %s\n", TextFileErrorText(strFile, error).c_str());
            return EXIT_BAD_USAGE;
        }
        for (size_t k = 0; k < fileLines.size(); ++k) {
            const std::string& line = fileLines[k];
            const size_t nStart = line.find_first_not_of(" \t");
            if (nStart == std::string::npos || line[nStart] == '#')
                continue;
            lines.push_back(line);
            // The number counts the skipped blank and comment lines too, so it matches the line in
            // the file.
            origins.push_back(strFile + ":" + std::to_string(k + 1));
        }
        // A file that was meant to hold the units must not start the default ones instead.
        if (lines.empty()) {
            std::fprintf(stderr, "quivo-unit-sim: --file %s: no unit in it\n", strFile.c_str());
            return EXIT_BAD_USAGE;
        }
    }
    // These follow the file's units, so their default addresses go on from there: after three
    // units in the file, the first --unit gets 127.0.0.14.
    for (size_t k = 0; k < unitLines.size(); ++k) {
        lines.push_back(unitLines[k]);
        origins.push_back("--unit " + std::to_string(k + 1));
    }
    if (lines.empty()) {
        lines.assign(std::begin(DEFAULT_UNITS), std::end(DEFAULT_UNITS));
        origins.assign(lines.size(), "default unit");
    }
    // Hosts 11 to 254 make 244 default addresses; a 245th unit would get 127.0.0.255. This only
    // warns, since a line with its own addr= does not need the default.
    if (lines.size() > 254 - FIRST_HOST + 1)
        std::fprintf(stderr, "quivo-unit-sim: more units than default addresses; give them addr=\n");

    CSimulator sim;
    for (size_t k = 0; k < lines.size(); ++k) {
        SIM_UNIT unit;
        // Set before the line is parsed, so that an addr= in it replaces the default. The host
        // follows the position among all lines: the third unit gets .13 even when the first two
        // name their own address.
        unit.strAddr = "127.0.0." + std::to_string(FIRST_HOST + static_cast<int>(k));
        // A first byte of 0x02 marks the MAC as locally administered, so it is outside the
        // manufacturers' ranges. The last two bytes hold the position: unit 300 ends in 01 2C.
        const uint8_t abMac[6] = {0x02, 0x00, 0x00, 0x00, static_cast<uint8_t>(k >> 8), static_cast<uint8_t>(k)};
        std::copy(std::begin(abMac), std::end(abMac), unit.abMac);
        std::string strError;
        if (!ParseUnitLine(lines[k], &unit, &strError)) {
            std::fprintf(stderr, "quivo-unit-sim: %s: %s\n", origins[k].c_str(), EscapeControls(strError).c_str());
            return EXIT_BAD_USAGE;
        }
        // The simulator is not running yet, so this only stores the unit; trouble with its address
        // or ports shows up in Start().
        sim.AddUnit(unit);
    }

    std::mutex printMutex;
    // Events come from the poll thread and from the update services' threads, so the lock keeps
    // each line whole. The flush lets a reader at the other end of a pipe see the line at once.
    config.onEvent = [&printMutex](const std::string& text) {
        std::lock_guard<std::mutex> lock(printMutex);
        std::printf("%s\n", text.c_str());
        std::fflush(stdout);
    };

    // Taken before any thread starts, so that only the wait below sees the request.
    CStopRequest stopRequest;

    int rc = sim.Start(config);
    if (rc != 0) {
        std::fprintf(stderr, "quivo-unit-sim: cannot start: network error %d\n", rc);
        return EXIT_START_FAILED;
    }
    {
        // The units may already be receiving; holding the lock keeps their events out of the
        // middle of this list.
        std::lock_guard<std::mutex> lock(printMutex);
        // The port is asked of the simulator and not taken from the config, where 0 stands for any
        // free port.
        std::printf("quivo-unit-sim %s: discovery on %s:%u, %d units\n", QUIVO_VERSION_STRING,
                    config.strListenAddr.c_str(), sim.DiscoveryPort(), sim.UnitCount());
        for (int i = 0; i < sim.UnitCount(); ++i) {
            const SIM_UNIT u = sim.Unit(i);
            std::printf("  %s type %c ver %u model %u mode %u\n", u.strAddr.c_str(), u.chType, u.byVersion, u.byModel,
                        u.byMode);
        }
        std::fflush(stdout);
    }

    const std::string how = stopRequest.Wait();
    // Needed before main returns: sim was declared before printMutex and so is destroyed after it,
    // while the event callback still refers to that mutex.
    sim.Stop();
    std::printf("quivo-unit-sim: stopped (%s)\n", how.c_str());
    std::fflush(stdout);
    stopRequest.Done();
    return 0;
}
