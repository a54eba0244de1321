#pragma once
// The subcommands of quivo. Each returns the process's exit status.
#include <string>
#include <vector>

#include "cli/cli_support.h"
#include "cli/write_fleet.h"
#include "discovery/unit_endpoints.h"

struct SEARCH_ARGS {
    std::string strLocal;
    std::string strAdapter;             // --adapter NAME instead of --local
    bool bAllAdapters = false;          // every adapter of the table at once, instead of --local
    bool bJson = false;
    int nSearchTimeoutS = SEARCH_TIMEOUT_DEFAULT_S;
    UNIT_ENDPOINTS endpoints;   // the units' ports unless a simulator elsewhere is searched
};

struct WRITE_ARGS {
    std::string strLocal;
    std::string strAdapter;             // --adapter NAME instead of --local
    bool bAllAdapters = false;          // every adapter of the table at once, instead of --local
    std::vector<std::string> units;     // --unit, in order
    std::string strUnitsFile;           // --units: one address per line
    bool bAll = false;                  // every unit found, instead of --unit and --units
    std::string strFile;                // one image for every unit
    std::string strCatalog;             // instead of --file: each unit's image from a catalog
    bool bPlan = false;                 // show what a write would do, send nothing to an update port
    bool bAllowOlder = false;           // with a catalog: write units that run a newer version too
    bool bYes = false;
    bool bUnlock = false;
    bool bVerbose = false;
    int nParallel = 1;
    std::string strListenPort;          // --listen-port as typed; empty: QUIVO_LISTEN_PORT, else the system's choice
    bool bVerify = false;
    bool bJson = false;                 // one JSON document on standard output instead of the summary
    int nVerifyTimeoutS = VERIFY_TIMEOUT_DEFAULT_S;
    int nReadTimeoutS = UPLOAD_CONNECTION_READ_TIMEOUT_MS / 1000;   // the upload connection's read time-out
    int nSearchTimeoutS = SEARCH_TIMEOUT_DEFAULT_S;                  // each search, --verify's included
    UNIT_ENDPOINTS endpoints;           // the units' ports unless a simulator elsewhere is written to
};

struct HISTORY_ARGS {
    bool bJson = false;
    bool bUnit = false;                 // --unit given (even as an empty text)
    std::string strUnit;                // --unit: only this unit's records
    bool bSince = false;
    std::string strSince;               // --since as typed: only records from then on (UTC)
};

// quivo history: a history file that exists but cannot be read.
constexpr int EXIT_HISTORY_UNREADABLE = 1;

int RunSearch(const SEARCH_ARGS& args);
int RunHistory(const HISTORY_ARGS& args);
int RunWrite(const WRITE_ARGS& args);
// quivo catalog DIR: a catalog of the folder's images on standard output.
int RunCatalog(const std::string& folder);
// quivo demo: simulated units on loopback, a search and one write.
int RunDemo();
