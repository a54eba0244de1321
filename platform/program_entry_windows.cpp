// The program entry on Windows: the arguments taken again from the wide command
// line, and a console that shows UTF-8.
#include <windows.h>
#include <shellapi.h>

#include "platform/program_entry.h"
#include "platform/program_entry_windows.h"
#include "platform/utf16_windows.h"

std::vector<std::string> SplitCommandLineUtf16(const std::u16string& commandLine)
{
    std::vector<std::string> args;
    int n = 0;
    LPWSTR* pArgs = CommandLineToArgvW(reinterpret_cast<LPCWSTR>(commandLine.c_str()), &n);
    if (pArgs == nullptr)
        return args;
    for (int i = 0; i < n; ++i)
        args.push_back(WideToUtf8(pArgs[i]));
    LocalFree(pArgs);
    return args;
}

CProgramEntry::CProgramEntry(int argc, char** argv)
{
    const wchar_t* pszLine = GetCommandLineW();
    m_args = SplitCommandLineUtf16(reinterpret_cast<const char16_t*>(pszLine));
    KeepArguments(argc, argv);
    // Output goes out as UTF-8; the console's code page is given back at the end.
    m_nPreviousOutputCp = GetConsoleOutputCP();
    if (m_nPreviousOutputCp != 0)
        SetConsoleOutputCP(CP_UTF8);
}

CProgramEntry::~CProgramEntry()
{
    if (m_nPreviousOutputCp != 0)
        SetConsoleOutputCP(m_nPreviousOutputCp);
}

void IgnoreBrokenPipe()
{
    // Windows has no such signal: a write to a closed pipe fails on its own.
}
