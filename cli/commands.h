#pragma once
// The subcommands of quivo. Each returns the process's exit status.
#include <string>
#include <vector>

constexpr int EXIT_OK = 0;
constexpr int EXIT_NETWORK_ERROR = 5;
constexpr int EXIT_REFUSED = 6;
constexpr int EXIT_USAGE = 64;

struct SEARCH_ARGS {
    std::string strLocal;
    bool bJson = false;
};

struct WRITE_ARGS {
    std::string strLocal;
    std::vector<std::string> units;
    std::string strFile;
    bool bYes = false;
    bool bUnlock = false;
    bool bVerbose = false;
};

int RunSearch(const SEARCH_ARGS& args);
int RunWrite(const WRITE_ARGS& args);
