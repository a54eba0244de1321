// The program entry on POSIX systems: standard descriptors made safe, the
// arguments as they were typed.
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>

#include "platform/program_entry.h"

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
    KeepArguments(argc, argv);
}

CProgramEntry::~CProgramEntry() = default;

void IgnoreBrokenPipe()
{
    signal(SIGPIPE, SIG_IGN);
}
