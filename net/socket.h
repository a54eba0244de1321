#pragma once
// The socket layer: RAII ownership of descriptors, the socket library's error
// numbers (10035, 10060, ...; named in sockaddr.h) mapped from errno in one
// place, and a cancel token that lets the window stop a worker's sockets when
// it closes.
// socket_common.cpp holds what every platform shares; socket_posix.cpp and
// socket_windows.cpp (Winsock 2, whose error numbers are these very numbers)
// hold the system calls, closing, shutdown and cancel.
#include "net/sockaddr.h"

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>
#include <set>
#include <string>

// The error of the last failed socket call on this thread (errno mapped, or Winsock's own).
// A would-block on a socket that has a receive time-out is reported as 10060,
// so a receive that runs into SO_RCVTIMEO reads as a time-out.
int SockLastError();

// Cancelling a token shuts down every socket registered with it, so blocking
// calls and waits on them return at once, and wakes CancellableSleep.
class CCancelToken {
public:
    void Cancel();
    bool IsCancelled() const { return m_bCancelled.load(std::memory_order_acquire); }
    void Register(SOCKET_HANDLE fd);
    void Unregister(SOCKET_HANDLE fd);
    // Cancelling this token cancels pChild too, until Unlink: an operation with a
    // token of its own (a search with a deadline) still stops with its caller's.
    // A child linked to a token already cancelled is cancelled at once. Unlink
    // before the child goes.
    void Link(CCancelToken* pChild);
    void Unlink(CCancelToken* pChild);
    // Sleeps for nMs milliseconds or until the token is cancelled. Returns false when cancelled.
    bool Sleep(int nMs);

private:
    std::atomic<bool> m_bCancelled{false};
    std::mutex m_mutex;
    std::condition_variable m_cv;
    std::set<SOCKET_HANDLE> m_fds;
    std::set<CCancelToken*> m_children;
};

// Sockets created on a thread while a scope is active register with its token.
class CCancelScope {
public:
    explicit CCancelScope(CCancelToken* pToken);
    ~CCancelScope();
    CCancelScope(const CCancelScope&) = delete;
    CCancelScope& operator=(const CCancelScope&) = delete;

private:
    CCancelToken* m_pPrevious;
};

// The token of the current thread, or nullptr.
CCancelToken* CurrentCancelToken();
// True when the current thread's operation has been cancelled.
bool OperationCancelled();
// Sleeps, or returns early (false) when the current thread's token is cancelled.
bool CancellableSleep(int nMs);

// Owns one socket descriptor and closes it on every path.
class CSocket {
public:
    CSocket() = default;
    ~CSocket() { Close(); }
    CSocket(CSocket&& other) noexcept;
    CSocket& operator=(CSocket&& other) noexcept;
    CSocket(const CSocket&) = delete;
    CSocket& operator=(const CSocket&) = delete;

    // An IPv4 socket of the given type (SOCK_STREAM or SOCK_DGRAM). Check Valid();
    // on failure SockLastError() tells why.
    static CSocket Create(int nType);
    // Takes over a descriptor, for instance one returned by accept.
    static CSocket Adopt(SOCKET_HANDLE fd);

    bool Valid() const { return m_fd != INVALID_SOCKET_HANDLE; }
    SOCKET_HANDLE Fd() const { return m_fd; }
    void Close();

private:
    explicit CSocket(SOCKET_HANDLE fd, CCancelToken* pToken) : m_fd(fd), m_pToken(pToken) {}
    SOCKET_HANDLE m_fd = INVALID_SOCKET_HANDLE;
    CCancelToken* m_pToken = nullptr;
};

// Fills an IPv4 socket address from dotted text and a port. False when the text is not an address.
bool MakeSockAddr(const char* pszAddr, uint16_t wPort, sockaddr_in* pSa);
// Dotted-decimal text of a network-order address into a buffer of at least 16 bytes.
void AddrToText(uint32_t dwAddrNet, char* pszOut);

