// The socket calls on POSIX sockets (Linux). Error numbers are errno values
// mapped to the socket library's own in one place (SockErrorFromErrno); a
// cancel shuts the socket down, which wakes every call blocked on it.
#include <fcntl.h>
#include <linux/errqueue.h>
#include <linux/sockios.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

#include "net/socket.h"
#include "net/socket_platform.h"

namespace {

// Maps errno right after the failing call. A would-block on a blocking socket
// comes from its time-out (SO_RCVTIMEO, SO_SNDTIMEO) and reads as 10060; fd -1
// when the call had no socket.
int SetLastFromErrno(int fd)
{
    // Copied before the fcntl below, which can overwrite errno.
    const int e = errno;
    if (e == EAGAIN || e == EWOULDBLOCK) {
        // With fd -1 the flags read as 0, and a failing fcntl gives -1; both end as the time-out
        // number, since only a proven O_NONBLOCK makes it would-block.
        const int flags = fd >= 0 ? fcntl(fd, F_GETFL) : 0;
        return SockSetLastError((flags >= 0 && (flags & O_NONBLOCK) != 0) ? WSAEWOULDBLOCK : WSAETIMEDOUT);
    }
    return SockSetLastError(SockErrorFromErrno(e));
}

int SetTimeout(const CSocket& s, int nOption, int nMs)
{
    // 1500 ms becomes 1 s and 500000 us. A value of 0 gives {0, 0}, which the system takes as no
    // time-out at all.
    const timeval tv{nMs / 1000, (nMs % 1000) * 1000};
    return SockResult(setsockopt(s.Fd(), SOL_SOCKET, nOption, &tv, sizeof(tv)), s);
}

// The result of a call made with MSG_DONTWAIT: a would-block is one, whatever
// the socket's mode.
ssize_t NowResult(ssize_t n, const CSocket& s)
{
    // A count of 0 or more passes through and leaves the last error as it was, so callers may read
    // it only after a negative result.
    if (n < 0) {
        if (errno == EAGAIN || errno == EWOULDBLOCK)
            SockSetLastError(WSAEWOULDBLOCK);
        else
            SetLastFromErrno(s.Fd());
    }
    return n;
}

} // namespace

// ---- what the shared logic takes from here ----

bool SockLibraryStarted()
{
    return true;
}

SOCKET_HANDLE SockOpenHandle(int nType)
{
    // SOCK_CLOEXEC is set in the same call: a separate fcntl would leave a gap in which another
    // thread could start a program that inherits the socket.
    const int fd = socket(AF_INET, nType | SOCK_CLOEXEC, 0);
    if (fd < 0)
        SetLastFromErrno(-1);
    return fd;
}

void SockCloseHandle(SOCKET_HANDLE h)
{
    const int nSaved = errno;
    ::close(h);
    // A close that fails with EINTR is not repeated: Linux has released the descriptor by then,
    // and its number may already belong to another thread.
    errno = nSaved;
}

void SockCancelHandle(SOCKET_HANDLE h)
{
    // A shutdown and not a close: the number stays taken until the owner closes it, so a thread
    // still using it cannot end up on someone else's descriptor.
    shutdown(h, SHUT_RDWR);
}

int SockResult(int rc, const CSocket& s)
{
    // Takes any rc but 0 as a failure and reads errno, so it must directly follow the system call,
    // and a call with other success values has to be reduced to 0 or -1 first.
    return rc == 0 ? 0 : SetLastFromErrno(s.Fd());
}

int SockErrorFromSystem(int nSystemError)
{
    return SockErrorFromErrno(nSystemError);
}

int SockWaitOnce(const CSocket& s, bool bWrite, int nMs)
{
    pollfd p{s.Fd(), static_cast<short>(bWrite ? POLLOUT : POLLIN), 0};
    const int rc = poll(&p, 1, nMs);
    // poll reports POLLERR and POLLHUP without being asked, so a refused connect or a lost peer
    // counts as ready too; the caller's next call on the socket brings out the error.
    if (rc > 0) {
        // poll itself succeeded here and set no errno, so the error for a descriptor that is not
        // open is given by hand.
        if ((p.revents & POLLNVAL) != 0) {
            SockSetLastError(WSAENOTSOCK);
            return -1;
        }
        return 1;
    }
    if (rc == 0 || errno == EINTR)
        return 0;
    SetLastFromErrno(-1);
    return -1;
}

// ---- errors ----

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
    // Where both names have the same value, as on Linux, a second case label would not compile.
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
    // A send on a connection that is already broken gives EPIPE; callers see the same number as
    // for a reset.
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
    // Keeps an unlisted error distinct from success: EPROTO, 71 on Linux, becomes 10071.
    default: return 10000 + nErrno;
    }
}

