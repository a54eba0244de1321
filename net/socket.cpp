#include "net/socket.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>

namespace {

thread_local CCancelToken* t_pToken = nullptr;
// errno is captured right after the failing call, so the would-block/time-out
// distinction can be made here without another system call touching errno.
thread_local int t_nLastError = 0;

void SetLastFromErrno(int fd)
{
    int e = errno;
    if (e == EAGAIN || e == EWOULDBLOCK) {
        int flags = fd >= 0 ? fcntl(fd, F_GETFL) : 0;
        t_nLastError = (flags >= 0 && (flags & O_NONBLOCK) != 0) ? WSAEWOULDBLOCK : WSAETIMEDOUT;
    } else {
        t_nLastError = SockErrorFromErrno(e);
    }
}

int ResultOf(int rc, int fd)
{
    if (rc == 0)
        return 0;
    SetLastFromErrno(fd);
    return t_nLastError;
}

int WaitFor(const CSocket& s, short nEvents, int nTimeoutMs)
{
    pollfd p{s.Fd(), nEvents, 0};
    uint64_t deadline = TickCountMs() + static_cast<uint64_t>(nTimeoutMs < 0 ? 0 : nTimeoutMs);
    for (;;) {
        if (OperationCancelled()) {
            t_nLastError = WSAEINTR;
            return -1;
        }
        uint64_t now = TickCountMs();
        int nLeft = now >= deadline ? 0 : static_cast<int>(deadline - now);
        int rc = poll(&p, 1, nLeft);
        if (rc > 0) {
            if (OperationCancelled()) {
                t_nLastError = WSAEINTR;
                return -1;
            }
            if ((p.revents & POLLNVAL) != 0) {
                t_nLastError = WSAENOTSOCK;
                return -1;
            }
            return 1;
        }
        if (rc == 0)
            return 0;
        if (errno != EINTR) {
            SetLastFromErrno(-1);
            return -1;
        }
    }
}

} // namespace

int SockErrorFromErrno(int nErrno)
{
    switch (nErrno) {
    case 0: return 0;
    case EINTR: return WSAEINTR;
    case EBADF: return WSAEBADF;
    case EACCES:
    case EPERM: return WSAEACCES;
    case EFAULT: return WSAEFAULT;
    case EINVAL: return WSAEINVAL;
    case EMFILE:
    case ENFILE: return WSAEMFILE;
#if EAGAIN != EWOULDBLOCK
    case EAGAIN:
#endif
    case EWOULDBLOCK: return WSAEWOULDBLOCK;
    case EINPROGRESS: return WSAEWOULDBLOCK; // a non-blocking connect in progress reads as would-block
    case EALREADY: return WSAEALREADY;
    case ENOTSOCK: return WSAENOTSOCK;
    case EDESTADDRREQ: return WSAEDESTADDRREQ;
    case EMSGSIZE: return WSAEMSGSIZE;
    case EPROTOTYPE: return WSAEPROTOTYPE;
    case ENOPROTOOPT: return WSAENOPROTOOPT;
    case EPROTONOSUPPORT: return WSAEPROTONOSUPPORT;
    case EOPNOTSUPP: return WSAEOPNOTSUPP;
    case EAFNOSUPPORT: return WSAEAFNOSUPPORT;
    case EADDRINUSE: return WSAEADDRINUSE;
    case EADDRNOTAVAIL: return WSAEADDRNOTAVAIL;
    case ENETDOWN: return WSAENETDOWN;
    case ENETUNREACH: return WSAENETUNREACH;
    case ENETRESET: return WSAENETRESET;
    case ECONNABORTED: return WSAECONNABORTED;
    case ECONNRESET:
    case EPIPE: return WSAECONNRESET;
    case ENOBUFS:
    case ENOMEM: return WSAENOBUFS;
    case EISCONN: return WSAEISCONN;
    case ENOTCONN: return WSAENOTCONN;
    case ESHUTDOWN: return WSAESHUTDOWN;
    case ETIMEDOUT: return WSAETIMEDOUT;
    case ECONNREFUSED: return WSAECONNREFUSED;
    case EHOSTDOWN: return WSAEHOSTDOWN;
    case EHOSTUNREACH: return WSAEHOSTUNREACH;
    default: return 10000 + nErrno;
    }
}

int SockLastError()
{
    return t_nLastError;
}

// ---- cancellation ----