// Thin calls that return 0 on success, or the socket library's error number.
int SockBind(const CSocket& s, const char* pszAddr, uint16_t wPort);
int SockSetReuseAddr(const CSocket& s, bool bOn);
int SockSetRecvTimeout(const CSocket& s, int nMs);
int SockSetNonBlocking(const CSocket& s, bool bOn);
int SockSetBroadcast(const CSocket& s, bool bOn);
// The socket's receive buffer in bytes (SO_RCVBUF); the system may round it.
int SockSetRecvBuffer(const CSocket& s, int nBytes);
int SockLocalPort(const CSocket& s, uint16_t* pwPort);
// Starts or makes a connection. On a non-blocking socket a connection in
// progress reports 10035 (would block).
int SockConnect(const CSocket& s, const sockaddr_in& to);
// Makes a connection on a blocking socket and sends pData with it: on Linux the
// bytes leave with the handshake (TCP Fast Open's connect), so they are at the
// peer before its accept returns; elsewhere, or where the system refuses that,
// a plain connect and send. The send time-out bounds the connect. 0, or the
// error number.
int SockConnectAndSend(const CSocket& s, const sockaddr_in& to, const void* pData, size_t nLen);
// The pending error of the socket (SO_ERROR), mapped; 0 when there is none.
int SockPendingError(const CSocket& s);
int SockListen(const CSocket& s, int nBacklog);
// Send time-out (SO_SNDTIMEO): a send that cannot go on for nMs fails with 10060.
int SockSetSendTimeout(const CSocket& s, int nMs);
// Acknowledges what arrives at once instead of delaying the acknowledgement, for
// a peer that sends two answers back to back (TCP_QUICKACK on Linux, where it
// holds until the next delayed acknowledgement; Winsock has nothing to set).
int SockSetQuickAck(const CSocket& s);
// Sends small writes at once (TCP_NODELAY).
int SockSetNoDelay(const CSocket& s, bool bOn);
// A close that follows resets the connection instead of ending it in order
// (SO_LINGER with no time).
int SockSetResetOnClose(const CSocket& s);
// The connected peer's address.
int SockPeerAddr(const CSocket& s, sockaddr_in* pPeer);

// Sets up a created stream socket as a listener: address reuse when asked
// (a fixed port is free again while old connections wait out TIME_WAIT; no
// second listener ever shares it), bind, the port bound (into *pwBound when
// not null) and listen. trace, when set, receives the steps as they happen:
// "bind \"<address>\":", "ok\r\n", "getsockname :", "ok: localPort = <port>\r\n",
// "listen :". 0, or the error of the step that failed.
int SockSetUpListener(const CSocket& s, const char* pszAddr, uint16_t wPort, int nBacklog, bool bReuseAddr,
                      uint16_t* pwBound, const std::function<void(const std::string&)>& trace = {});

// Takes one connection waiting on a listener: 0 with *pConnection (and *pPeer
// when not null) filled in; 10035 when none waits on a non-blocking listener;
// 10053 for a connection that went away before it was taken; else the error.
int SockAccept(const CSocket& listener, CSocket* pConnection, sockaddr_in* pPeer = nullptr);

// Data calls: the byte count, or -1 with SockLastError() set. Every send uses
// MSG_NOSIGNAL so that a peer that has gone away never kills the process.
// With MSG_TRUNC a datagram longer than nLen gives a count above nLen (its true
// length on Linux; Winsock does not tell it) instead of a cut one.
ssize_t SockSend(const CSocket& s, const void* pData, size_t nLen);
ssize_t SockRecv(const CSocket& s, void* pBuf, size_t nLen, int nFlags = 0);
ssize_t SockSendTo(const CSocket& s, const void* pData, size_t nLen, const sockaddr_in& to);
ssize_t SockRecvFrom(const CSocket& s, void* pBuf, size_t nLen, sockaddr_in* pFrom, int nFlags = 0);
// Lets a datagram socket learn that a datagram it sent met a closed port: the
// next receive then fails with 10054, as Winsock reports it by default (Linux
// needs IP_RECVERR for it on a socket that is not connected). 0, or the error.
int SockReportUnreachable(const CSocket& s);
// One datagram into a buffer of nLen bytes. A datagram longer than that is cut:
// the first nLen bytes and the sender are filled in, and *pbCut is set (what the
// socket library reports as 10040). A port-unreachable answer (see
// SockReportUnreachable) fails with 10054, with *pFrom the address and port the
// refused datagram went to when the system tells it (else all zero); other
// unreachable answers are not reported (10035). Otherwise as SockRecvFrom.
ssize_t SockRecvDatagram(const CSocket& s, void* pBuf, size_t nLen, sockaddr_in* pFrom, bool* pbCut);
// Sends every byte, going on after partial sends. 0, or the error number.
int SockSendAll(const CSocket& s, const void* pData, size_t nLen);
// A receive or send on a blocking socket that does not wait: -1 with
// SockLastError() 10035 when it would have to. The socket stays blocking (on
// Winsock the mode is switched for the one call, so only the thread that owns
// the socket may make these calls).
ssize_t SockRecvNow(const CSocket& s, void* pBuf, size_t nLen);
ssize_t SockSendNow(const CSocket& s, const void* pData, size_t nLen);