// ---- calls that differ ----

int SockSetReuseAddr(const CSocket& s, bool bOn)
{
    const int v = bOn ? 1 : 0;
    // On Linux this lets a bind succeed while old connections of the port wait in TIME_WAIT; it
    // does not let two sockets listen on the same port.
    return SockResult(setsockopt(s.Fd(), SOL_SOCKET, SO_REUSEADDR, &v, sizeof(v)), s);
}

int SockSetRecvTimeout(const CSocket& s, int nMs)
{
    return SetTimeout(s, SO_RCVTIMEO, nMs);
}

int SockSetSendTimeout(const CSocket& s, int nMs)
{
    return SetTimeout(s, SO_SNDTIMEO, nMs);
}

int SockSetQuickAck(const CSocket& s)
{
    const int v = 1;
    // The option does not last: the kernel may return to delayed acknowledgements by itself, so it
    // has to be set again whenever it matters.
    return SockResult(setsockopt(s.Fd(), IPPROTO_TCP, TCP_QUICKACK, &v, sizeof(v)), s);
}

int SockAccept(const CSocket& listener, CSocket* pConnection, sockaddr_in* pPeer)
{
    sockaddr_in peer{};
    socklen_t len = sizeof(peer);
    int fd;
    do {
        // Linux does not pass the listener's O_NONBLOCK on to the new socket, so the connection
        // starts out blocking.
        fd = accept4(listener.Fd(), reinterpret_cast<sockaddr*>(&peer), &len, SOCK_CLOEXEC);
    } while (fd < 0 && errno == EINTR && !OperationCancelled());
    if (fd < 0) {
        // Linux reports a connection that died in the queue with EPROTO too.
        if (errno == EPROTO)
            errno = ECONNABORTED;
        const int nError = SetLastFromErrno(listener.Fd());
        // A cancel shuts the listener down, and accept4 then fails with an error of its own;
        // callers are given WSAEINTR instead, so they can tell a cancel from a broken listener.
        return OperationCancelled() ? SockSetLastError(WSAEINTR) : nError;
    }
    *pConnection = CSocket::Adopt(fd);
    if (pPeer != nullptr)
        *pPeer = peer;
    return 0;
}

int SockSetNonBlocking(const CSocket& s, bool bOn)
{
    int flags = fcntl(s.Fd(), F_GETFL);
    if (flags < 0)
        return SockResult(-1, s);
    // Only O_NONBLOCK changes; the other status flags are written back as read.
    flags = bOn ? (flags | O_NONBLOCK) : (flags & ~O_NONBLOCK);
    return SockResult(fcntl(s.Fd(), F_SETFL, flags) < 0 ? -1 : 0, s);
}

int SockConnect(const CSocket& s, const sockaddr_in& to)
{
    // Not repeated on EINTR: the interrupted connect goes on in the kernel, and a second call
    // would not start afresh. On a non-blocking socket the usual result is WSAEWOULDBLOCK, from
    // EINPROGRESS.
    return SockResult(connect(s.Fd(), reinterpret_cast<const sockaddr*>(&to), sizeof(to)), s);
}

int SockConnectAndSend(const CSocket& s, const sockaddr_in& to, const void* pData, size_t nLen)
{
    ssize_t n;
    do {
        // Connects and sends in one call: with a Fast Open cookie from an earlier connection the
        // data can travel in the SYN, otherwise the kernel does a normal handshake first.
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
        return SockResult(-1, s);
    // The kernel may take only part of the data: of 4000 bytes with n = 1400, the remaining 2600
    // go out from offset 1400.
    if (static_cast<size_t>(n) < nLen)
        return SockSendAll(s, static_cast<const uint8_t*>(pData) + n, nLen - static_cast<size_t>(n));
    return 0;
}

ssize_t SockRecvNow(const CSocket& s, void* pBuf, size_t nLen)
{
    ssize_t n;
    do {
        // Never blocks, so the loop needs no look at the cancel token, unlike SockRecv.
        n = recv(s.Fd(), pBuf, nLen, MSG_DONTWAIT);
    } while (n < 0 && errno == EINTR);
    return NowResult(n, s);
}

ssize_t SockSendNow(const CSocket& s, const void* pData, size_t nLen)
{
    ssize_t n;
    do {
        n = send(s.Fd(), pData, nLen, MSG_NOSIGNAL | MSG_DONTWAIT);
    } while (n < 0 && errno == EINTR);
    return NowResult(n, s);
}

ssize_t SockSend(const CSocket& s, const void* pData, size_t nLen)
{
    ssize_t n;
    do {
        // Without MSG_NOSIGNAL a send on a broken connection would raise SIGPIPE, which by default
        // ends the process. The count returned can be less than nLen.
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
        // With MSG_TRUNC in nFlags a datagram socket returns the datagram's full length, which can
        // be more than nLen; only nLen bytes are in the buffer.
        n = recv(s.Fd(), pBuf, nLen, nFlags);
    } while (n < 0 && errno == EINTR && !OperationCancelled());
    if (n < 0)
        SetLastFromErrno(s.Fd());
    else if (n == 0 && OperationCancelled())
        SockSetLastError(WSAEINTR);   // the cancel's shutdown ended the stream, not the peer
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
        // The call overwrites len with the size of the address, so it is set again for each try.
        socklen_t len = sizeof(*pFrom);
        std::memset(pFrom, 0, sizeof(*pFrom));
        n = recvfrom(s.Fd(), pBuf, nLen, nFlags, reinterpret_cast<sockaddr*>(pFrom), &len);
    } while (n < 0 && errno == EINTR && !OperationCancelled());
    if (n < 0)
        SetLastFromErrno(s.Fd());
    return n;
}