void CCancelToken::Cancel()
{
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_bCancelled.store(true, std::memory_order_release);
        for (int fd : m_fds)
            shutdown(fd, SHUT_RDWR);
    }
    m_cv.notify_all();
}

void CCancelToken::Register(int fd)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_fds.insert(fd);
    if (m_bCancelled.load(std::memory_order_relaxed))
        shutdown(fd, SHUT_RDWR);
}

void CCancelToken::Unregister(int fd)
{
    // Under the lock, so that Cancel never shuts down a number that close() has
    // already handed to somebody else.
    std::lock_guard<std::mutex> lock(m_mutex);
    m_fds.erase(fd);
}

bool CCancelToken::Sleep(int nMs)
{
    std::unique_lock<std::mutex> lock(m_mutex);
    return !m_cv.wait_for(lock, std::chrono::milliseconds(nMs),
                          [this] { return m_bCancelled.load(std::memory_order_relaxed); });
}

CCancelScope::CCancelScope(CCancelToken* pToken) : m_pPrevious(t_pToken)
{
    t_pToken = pToken;
}

CCancelScope::~CCancelScope()
{
    t_pToken = m_pPrevious;
}

CCancelToken* CurrentCancelToken()
{
    return t_pToken;
}

bool OperationCancelled()
{
    return t_pToken != nullptr && t_pToken->IsCancelled();
}

bool CancellableSleep(int nMs)
{
    if (t_pToken != nullptr)
        return t_pToken->Sleep(nMs);
    usleep(static_cast<useconds_t>(nMs) * 1000u);
    return true;
}

// ---- CSocket ----

CSocket::CSocket(CSocket&& other) noexcept : m_fd(other.m_fd), m_pToken(other.m_pToken)
{
    other.m_fd = -1;
    other.m_pToken = nullptr;
}

CSocket& CSocket::operator=(CSocket&& other) noexcept
{
    if (this != &other) {
        Close();
        m_fd = other.m_fd;
        m_pToken = other.m_pToken;
        other.m_fd = -1;
        other.m_pToken = nullptr;
    }
    return *this;
}

CSocket CSocket::Create(int nType)
{
    int fd = socket(AF_INET, nType | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        SetLastFromErrno(-1);
        return CSocket();
    }
    return Adopt(fd);
}

CSocket CSocket::Adopt(int fd)
{
    if (fd < 0)
        return CSocket();
    CCancelToken* pToken = t_pToken;
    if (pToken != nullptr)
        pToken->Register(fd);
    return CSocket(fd, pToken);
}

void CSocket::Close()
{
    if (m_fd < 0)
        return;
    if (m_pToken != nullptr)
        m_pToken->Unregister(m_fd);
    int saved = errno;
    ::close(m_fd);
    errno = saved;
    m_fd = -1;
    m_pToken = nullptr;
}

// ---- addresses ----

bool MakeSockAddr(const char* pszAddr, uint16_t wPort, sockaddr_in* pSa)
{
    std::memset(pSa, 0, sizeof(*pSa));
    pSa->sin_family = AF_INET;
    pSa->sin_port = htons(wPort);
    return pszAddr != nullptr && inet_pton(AF_INET, pszAddr, &pSa->sin_addr) == 1;
}

void AddrToText(uint32_t dwAddrNet, char* pszOut)
{
    const auto* b = reinterpret_cast<const uint8_t*>(&dwAddrNet);
    std::snprintf(pszOut, 16, "%u.%u.%u.%u", b[0], b[1], b[2], b[3]);
}

// ---- thin calls ----

int SockBind(const CSocket& s, const char* pszAddr, uint16_t wPort)
{
    sockaddr_in sa;
    if (!MakeSockAddr(pszAddr, wPort, &sa)) {
        t_nLastError = WSAEADDRNOTAVAIL;
        return t_nLastError;
    }
    return ResultOf(bind(s.Fd(), reinterpret_cast<sockaddr*>(&sa), sizeof(sa)), s.Fd());
}

int SockSetReuseAddr(const CSocket& s, bool bOn)
{
    int v = bOn ? 1 : 0;
    return ResultOf(setsockopt(s.Fd(), SOL_SOCKET, SO_REUSEADDR, &v, sizeof(v)), s.Fd());
}

int SockSetRecvTimeout(const CSocket& s, int nMs)
{
    timeval tv{nMs / 1000, (nMs % 1000) * 1000};
    return ResultOf(setsockopt(s.Fd(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv)), s.Fd());
}

