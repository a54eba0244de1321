#pragma once
// Shared pieces of the end-to-end tests: descriptor counts, images in a
// temporary folder, digests computed independently of the updater's code,
// and a clock.
#include <openssl/evp.h>
#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "support/test_files.h"

namespace e2e {

using ::CountOpenFds;
using ::CTempDir;
using ::ImageBytes;
using ::Md5Hex;

using Clock = std::chrono::steady_clock;

inline double SecondsSince(Clock::time_point t0)
{
    return std::chrono::duration<double>(Clock::now() - t0).count();
}

// Threads of other components may still be closing their last descriptors when
// an operation returns: wait (bounded) until the count is back at nBaseline.
inline int SettledFdCount(int nBaseline, int nTimeoutMs = 3000)
{
    const auto tEnd = Clock::now() + std::chrono::milliseconds(nTimeoutMs);
    int n = CountOpenFds();
    while (n > nBaseline && Clock::now() < tEnd) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        n = CountOpenFds();
    }
    return n;
}

// The log texts of a run as one text with line feeds, for failure messages.
inline std::string Joined(const std::vector<std::string>& texts)
{
    std::string s;
    for (const std::string& t : texts)
        s += t;
    return s;
}

// A log text without its line end, for the printed table.
inline std::string Bare(std::string text)
{
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r'))
        text.pop_back();
    return text;
}

} // namespace e2e