int SockReportUnreachable(const CSocket& s)
{
    const int v = 1;
    // Linux then queues ICMP errors together with the address they concern, even for an
    // unconnected socket; SockRecvDatagram relies on that queue.
    return SockResult(setsockopt(s.Fd(), IPPROTO_IP, IP_RECVERR, &v, sizeof(v)), s);
}

namespace {

// Takes the oldest entry of the socket's error queue: the ICMP answer, and the
// address and port of the datagram it answered. False when the queue is empty.
bool TakeQueuedError(int fd, sockaddr_in* pTo, int* pnErrno)
{
    char abControl[512];
    char byPayload = 0;
    // The queue also returns the payload of the datagram that failed; one byte of room is enough,
    // as the rest is dropped and nobody reads it.
    iovec iov{&byPayload, 1};
    msghdr msg{};
    std::memset(pTo, 0, sizeof(*pTo));
    // For the error queue the name is the destination of the original datagram, not the sender of
    // the ICMP message.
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
            // Copied out because the control buffer is a plain char array with no promise of
            // alignment for the struct.
            std::memcpy(&err, CMSG_DATA(c), sizeof(err));
            *pnErrno = static_cast<int>(err.ee_errno);
        }
    }
    // Without an IP_RECVERR entry the errno stays 0, which SockRecvDatagram treats like the
    // answers it does not name.
    return true;
}

} // namespace

ssize_t SockRecvDatagram(const CSocket& s, void* pBuf, size_t nLen, sockaddr_in* pFrom, bool* pbCut)
{
    *pbCut = false;
    iovec iov{pBuf, nLen};
    msghdr msg{};
    ssize_t n;
    do {
        std::memset(pFrom, 0, sizeof(*pFrom));
        // recvmsg writes its results into msg, the name length among them, so each try starts from
        // a fresh one.
        msg = msghdr{};
        msg.msg_name = pFrom;
        msg.msg_namelen = sizeof(*pFrom);
        msg.msg_iov = &iov;
        msg.msg_iovlen = 1;
        n = recvmsg(s.Fd(), &msg, 0);
    } while (n < 0 && errno == EINTR && !OperationCancelled());
    if (n >= 0) {
        *pbCut = (msg.msg_flags & MSG_TRUNC) != 0;
        // A 1500-byte datagram read into 512 bytes gives n = 512 with *pbCut true; the other 988
        // bytes are lost.
        return n;
    }
    if (errno != ECONNREFUSED && errno != EHOSTUNREACH && errno != ENETUNREACH && errno != EPROTO) {
        SetLastFromErrno(s.Fd());
        return n;
    }
    // An ICMP answer to one of the socket's datagrams (IP_RECVERR): a closed
    // port reads as Winsock reports it; the rest Winsock keeps to itself.
    int nIcmpErrno = errno;
    sockaddr_in to{};
    // The failed receive only reported the error; its queue entry is still there and is taken
    // here, as it alone tells which destination failed. With an empty queue the errno saved above
    // decides and the address stays zero.
    if (!TakeQueuedError(s.Fd(), &to, &nIcmpErrno))
        std::memset(&to, 0, sizeof(to));
    if (nIcmpErrno == ECONNREFUSED) {
        *pFrom = to;
        SockSetLastError(WSAECONNRESET);
    } else {
        // Can come from a blocking socket as well: it means that no datagram was received and the
        // caller may simply receive again.
        SockSetLastError(WSAEWOULDBLOCK);
    }
    return -1;
}

