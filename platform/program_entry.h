#pragma once
// The program's arguments as UTF-8 and a console that shows UTF-8 output. On
// Windows the narrow arguments of main are in the ANSI code page and lose what
// it cannot hold, so they are taken again from the wide command line. Construct
// one at the top of main and hand Argc()/Argv() to the argument parser.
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

private:
    std::vector<std::string> m_args;
    std::vector<char*> m_argv;       // m_args' texts and a closing null pointer
    unsigned m_nPreviousOutputCp = 0;
};

#ifdef _WIN32
// A command line split as Windows splits a program's own (CommandLineToArgvW),
// each argument in UTF-8.
std::vector<std::string> SplitCommandLineUtf16(const std::u16string& commandLine);
#endif
