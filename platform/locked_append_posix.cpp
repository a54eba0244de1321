// Locked appends on POSIX: flock on the file, fsync before the lock is let go.
#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <stdlib.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <system_error>
#include <thread>

#include "platform/locked_append.h"
#include "platform/posix_fd.h"

namespace {

constexpr mode_t FOLDER_MODE = 0700;
constexpr mode_t FILE_MODE = 0600;

std::string Reason(int nErrno)
{
    return std::generic_category().message(nErrno);
}

bool Fail(std::string* pError, const std::string& what, int nErrno)
{
    if (pError != nullptr)
        *pError = what + ": " + Reason(nErrno);
    return false;
}

// The path with one '/' between its parts and none at its end.
std::string PlainPath(const std::string& path)
{
    std::string out;
    for (char c : path) {
        if (c != '/' || out.empty() || out.back() != '/')
            out += c;
    }
    while (out.size() > 1 && out.back() == '/')
        out.pop_back();
    return out;
}

// True when folder is kept itself or one of the folders above it.
bool HoldsKept(const std::string& folder, const std::string& kept)
{
    return !kept.empty() &&
           (folder == kept || (kept.size() > folder.size() && kept.compare(0, folder.size(), folder) == 0 &&
                               (folder == "/" || kept[folder.size()] == '/')));
}

// mkdir -p of the folder that holds path; never of keptFolder or above it.
bool MakeParentFolders(const std::string& path, const std::string& keptFolder, std::string* pError)
{
    const size_t nSlash = path.rfind('/');
    if (nSlash == std::string::npos || nSlash == 0)
        return true;
    const std::string folder = PlainPath(path.substr(0, nSlash));
    const std::string kept = keptFolder.empty() ? std::string() : PlainPath(keptFolder);
    for (size_t at = folder.find('/', 1);; at = folder.find('/', at + 1)) {
        const std::string part = at == std::string::npos ? folder : folder.substr(0, at);
        struct stat st {};
        if (HoldsKept(part, kept) && stat(part.c_str(), &st) != 0) {
            if (pError != nullptr)
                *pError = "the home folder " + kept + " does not exist (it is not created)";
            return false;
        }
        if (mkdir(part.c_str(), FOLDER_MODE) != 0 && errno != EEXIST)
            return Fail(pError, "cannot create the folder " + part, errno);
        if (at == std::string::npos)
            break;
    }
    struct stat st {};
    if (stat(folder.c_str(), &st) != 0)
        return Fail(pError, "cannot create the folder " + folder, errno);
    if (!S_ISDIR(st.st_mode))
        return Fail(pError, "cannot create the folder " + folder, ENOTDIR);
    return true;
}

bool WriteAll(int fd, std::string_view bytes)
{
    while (!bytes.empty()) {
        const ssize_t n = write(fd, bytes.data(), bytes.size());
        if (n < 0) {
            if (errno == EINTR)
                continue;
            return false;
        }
        if (n == 0) {
            errno = EIO;
            return false;
        }
        bytes.remove_prefix(static_cast<size_t>(n));
    }
    return true;
}

} // namespace

bool AppendLockedUtf8(const std::string& path, std::string_view bytes, std::string* pError, int nLockWaitMs,
                      const std::string& keptFolder)
{
    if (!MakeParentFolders(path, keptFolder, pError))
        return false;
    // Non-blocking open: a FIFO put where the file should be fails at once
    // instead of waiting for a reader.
    // Closed on every path, which also lets go of the lock.
    CFd fd(open(path.c_str(), O_RDWR | O_APPEND | O_CREAT | O_CLOEXEC | O_NONBLOCK, FILE_MODE));
    if (fd.Get() < 0)
        return Fail(pError, "cannot open", errno);
    struct stat st {};
    if (fstat(fd.Get(), &st) != 0)
        return Fail(pError, "cannot open", errno);
    if (!S_ISREG(st.st_mode))
        return Fail(pError, "cannot open", S_ISDIR(st.st_mode) ? EISDIR : EINVAL);
    if (fcntl(fd.Get(), F_SETFL, O_APPEND) != 0)
        return Fail(pError, "cannot open", errno);

    const auto giveUpAt = std::chrono::steady_clock::now() + std::chrono::milliseconds(nLockWaitMs);
    while (flock(fd.Get(), LOCK_EX | LOCK_NB) != 0) {
        if (errno == EINTR)
            continue;
        if (errno != EWOULDBLOCK)
            return Fail(pError, "cannot lock", errno);
        if (std::chrono::steady_clock::now() >= giveUpAt) {
            if (pError != nullptr)
                *pError = "cannot lock: another program has held the file for " +
                          std::to_string(nLockWaitMs) + " ms";
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(APPEND_LOCK_RETRY_MS));
    }
    // The size under the lock: what another writer left is complete.
    if (fstat(fd.Get(), &st) != 0)
        return Fail(pError, "cannot read", errno);
    const off_t size = st.st_size;
    std::string out;
    if (size > 0) {
        char cLast = '\n';
        if (pread(fd.Get(), &cLast, 1, size - 1) != 1)
            return Fail(pError, "cannot read", errno == 0 ? EIO : errno);
        if (cLast != '\n')
            out += '\n';
    }
    out.append(bytes.data(), bytes.size());
    if (!WriteAll(fd.Get(), out) || fsync(fd.Get()) != 0) {
        const int nErrno = errno;
        // A half-written line would spoil the next one: take it back.
        if (ftruncate(fd.Get(), size) == 0)
            fsync(fd.Get());
        return Fail(pError, "cannot write", nErrno);
    }
    return true;
}

std::string FullPathUtf8(const std::string& path)
{
    if (char* p = realpath(path.c_str(), nullptr); p != nullptr) {
        std::string full = p;
        free(p);
        return full;
    }
    if (!path.empty() && path[0] == '/')
        return path;
    char szCwd[PATH_MAX];
    if (getcwd(szCwd, sizeof(szCwd)) == nullptr)
        return path;
    return std::string(szCwd) + "/" + path;
}