int SockSetNonBlocking(const CSocket& s, bool bOn)
{
    int flags = fcntl(s.Fd(), F_GETFL);
    if (flags < 0)
        return ResultOf(-1, s.Fd());
    flags = bOn ? (flags | O_NONBLOCK) : (flags & ~O_NONBLOCK);
    return ResultOf(fcntl(s.Fd(), F_SETFL, flags) < 0 ? -1 : 0, s.Fd());
}

int SockSetBroadcast(const CSocket& s, bool bOn)
{
    int v = bOn ? 1 : 0;
    return ResultOf(setsockopt(s.Fd(), SOL_SOCKET, SO_BROADCAST, &v, sizeof(v)), s.Fd());
}

int SockSetRecvBuffer(const CSocket& s, int nBytes)
{
    return ResultOf(setsockopt(s.Fd(), SOL_SOCKET, SO_RCVBUF, &nBytes, sizeof(nBytes)), s.Fd());
}

int SockLocalPort(const CSocket& s, uint16_t* pwPort)
{
    sockaddr_in sa{};
    socklen_t len = sizeof(sa);
    int rc = ResultOf(getsockname(s.Fd(), reinterpret_cast<sockaddr*>(&sa), &len), s.Fd());
    if (rc == 0)
        *pwPort = ntohs(sa.sin_port);
    return rc;
}

int SockConnect(const CSocket& s, const sockaddr_in& to)
{
    return ResultOf(connect(s.Fd(), reinterpret_cast<const sockaddr*>(&to), sizeof(to)), s.Fd());
}

int SockPendingError(const CSocket& s)
{
    int nErr = 0;
    socklen_t len = sizeof(nErr);
    if (getsockopt(s.Fd(), SOL_SOCKET, SO_ERROR, &nErr, &len) != 0)
        return ResultOf(-1, s.Fd());
    return SockErrorFromErrno(nErr);
}

int SockListen(const CSocket& s, int nBacklog)
{
    return ResultOf(listen(s.Fd(), nBacklog), s.Fd());
}

ssize_t SockSend(const CSocket& s, const void* pData, size_t nLen)
{
    ssize_t n;
    do {
        n = send(s.Fd(), pData, nLen, MSG_NOSIGNAL);
    } while (n < 0 && errno == EINTR && !OperationCancelled());
    if (n < 0)
        SetLastFromErrno(s.Fd());
    return n;
}

ssize_t SockRecv(const CSocket& s, void* pBuf, size_t nLen, int nFlags)
{
    ssize_t n;
    do {
        n = recv(s.Fd(), pBuf, nLen, nFlags);
    } while (n < 0 && errno == EINTR && !OperationCancelled());
    if (n < 0)
        SetLastFromErrno(s.Fd());
    else if (n == 0 && OperationCancelled())
        t_nLastError = WSAEINTR;
    return n;
}

ssize_t SockSendTo(const CSocket& s, const void* pData, size_t nLen, const sockaddr_in& to)
{
    ssize_t n;
    do {
        n = sendto(s.Fd(), pData, nLen, MSG_NOSIGNAL, reinterpret_cast<const sockaddr*>(&to), sizeof(to));
    } while (n < 0 && errno == EINTR && !OperationCancelled());
    if (n < 0)
        SetLastFromErrno(s.Fd());
    return n;
}

ssize_t SockRecvFrom(const CSocket& s, void* pBuf, size_t nLen, sockaddr_in* pFrom, int nFlags)
{
    ssize_t n;
    do {
        socklen_t len = sizeof(*pFrom);
        std::memset(pFrom, 0, sizeof(*pFrom));
        n = recvfrom(s.Fd(), pBuf, nLen, nFlags, reinterpret_cast<sockaddr*>(pFrom), &len);
    } while (n < 0 && errno == EINTR && !OperationCancelled());
    if (n < 0)
        SetLastFromErrno(s.Fd());
    return n;
}

int SockWaitReadable(const CSocket& s, int nTimeoutMs)
{
    return WaitFor(s, POLLIN, nTimeoutMs);
}

int SockWaitWritable(const CSocket& s, int nTimeoutMs)
{
    return WaitFor(s, POLLOUT, nTimeoutMs);
}

uint64_t TickCountMs()
{
    using namespace std::chrono;
    return static_cast<uint64_t>(duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count());
}