// A stream's state without waiting. 0, or the error number.
// Bytes received and not yet read.
int SockReadableBytes(const CSocket& s, size_t* pnBytes);
// Bytes sent (or queued to send) that the peer has not acknowledged yet. The
// count stays known after the peer has reset the connection. 10045 when the
// system cannot tell (Windows before 10 1703, Wine).
int SockUnsentBytes(const CSocket& s, size_t* pnBytes);
// Stops sending: the peer reads the end of the stream after the last byte sent,
// and the receiving side stays open.
int SockShutdownSend(const CSocket& s);
// Stops both directions: a thread blocked on the socket returns at once.
int SockShutdownBoth(const CSocket& s);

// Waits until the socket is readable (or writable). Returns 1 when ready, 0 on
// time-out, -1 when the wait fails or the operation is cancelled.
int SockWaitReadable(const CSocket& s, int nTimeoutMs);
int SockWaitWritable(const CSocket& s, int nTimeoutMs);

// A wake-up that waits on several sockets watch beside them. Wake() may be
// called from any thread; the wake-up stays signalled until Clear().
class CWakeUp {
public:
    CWakeUp() = default;
    ~CWakeUp();
    CWakeUp(const CWakeUp&) = delete;
    CWakeUp& operator=(const CWakeUp&) = delete;

    // 0, or the error number.
    int Open();
    bool IsOpen() const;
    void Close();
    void Wake() const;
    void Clear() const;

    // What a wait watches.
    SOCKET_HANDLE Handle() const;

private:
    // An event counter on Linux; on Windows a datagram socket that sends to
    // itself on the loopback address.
    SOCKET_HANDLE m_handle = INVALID_SOCKET_HANDLE;
};

// One socket of a wait on several: readable (or writable when bWrite) sets bReady.
struct SOCK_WAIT {
    const CSocket* pSocket = nullptr;
    bool bWrite = false;
    bool bReady = false;
};

// Waits until one of the sockets is ready, the wake-up (when not null) is
// signalled, or nTimeoutMs passes (negative: no limit). Returns the number of
// ready sockets (0 on time-out or wake-up alone), or -1 with SockLastError() set.
// A failed connect counts as ready for writing, a closed or reset connection as
// readable. The cancel token plays no part here: the wake-up is the way out.
int SockWaitAny(SOCK_WAIT* pItems, size_t nItems, const CWakeUp* pWake, int nTimeoutMs);

// Lets the process hold at least nSockets sockets at once where the system
// limits it (the descriptor limit on Linux, raised as far as allowed).
void SockRaiseSocketLimit(size_t nSockets);

// Milliseconds of a monotonic clock, the counterpart of the tick count.
uint64_t TickCountMs();
// The time on TickCountMs()'s clock nMs from now (a negative nMs counts as 0).
uint64_t DeadlineAfterMs(int nMs);
// Milliseconds left until qwDeadline on TickCountMs()'s clock: 0 once it has
// passed, at most INT_MAX.
int MsUntil(uint64_t qwDeadline);
