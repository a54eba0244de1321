#pragma once
// The program's arguments as UTF-8 and a console that shows UTF-8 output. On
// Windows the narrow arguments of main are in the ANSI code page and lose what
// it cannot hold, so they are taken again from the wide command line. Construct
// one at the top of main and hand Argc()/Argv() to the argument parser.
//
// On POSIX a standard descriptor (0, 1, 2) that was closed when the program
// started is opened again on /dev/null first: otherwise the next file or socket
// the program opens would take its number and receive what is printed, or be
// read as input. (Windows hands out handles, never these numbers.)
#include <string>
#include <vector>

class CProgramEntry {
public:
    CProgramEntry(int argc, char** argv);
    ~CProgramEntry();
    CProgramEntry(const CProgramEntry&) = delete;
    CProgramEntry& operator=(const CProgramEntry&) = delete;

    int Argc() const { return static_cast<int>(m_args.size()); }
    char** Argv() { return m_argv.data(); }
    // The standard descriptor nFd (0, 1 or 2) was closed when the program started.
    bool ClosedAtStart(int nFd) const { return nFd >= 0 && nFd < STANDARD_STREAMS && m_abClosed[nFd]; }

private:
    // Keeps the arguments found in m_args, or argv's when none were, and points
    // m_argv at them.
    void KeepArguments(int argc, char** argv);

    static constexpr int STANDARD_STREAMS = 3;
    bool m_abClosed[STANDARD_STREAMS] = {};
    std::vector<std::string> m_args;
    std::vector<char*> m_argv;       // m_args' texts and a closing null pointer
    unsigned m_nPreviousOutputCp = 0;   // Windows: the console's output code page before
};

// A peer that has gone away ends a write with an error (EPIPE) instead of
// killing the program, so that it can finish its work and report the failed
// output (POSIX; Windows has no such signal).
void IgnoreBrokenPipe();