int SockReadableBytes(const CSocket& s, size_t* pnBytes)
{
    int n = 0;
    // On a stream this is all that waits to be read; on a datagram socket it is the size of the
    // next datagram only.
    const int rc = SockResult(ioctl(s.Fd(), FIONREAD, &n), s);
    *pnBytes = rc == 0 && n > 0 ? static_cast<size_t>(n) : 0;
    return rc;
}

int SockUnsentBytes(const CSocket& s, size_t* pnBytes)
{
    int n = 0;
    // For TCP the count covers everything the peer has not acknowledged, both bytes in flight and
    // bytes not yet sent.
    const int rc = SockResult(ioctl(s.Fd(), SIOCOUTQ, &n), s);
    *pnBytes = rc == 0 && n > 0 ? static_cast<size_t>(n) : 0;
    return rc;
}

int SockShutdownSend(const CSocket& s)
{
    // Data already queued still goes out before the end of the stream, and receiving goes on
    // working.
    return SockResult(shutdown(s.Fd(), SHUT_WR), s);
}

int SockShutdownBoth(const CSocket& s)
{
    return SockResult(shutdown(s.Fd(), SHUT_RDWR), s);
}

// ---- waits on several sockets ----

int CWakeUp::Open()
{
    Close();
    // EFD_NONBLOCK lets Clear return at once when nothing was signalled and keeps Wake from
    // blocking on a full counter.
    m_handle = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (m_handle < 0)
        return SetLastFromErrno(-1);
    return 0;
}

void CWakeUp::Wake() const
{
    if (m_handle < 0)
        return;
    // An eventfd takes whole 8-byte values and adds them up: three wakes before a Clear leave 3,
    // and they end as one wake-up.
    const uint64_t one = 1;
    // A counter at its limit is signalled already.
    while (write(m_handle, &one, sizeof(one)) < 0 && errno == EINTR) {
    }
}

void CWakeUp::Clear() const
{
    uint64_t value = 0;
    if (m_handle >= 0) {
        // One read returns the whole counter and resets it to 0; a wake that comes after it stays
        // for the next wait. SockWaitAny does not clear, so until this runs each further wait
        // returns at once.
        while (read(m_handle, &value, sizeof(value)) < 0 && errno == EINTR) {
        }
    }
}

int SockWaitAny(SOCK_WAIT* pItems, size_t nItems, const CWakeUp* pWake, int nTimeoutMs)
{
    std::vector<pollfd> fds;
    fds.reserve(nItems + 1);
    for (size_t i = 0; i < nItems; ++i) {
        pItems[i].bReady = false;
        // Entry i of fds belongs to pItems[i]; the wake-up goes in last, so the result loop can
        // stop at nItems.
        fds.push_back({pItems[i].pSocket->Fd(), static_cast<short>(pItems[i].bWrite ? POLLOUT : POLLIN), 0});
    }
    if (pWake != nullptr && pWake->IsOpen())
        fds.push_back({pWake->Handle(), POLLIN, 0});
    // Fixed once, so that signals restarting the poll do not lengthen the wait. A negative
    // time-out waits without end and does not use it.
    const uint64_t qwDeadline = DeadlineAfterMs(nTimeoutMs);
    for (;;) {
        const int rc = poll(fds.data(), fds.size(), nTimeoutMs < 0 ? -1 : MsUntil(qwDeadline));
        if (rc < 0 && errno == EINTR)
            continue;
        if (rc < 0) {
            SetLastFromErrno(-1);
            return -1;
        }
        int nReady = 0;
        for (size_t i = 0; i < nItems; ++i) {
            // Errors and hang-ups count as ready too, whichever direction was asked for.
            if (fds[i].revents != 0) {
                pItems[i].bReady = true;
                ++nReady;
            }
        }
        // The wake-up is not counted: 0 means either that it was signalled or that the time ran
        // out.
        return nReady;
    }
}

void SockRaiseSocketLimit(size_t nSockets)
{
    rlimit rl{};
    if (getrlimit(RLIMIT_NOFILE, &rl) != 0)
        return;
    // Nothing to do when the soft limit suffices or already equals the hard one, above which an
    // ordinary process cannot go.
    if (rl.rlim_cur >= static_cast<rlim_t>(nSockets) || rl.rlim_cur == rl.rlim_max)
        return;
    // Goes to the hard limit rather than to nSockets, since files and other descriptors count too:
    // with 1024 soft, 4096 hard and 2000 wanted, it becomes 4096.
    rl.rlim_cur = rl.rlim_max;
    setrlimit(RLIMIT_NOFILE, &rl);
}
