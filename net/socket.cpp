/*
 * Wraps the Linux IPv4 socket calls so that callers see socket library error numbers instead of
 * errno and can be cancelled from another thread. Setup calls return 0 or the error number;
 * transfer calls return a byte count or -1 and leave the number for SockLastError, which is kept
 * per thread. CCancelScope puts a token in force for its thread, and sockets adopted meanwhile
 * register with it. Cancel sets the token's flag and shuts those sockets down to wake blocked
 * calls, which then consult OperationCancelled. CWakeUp and SockWaitAny serve waits on several
 * sockets.
 */
#include "net/socket.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <linux/errqueue.h>
#include <linux/sockios.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <vector>

namespace {

// The token in force on this thread, or null outside a scope. It is borrowed, so it has to outlive
// the scope.
thread_local CCancelToken* t_pToken = nullptr;
// errno is captured right after the failing call, so the would-block/time-out
// distinction can be made here without another system call touching errno.
thread_local int t_nLastError = 0;

// On a blocking socket EAGAIN means that SO_RCVTIMEO or SO_SNDTIMEO ran out; on a non-blocking one
// it means try later. errno is copied first because fcntl may overwrite it. With fd -1, EAGAIN
// reads as a time-out.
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

// Has to follow the system call directly, while errno is still its own. Success leaves the
// thread's last error as it was.
int ResultOf(int rc, int fd)
{
    if (rc == 0)
        return 0;
    SetLastFromErrno(fd);
    return t_nLastError;
}

// Returns 1 when ready, 0 on time-out and -1 with the last error set. A negative time-out counts
// as 0. POLLERR and POLLHUP also count as ready, so the caller's next socket call meets the actual
// error.
int WaitFor(const CSocket& s, short nEvents, int nTimeoutMs)
{
    pollfd p{s.Fd(), nEvents, 0};
    uint64_t deadline = TickCountMs() + static_cast<uint64_t>(nTimeoutMs < 0 ? 0 : nTimeoutMs);
    // The deadline is fixed before the loop, so a signal does not lengthen the wait: 500 ms
    // interrupted after 200 ms polls for 300 more.
    for (;;) {
        if (OperationCancelled()) {
            t_nLastError = WSAEINTR;
            return -1;
        }
        uint64_t now = TickCountMs();
        int nLeft = now >= deadline ? 0 : static_cast<int>(deadline - now);
        int rc = poll(&p, 1, nLeft);
        if (rc > 0) {
            // Cancel's shutdown itself makes the socket ready; without this second test a
            // cancelled wait would look like arriving data.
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
    // Linux gives both names the same value, and a duplicate case label would not compile.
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
    // EPIPE comes from sending on a connection that is already closed; callers see it as a reset.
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

// Meaningful only after a failure, and on the same thread.
int SockLastError()
{
    return t_nLastError;
}

// ---- cancellation ----

void CCancelToken::Cancel()
{
    {
        // The lock is held from setting the flag on, so a Sleep that has just tested the flag
        // cannot miss the wake-up. Locks are taken from parent to child.
        std::lock_guard<std::mutex> lock(m_mutex);
        // Set before the shutdowns, so that a thread woken by one already finds the operation
        // cancelled.
        m_bCancelled.store(true, std::memory_order_release);
        for (int fd : m_fds)
            shutdown(fd, SHUT_RDWR);
        // Under the lock, so that a child is never cancelled after its Unlink.
        for (CCancelToken* pChild : m_children)
            pChild->Cancel();
    }
    m_cv.notify_all();
}

// A socket that arrives after Cancel has run missed its loop, so it is shut down here instead.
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

// True when the full time passed, false when cancelled, at once if that happened earlier. The
// predicate also absorbs spurious wake-ups.
bool CCancelToken::Sleep(int nMs)
{
    std::unique_lock<std::mutex> lock(m_mutex);
    return !m_cv.wait_for(lock, std::chrono::milliseconds(nMs),
                          [this] { return m_bCancelled.load(std::memory_order_relaxed); });
}

// Scopes nest: each remembers the token it replaces and its destructor puts it back, so they must
// end in reverse order on the thread that made them. A null token turns cancellation off inside
// the scope.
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
    // The token's own wait is used because Cancel can end it early.
    if (t_pToken != nullptr)
        return t_pToken->Sleep(nMs);
    usleep(static_cast<useconds_t>(nMs) * 1000u);
    return true;
}

// ---- CSocket ----

CSocket::CSocket(CSocket&& other) noexcept : m_fd(other.m_fd), m_pToken(other.m_pToken)
{
    // The token knows the socket by its number, so a move needs no new registration. The source is
    // left at -1, which Close ignores.
    other.m_fd = -1;
    other.m_pToken = nullptr;
}

CSocket& CSocket::operator=(CSocket&& other) noexcept
{
    // Without this test a self-move would close the very descriptor it should keep.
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
    // SOCK_CLOEXEC keeps the descriptor out of programs started with exec.
    int fd = socket(AF_INET, nType | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        SetLastFromErrno(-1);
        return CSocket();
    }
    return Adopt(fd);
}

// Takes ownership of fd. The token is stored in the socket, so that Close unregisters from the
// right one even when another scope is in force by then; the token must outlive the socket. A
// negative fd gives an empty socket.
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
    // Must come before ::close: once closed, the number can belong to another socket while the
    // token still lists it.
    if (m_pToken != nullptr)
        m_pToken->Unregister(m_fd);
    // Keeps the error of an earlier failing call readable after a socket is closed on the way out.
    int saved = errno;
    ::close(m_fd);
    errno = saved;
    m_fd = -1;
    m_pToken = nullptr;
}

// ---- addresses ----

bool MakeSockAddr(const char* pszAddr, uint16_t wPort, sockaddr_in* pSa)
{
    // Family and port are filled even when the address is refused. inet_pton takes dotted-decimal
    // text only, so host names and null give false.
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
    // No system call has failed here, so the last error is set by hand.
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
    // 1500 ms becomes 1 s and 500000 µs. A time-out of 0 makes the socket wait without limit.
    timeval tv{nMs / 1000, (nMs % 1000) * 1000};
    return ResultOf(setsockopt(s.Fd(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv)), s.Fd());
}

int SockSetSendTimeout(const CSocket& s, int nMs)
{
    timeval tv{nMs / 1000, (nMs % 1000) * 1000};
    return ResultOf(setsockopt(s.Fd(), SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof(tv)), s.Fd());
}

// Linux does not keep this mode permanently, so a caller that depends on it has to set it again
// during the connection.
int SockSetQuickAck(const CSocket& s)
{
    int v = 1;
    return ResultOf(setsockopt(s.Fd(), IPPROTO_TCP, TCP_QUICKACK, &v, sizeof(v)), s.Fd());
}

int SockSetNoDelay(const CSocket& s, bool bOn)
{
    int v = bOn ? 1 : 0;
    return ResultOf(setsockopt(s.Fd(), IPPROTO_TCP, TCP_NODELAY, &v, sizeof(v)), s.Fd());
}

int SockSetResetOnClose(const CSocket& s)
{
    // Linger on with zero seconds makes close discard unsent data and send a reset instead of the
    // normal ending.
    linger lg{1, 0};
    return ResultOf(setsockopt(s.Fd(), SOL_SOCKET, SO_LINGER, &lg, sizeof(lg)), s.Fd());
}

int SockPeerAddr(const CSocket& s, sockaddr_in* pPeer)
{
    std::memset(pPeer, 0, sizeof(*pPeer));
    socklen_t len = sizeof(*pPeer);
    return ResultOf(getpeername(s.Fd(), reinterpret_cast<sockaddr*>(pPeer), &len), s.Fd());
}

// *pConnection is replaced only on success, and the new socket registers with the calling thread's
// token. pPeer may be null.
int SockAccept(const CSocket& listener, CSocket* pConnection, sockaddr_in* pPeer)
{
    sockaddr_in peer{};
    socklen_t len = sizeof(peer);
    int fd;
    do {
        fd = accept4(listener.Fd(), reinterpret_cast<sockaddr*>(&peer), &len, SOCK_CLOEXEC);
    } while (fd < 0 && errno == EINTR && !OperationCancelled());
    if (fd < 0) {
        // Linux reports a connection that died in the queue with EPROTO too.
        if (errno == EPROTO)
            errno = ECONNABORTED;
        SetLastFromErrno(listener.Fd());
        // Shutting down a listening socket makes accept fail with an ordinary error; this turns it
        // into the number for a cancelled call.
        if (OperationCancelled())
            t_nLastError = WSAEINTR;
        return t_nLastError;
    }
    *pConnection = CSocket::Adopt(fd);
    if (pPeer != nullptr)
        *pPeer = peer;
    return 0;
}

int SockSetNonBlocking(const CSocket& s, bool bOn)
{
    // The present flags are read first so that only O_NONBLOCK changes.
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

// Linux doubles the requested size for its own bookkeeping and caps it at a system limit, so the
// real buffer can differ from nBytes.
int SockSetRecvBuffer(const CSocket& s, int nBytes)
{
    return ResultOf(setsockopt(s.Fd(), SOL_SOCKET, SO_RCVBUF, &nBytes, sizeof(nBytes)), s.Fd());
}

// Tells which port the system picked after a bind to port 0. *pwPort is untouched on failure.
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

// With TCP Fast Open the first data can travel in the connection request, which saves a round
// trip; without a cookie for the peer the kernel connects normally first.
int SockConnectAndSend(const CSocket& s, const sockaddr_in& to, const void* pData, size_t nLen)
{
    ssize_t n;
    do {
        n = sendto(s.Fd(), pData, nLen, MSG_NOSIGNAL | MSG_FASTOPEN, reinterpret_cast<const sockaddr*>(&to),
                   sizeof(to));
    } while (n < 0 && errno == EINTR);
    if (n < 0 && (errno == EOPNOTSUPP || errno == EINVAL)) {
        // Fast Open switched off for this system or network namespace.
        if (int rc = SockConnect(s, to); rc != 0)
            return rc;
        return SockSendAll(s, pData, nLen);
    }
    if (n < 0)
        return ResultOf(-1, s.Fd());
    // The kernel may take only part: with 1000 bytes and n = 400, the remaining 600 are sent from
    // offset 400.
    if (static_cast<size_t>(n) < nLen)
        return SockSendAll(s, static_cast<const uint8_t*>(pData) + n, nLen - static_cast<size_t>(n));
    return 0;
}

// Gives the outcome of a non-blocking connect once the socket turns writable, 0 meaning success.
// Reading SO_ERROR clears it, so a second call no longer shows the same error.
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

// MSG_DONTWAIT makes just this call non-blocking, whatever mode the socket is in. 0 means the peer
// has ended its side.
ssize_t SockRecvNow(const CSocket& s, void* pBuf, size_t nLen)
{
    ssize_t n;
    do {
        n = recv(s.Fd(), pBuf, nLen, MSG_DONTWAIT);
    } while (n < 0 && errno == EINTR);
    if (n < 0) {
        // Set directly, because SetLastFromErrno would read EAGAIN on a blocking socket as a
        // time-out.
        if (errno == EAGAIN || errno == EWOULDBLOCK)
            t_nLastError = WSAEWOULDBLOCK;
        else
            SetLastFromErrno(s.Fd());
    }
    return n;
}

ssize_t SockSendNow(const CSocket& s, const void* pData, size_t nLen)
{
    ssize_t n;
    do {
        // MSG_NOSIGNAL turns the SIGPIPE of a closed connection, which would end the process by
        // default, into an error. The count returned can be less than nLen.
        n = send(s.Fd(), pData, nLen, MSG_NOSIGNAL | MSG_DONTWAIT);
    } while (n < 0 && errno == EINTR);
    if (n < 0) {
        if (errno == EAGAIN || errno == EWOULDBLOCK)
            t_nLastError = WSAEWOULDBLOCK;
        else
            SetLastFromErrno(s.Fd());
    }
    return n;
}

// One send only: a caller that needs all bytes out must handle a short count.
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
    // After Cancel's shutdown recv returns 0, just as when the peer closes. The return value stays
    // 0, and only the last error WSAEINTR marks the difference.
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
        // recvfrom overwrites the length, so it is set anew for each try.
        socklen_t len = sizeof(*pFrom);
        std::memset(pFrom, 0, sizeof(*pFrom));
        n = recvfrom(s.Fd(), pBuf, nLen, nFlags, reinterpret_cast<sockaddr*>(pFrom), &len);
    } while (n < 0 && errno == EINTR && !OperationCancelled());
    if (n < 0)
        SetLastFromErrno(s.Fd());
    return n;
}

// Without this option Linux does not report ICMP errors on an unconnected UDP socket.
// SockRecvDatagram relies on it to notice closed ports.
int SockReportUnreachable(const CSocket& s)
{
    int v = 1;
    return ResultOf(setsockopt(s.Fd(), IPPROTO_IP, IP_RECVERR, &v, sizeof(v)), s.Fd());
}

namespace {

// Takes the oldest entry of the socket's error queue: the ICMP answer, and the
// address and port of the datagram it answered. False when the queue is empty.
bool TakeQueuedError(int fd, sockaddr_in* pTo, int* pnErrno)
{
    // The control buffer receives the error record. One payload byte is enough, since the returned
    // datagram's content is not used.
    char abControl[512];
    char byPayload = 0;
    iovec iov{&byPayload, 1};
    msghdr msg{};
    std::memset(pTo, 0, sizeof(*pTo));
    msg.msg_name = pTo;
    msg.msg_namelen = sizeof(*pTo);
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    msg.msg_control = abControl;
    msg.msg_controllen = sizeof(abControl);
    if (recvmsg(fd, &msg, MSG_ERRQUEUE | MSG_DONTWAIT) < 0)
        return false;
    *pnErrno = 0;
    for (cmsghdr* c = CMSG_FIRSTHDR(&msg); c != nullptr; c = CMSG_NXTHDR(&msg, c)) {
        if (c->cmsg_level == IPPROTO_IP && c->cmsg_type == IP_RECVERR) {
            sock_extended_err err{};
            // Copied out rather than cast, so the record's alignment does not matter. Without such
            // a record *pnErrno stays 0, which the caller treats like any error other than a
            // refusal.
            std::memcpy(&err, CMSG_DATA(c), sizeof(err));
            *pnErrno = static_cast<int>(err.ee_errno);
        }
    }
    return true;
}

} // namespace

// Returns the bytes stored; *pbCut tells that the datagram was longer than the buffer. For a
// refused datagram it returns -1 with WSAECONNRESET, and *pFrom names the address it was sent to.
ssize_t SockRecvDatagram(const CSocket& s, void* pBuf, size_t nLen, sockaddr_in* pFrom, bool* pbCut)
{
    *pbCut = false;
    iovec iov{pBuf, nLen};
    msghdr msg{};
    ssize_t n;
    do {
        std::memset(pFrom, 0, sizeof(*pFrom));
        // recvmsg changes the header's lengths and flags, so it is rebuilt before each try.
        msg = msghdr{};
        msg.msg_name = pFrom;
        msg.msg_namelen = sizeof(*pFrom);
        msg.msg_iov = &iov;
        msg.msg_iovlen = 1;
        n = recvmsg(s.Fd(), &msg, 0);
    } while (n < 0 && errno == EINTR && !OperationCancelled());
    if (n >= 0) {
        *pbCut = (msg.msg_flags & MSG_TRUNC) != 0;
        return n;
    }
    // Errors that no ICMP answer causes, time-outs included, are reported as they are.
    if (errno != ECONNREFUSED && errno != EHOSTUNREACH && errno != ENETUNREACH && errno != EPROTO) {
        SetLastFromErrno(s.Fd());
        return n;
    }
    // An ICMP answer to one of the socket's datagrams (IP_RECVERR): a closed
    // port reads as Winsock reports it; the rest Winsock keeps to itself.
    int nIcmpErrno = errno;
    sockaddr_in to{};
    // With an empty queue the errno of the receive still decides, and the address stays zero.
    if (!TakeQueuedError(s.Fd(), &to, &nIcmpErrno))
        std::memset(&to, 0, sizeof(to));
    if (nIcmpErrno == ECONNREFUSED) {
        *pFrom = to;
        t_nLastError = WSAECONNRESET;
    } else {
        // Reads as "nothing there yet", so an unreachable host does not look like a broken socket.
        t_nLastError = WSAEWOULDBLOCK;
    }
    return -1;
}

// On TCP this counts the unread bytes, on UDP the size of the next datagram. It is 0 on failure.
int SockReadableBytes(const CSocket& s, size_t* pnBytes)
{
    int n = 0;
    int rc = ResultOf(ioctl(s.Fd(), FIONREAD, &n), s.Fd());
    *pnBytes = rc == 0 && n > 0 ? static_cast<size_t>(n) : 0;
    return rc;
}

// On TCP this includes bytes sent but not yet acknowledged, so 0 means that the peer's system has
// acknowledged all of them.
int SockUnsentBytes(const CSocket& s, size_t* pnBytes)
{
    int n = 0;
    int rc = ResultOf(ioctl(s.Fd(), SIOCOUTQ, &n), s.Fd());
    *pnBytes = rc == 0 && n > 0 ? static_cast<size_t>(n) : 0;
    return rc;
}

// The peer sees the end of the data after what is still queued; receiving goes on working.
int SockShutdownSend(const CSocket& s)
{
    return ResultOf(shutdown(s.Fd(), SHUT_WR), s.Fd());
}

// Wakes calls blocked on the socket but does not free the descriptor; Close is still needed.
int SockShutdownBoth(const CSocket& s)
{
    return ResultOf(shutdown(s.Fd(), SHUT_RDWR), s.Fd());
}

int SockWaitReadable(const CSocket& s, int nTimeoutMs)
{
    return WaitFor(s, POLLIN, nTimeoutMs);
}

int SockWaitWritable(const CSocket& s, int nTimeoutMs)
{
    return WaitFor(s, POLLOUT, nTimeoutMs);
}

// ---- waits on several sockets ----

CWakeUp::~CWakeUp()
{
    Close();
}

int CWakeUp::Open()
{
    Close();
    // Non-blocking, so that Clear returns at once when nobody has called Wake.
    m_fd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (m_fd < 0) {
        SetLastFromErrno(-1);
        return t_nLastError;
    }
    return 0;
}

bool CWakeUp::IsOpen() const
{
    return m_fd >= 0;
}

void CWakeUp::Close()
{
    if (m_fd >= 0)
        ::close(m_fd);
    m_fd = -1;
}

// Does nothing when not open. Several calls before a Clear add up in the counter and are cleared
// together.
void CWakeUp::Wake() const
{
    if (m_fd < 0)
        return;
    const uint64_t one = 1;
    // A counter at its limit is signalled already.
    while (write(m_fd, &one, sizeof(one)) < 0 && errno == EINTR) {
    }
}

// One read resets the whole counter. Until then the handle stays readable, and each SockWaitAny
// given it returns at once.
void CWakeUp::Clear() const
{
    uint64_t value = 0;
    if (m_fd >= 0) {
        while (read(m_fd, &value, sizeof(value)) < 0 && errno == EINTR) {
        }
    }
}

SOCKET_HANDLE CWakeUp::Handle() const
{
    return m_fd;
}

// Returns the number of ready items, -1 on failure, or 0 on a time-out or when only pWake fired. A
// negative time-out waits without limit, unlike in SockWaitReadable. The cancel token is not
// consulted; pWake is the way to interrupt.
int SockWaitAny(SOCK_WAIT* pItems, size_t nItems, const CWakeUp* pWake, int nTimeoutMs)
{
    std::vector<pollfd> fds;
    fds.reserve(nItems + 1);
    for (size_t i = 0; i < nItems; ++i) {
        pItems[i].bReady = false;
        fds.push_back({pItems[i].pSocket->Fd(), static_cast<short>(pItems[i].bWrite ? POLLOUT : POLLIN), 0});
    }
    // Goes last, so fds[i] still belongs to pItems[i] and the count below leaves it out.
    if (pWake != nullptr && pWake->IsOpen())
        fds.push_back({pWake->Handle(), POLLIN, 0});
    const uint64_t deadline = TickCountMs() + static_cast<uint64_t>(nTimeoutMs < 0 ? 0 : nTimeoutMs);
    for (;;) {
        int nLeft = -1;
        if (nTimeoutMs >= 0) {
            const uint64_t now = TickCountMs();
            nLeft = now >= deadline ? 0 : static_cast<int>(deadline - now);
        }
        const int rc = poll(fds.data(), fds.size(), nLeft);
        if (rc < 0 && errno == EINTR)
            continue;
        if (rc < 0) {
            SetLastFromErrno(-1);
            return -1;
        }
        int nReady = 0;
        for (size_t i = 0; i < nItems; ++i) {
            // Errors and hang-ups mark an item ready too, so the caller finds them on its next
            // call.
            if (fds[i].revents != 0) {
                pItems[i].bReady = true;
                ++nReady;
            }
        }
        return nReady;
    }
}

// Best effort, with failures ignored. With a soft limit of 1024, a hard one of 4096 and 2000
// sockets wanted, the soft limit becomes 4096, which needs no privileges. Other open files count
// against it too.
void SockRaiseSocketLimit(size_t nSockets)
{
    rlimit rl{};
    if (getrlimit(RLIMIT_NOFILE, &rl) != 0)
        return;
    if (rl.rlim_cur >= static_cast<rlim_t>(nSockets) || rl.rlim_cur == rl.rlim_max)
        return;
    rl.rlim_cur = rl.rlim_max;
    setrlimit(RLIMIT_NOFILE, &rl);
}

// The steady clock never jumps when the system time is set, which the deadlines here depend on.
// Only differences between two values have meaning.
uint64_t TickCountMs()
{
    using namespace std::chrono;
    return static_cast<uint64_t>(duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count());
}
