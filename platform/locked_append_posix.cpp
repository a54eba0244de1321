// Locked appends on POSIX: flock on the file, fsync before the lock is let go.
#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <stdlib.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <system_error>

#include "platform/locked_append.h"
#include "platform/locked_append_platform.h"

namespace {

// The umask can only take rights away from these modes, so what is made here is never open to the
// group or to others.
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
    // A slash is dropped when the last character kept is one too: "/a//b/" is "/a/b/" after this
    // loop and "/a/b" after the next, while "/" stays as it is.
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
    // Compared as text, so both must have been through PlainPath. With kept "/home/u", "/home"
    // holds it because a slash follows there, and "/ho" does not. "/" needs its own case, as its
    // slash is already part of the match.
    return !kept.empty() &&
           (folder == kept || (kept.size() > folder.size() && kept.compare(0, folder.size(), folder) == 0 &&
                               (folder == "/" || kept[folder.size()] == '/')));
}

bool WriteAll(int fd, std::string_view bytes)
{
    // write may take fewer bytes than asked, so the rest is offered again until nothing is left.
    // On false, errno holds the reason for the caller.
    while (!bytes.empty()) {
        const ssize_t n = write(fd, bytes.data(), bytes.size());
        if (n < 0) {
            if (errno == EINTR)
                continue;
            return false;
        }
        if (n == 0) {
            // A write of nothing sets no errno and could repeat for ever, so it counts as an I/O
            // error.
            errno = EIO;
            return false;
        }
        bytes.remove_prefix(static_cast<size_t>(n));
    }
    return true;
}

} // namespace

bool MakeParentFolders(const std::string& path, const std::string& keptFolder, std::string* pError)
{
    const size_t nSlash = path.rfind('/');
    // A bare file name, or a file right under the root, has no folder to make.
    if (nSlash == std::string::npos || nSlash == 0)
        return true;
    const std::string folder = PlainPath(path.substr(0, nSlash));
    const std::string kept = keptFolder.empty() ? std::string() : PlainPath(keptFolder);
    // The search starts at 1 to pass over the root's slash. "/a/b" gives "/a", then "/a/b" when no
    // slash is left, which is the last round.
    for (size_t at = folder.find('/', 1);; at = folder.find('/', at + 1)) {
        const std::string part = at == std::string::npos ? folder : folder.substr(0, at);
        struct stat st {};
        // Looked at before mkdir, which would otherwise make the very folder that must not be
        // made. Parts below kept go straight on to mkdir.
        if (HoldsKept(part, kept) && stat(part.c_str(), &st) != 0) {
            if (pError != nullptr)
                *pError = "the home folder " + kept + " does not exist (it is not created)";
            return false;
        }
        // EEXIST is no failure: the folder was there, or another program made it a moment ago. It
        // also comes when a plain file has the name, which the check after the loop finds for the
        // last part.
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

CAppendFile::~CAppendFile()
{
    if (m_handle >= 0)
        close(static_cast<int>(m_handle));   // lets go of the lock too
}

bool CAppendFile::Open(const std::string& path, std::string* pError)
{
    // Non-blocking open: a FIFO put where the file should be fails at once
    // instead of waiting for a reader.
    const int fd = open(path.c_str(), O_RDWR | O_APPEND | O_CREAT | O_CLOEXEC | O_NONBLOCK, FILE_MODE);
    if (fd < 0)
        return Fail(pError, "cannot open", errno);
    // Kept before the checks, so that the destructor closes the descriptor when one of them fails.
    m_handle = fd;
    struct stat st {};
    if (fstat(fd, &st) != 0)
        return Fail(pError, "cannot open", errno);
    if (!S_ISREG(st.st_mode))
        return Fail(pError, "cannot open", S_ISDIR(st.st_mode) ? EISDIR : EINVAL);
    // Takes O_NONBLOCK off again now that the file is known to be a regular one. F_SETFL replaces
    // the whole set of flags, so O_APPEND must be named to stay.
    if (fcntl(fd, F_SETFL, O_APPEND) != 0)
        return Fail(pError, "cannot open", errno);
    return true;
}

int CAppendFile::TryLock(std::string* pError)
{
    // flock belongs to the open file, not to the process, so two threads that each opened the path
    // keep each other out as well.
    while (flock(static_cast<int>(m_handle), LOCK_EX | LOCK_NB) != 0) {
        if (errno == EINTR)
            continue;
        if (errno == EWOULDBLOCK)
            return APPEND_LOCK_BUSY;
        Fail(pError, "cannot lock", errno);
        return APPEND_LOCK_FAILED;
    }
    m_bLocked = true;
    return APPEND_LOCK_TAKEN;
}

bool CAppendFile::Size(uint64_t* pqwSize, std::string* pError)
{
    struct stat st {};
    if (fstat(static_cast<int>(m_handle), &st) != 0)
        return Fail(pError, "cannot read", errno);
    *pqwSize = static_cast<uint64_t>(st.st_size);
    return true;
}

bool CAppendFile::ReadByte(uint64_t qwAt, char* pc, std::string* pError)
{
    // At the file's end pread returns 0 and leaves errno alone; the zero set here lets that case
    // be told from a real error and reported as EIO.
    errno = 0;
    if (pread(static_cast<int>(m_handle), pc, 1, static_cast<off_t>(qwAt)) != 1)
        return Fail(pError, "cannot read", errno == 0 ? EIO : errno);
    return true;
}

bool CAppendFile::WriteAtEnd(uint64_t qwEnd, std::string_view bytes, std::string* pError)
{
    (void)qwEnd;   // O_APPEND writes at the end, which the lock keeps where it was
    // When this fails, part of the bytes may be in the file already; CutBack with the old size
    // takes them off.
    if (!WriteAll(static_cast<int>(m_handle), bytes) || fsync(static_cast<int>(m_handle)) != 0)
        return Fail(pError, "cannot write", errno);
    return true;
}

void CAppendFile::CutBack(uint64_t qwSize)
{
    if (ftruncate(static_cast<int>(m_handle), static_cast<off_t>(qwSize)) == 0)
        fsync(static_cast<int>(m_handle));
}

std::string FullPathUtf8(const std::string& path)
{
    // Works only for a path that exists. One still to be created is joined to the current folder
    // below, its ".." and links left as they are: in /tmp, "a/../b" gives "/tmp/a/../b".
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
