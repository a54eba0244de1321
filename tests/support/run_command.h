#pragma once
// Runs a shell command for a test and returns what it printed on standard output.
#include <sys/wait.h>

#include <array>
#include <cstdio>
#include <string>

inline std::string RunCommand(const std::string& cmd, int* pnStatus = nullptr)
{
    std::string out;
    FILE* p = popen(cmd.c_str(), "r");
    if (p == nullptr)
        return out;
    std::array<char, 4096> buf{};
    size_t n;
    while ((n = fread(buf.data(), 1, buf.size(), p)) > 0)
        out.append(buf.data(), n);
    int st = pclose(p);
    if (pnStatus != nullptr)
        *pnStatus = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
    return out;
}
