#pragma once
// The subcommands of quivo. Each returns the process's exit status.
#include <string>
#include <vector>

#include "discovery/unit_endpoints.h"

constexpr int EXIT_OK = 0;
constexpr int EXIT_NETWORK_ERROR = 5;
constexpr int EXIT_REFUSED = 6;
constexpr int EXIT_USAGE = 64;

struct SEARCH_ARGS {
    std::string strLocal;
    bool bJson = false;
    UNIT_ENDPOINTS endpoints;   // the units' ports unless a simulator elsewhere is searched
};

struct WRITE_ARGS {
    std::string strLocal;
    std::vector<std::string> units;
    std::string strFile;
    bool bYes = false;
    bool bUnlock = false;
    bool bVerbose = false;
    UNIT_ENDPOINTS endpoints;   // the units' ports unless a simulator elsewhere is written to
};

int RunSearch(const SEARCH_ARGS& args);
int RunWrite(const WRITE_ARGS& args);
// quivo demo: simulated units on loopback, a search and one write.
int RunDemo();
