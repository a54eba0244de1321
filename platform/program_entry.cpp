#include "platform/program_entry.h"

#ifdef _WIN32
#include <windows.h>
#include <shellapi.h>

#include "platform/utf16.h"
#else
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#endif

#ifdef _WIN32
std::vector<std::string> SplitCommandLineUtf16(const std::u16string& commandLine)
{
    std::vector<std::string> args;
    int n = 0;
    LPWSTR* pArgs = CommandLineToArgvW(reinterpret_cast<LPCWSTR>(commandLine.c_str()), &n);
    if (pArgs == nullptr)
        return args;
    for (int i = 0; i < n; ++i)
        args.push_back(Utf16ToUtf8(reinterpret_cast<const char16_t*>(pArgs[i])));
    LocalFree(pArgs);
    return args;
}

CProgramEntry::CProgramEntry(int argc, char** argv)
{
    const wchar_t* pszLine = GetCommandLineW();
    m_args = SplitCommandLineUtf16(reinterpret_cast<const char16_t*>(pszLine));
    if (m_args.empty()) {
        for (int i = 0; i < argc; ++i)
            m_args.emplace_back(argv[i]);
    }
    // Output goes out as UTF-8; the console's code page is given back at the end.
    m_nPreviousOutputCp = GetConsoleOutputCP();
    if (m_nPreviousOutputCp != 0)
        SetConsoleOutputCP(CP_UTF8);
    for (std::string& s : m_args)
        m_argv.push_back(s.data());
    m_argv.push_back(nullptr);
}

CProgramEntry::~CProgramEntry()
{
    if (m_nPreviousOutputCp != 0)
        SetConsoleOutputCP(m_nPreviousOutputCp);
}

void IgnoreBrokenPipe() {}
#else
CProgramEntry::CProgramEntry(int argc, char** argv)
{
    // In order from 0: the null device takes the lowest free number, the closed one.
    constexpr const char* NULL_DEVICE = "/dev/null";
    for (int fd = 0; fd < STANDARD_STREAMS; ++fd) {
        if (fcntl(fd, F_GETFD) != -1 || errno != EBADF)
            continue;
        m_abClosed[fd] = true;
        const int nNull = open(NULL_DEVICE, fd == STDIN_FILENO ? O_RDONLY : O_WRONLY);
        if (nNull >= 0 && nNull != fd) {
            dup2(nNull, fd);
            close(nNull);
        }
    }
    // Linux hands the arguments over as they were typed: UTF-8 in any usual locale.
    for (int i = 0; i < argc; ++i)
        m_args.emplace_back(argv[i]);
    for (std::string& s : m_args)
        m_argv.push_back(s.data());
    m_argv.push_back(nullptr);
}

CProgramEntry::~CProgramEntry() = default;

void IgnoreBrokenPipe()
{
    signal(SIGPIPE, SIG_IGN);
}
#endif
