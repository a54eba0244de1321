// Temporary files on POSIX systems: mkdtemp, O_EXCL, flock, and a signal
// handler that removes what it is told to.
#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>

#include "platform/temp_files.h"
#include "platform/temp_files_platform.h"

namespace {

// A signal handler gets nothing but the signal number, so the paths have to reach it through this
// global.
STOP_PATHS<char> g_stop;

void OnStopSignal(int nSignal)
{
    // Only async-signal-safe calls here.
    for (int i = 0; i < g_stop.nFiles; ++i)
        unlink(g_stop.aszFiles[i]);
    // rmdir takes only an empty folder, so the files go first.
    if (g_stop.szFolder[0] != '\0')
        rmdir(g_stop.szFolder);
    // With the default action back, the raised signal ends the program as if it had not been
    // caught. It stays blocked while the handler runs and so strikes on return.
    signal(nSignal, SIG_DFL);
    raise(nSignal);
}

const std::string& Native(const std::string& path)
{
    return path;
}

} // namespace

std::string TempFolderBase()
{
    const char* psz = std::getenv("TMPDIR");
    std::string base = (psz != nullptr && psz[0] == '/') ? std::string(psz) : std::string("/tmp");
    // Stops at one character so that "/" itself survives: "/var/tmp//" becomes "/var/tmp".
    while (base.size() > 1 && base.back() == '/')
        base.pop_back();
    return base;
}

std::string MakeTempFolder(const std::string& prefix)
{
    std::string templ = TempFolderBase() + "/" + prefix + "XXXXXX";
    // mkdtemp overwrites the six X in place, so it needs a writable copy with its own NUL.
    std::vector<char> buf(templ.begin(), templ.end());
    buf.push_back('\0');
    if (mkdtemp(buf.data()) == nullptr)
        return std::string();
    return buf.data();
}

bool WriteNewFile(const std::string& path, const std::vector<uint8_t>& data)
{
    // With O_EXCL an existing name fails, even a dangling symbolic link, so nothing is overwritten
    // or followed.
    const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    if (fd < 0)
        return false;
    size_t nDone = 0;
    while (nDone < data.size()) {
        // write may take fewer bytes than asked; the loop goes on from where it stopped.
        const ssize_t n = write(fd, data.data() + nDone, data.size() - nDone);
        if (n <= 0) {
            close(fd);
            return false;
        }
        nDone += static_cast<size_t>(n);
    }
    return close(fd) == 0;
}

void MakeFolderQuietly(const std::string& path)
{
    mkdir(path.c_str(), 0777);
}

void RemoveFileQuietly(const std::string& path)
{
    unlink(path.c_str());
}

void RemoveFolderQuietly(const std::string& path)
{
    rmdir(path.c_str());
}

void RemoveOnStop(const std::vector<std::string>& files, const std::string& folder)
{
    // Filled before the handlers are set, so that an early signal finds complete paths.
    KeepStopPaths(&g_stop, files, folder, Native);
    struct sigaction sa {};
    sa.sa_handler = &OnStopSignal;
    sigemptyset(&sa.sa_mask);
    sigaction(SIGINT, &sa, nullptr);
    sigaction(SIGTERM, &sa, nullptr);
}

void ForgetRemovalOnStop()
{
    // The handlers stay set; with nothing kept, a signal merely ends the program.
    ForgetStopPaths(&g_stop);
}

void CLockFile::Release()
{
    if (m_handle != INVALID)
        close(static_cast<int>(m_handle));   // releases the lock
    m_handle = INVALID;
}

bool CLockFile::TryLock(const std::string& path)
{
    // A lock held before is given up even when the new one cannot be had.
    Release();
    const int fd = open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0666);
    if (fd < 0)
        return false;
    if (flock(fd, LOCK_EX | LOCK_NB) != 0) {
        close(fd);
        return false;
    }
    m_handle = fd;
    return true;
}
