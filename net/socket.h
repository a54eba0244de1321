#pragma once
// The socket layer: RAII ownership of descriptors, the socket library's error
// numbers (10035, 10060, ...) mapped from errno in one place, and a cancel
// token that lets the window stop a worker's sockets when it closes.
// On Windows the same calls run on Winsock 2 (socket_win.cpp), whose error
// numbers are these very numbers.
#include "net/sockaddr.h"

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <set>

// Error numbers as the units' socket library reports them. Result codes 1 to 4
// of an upload never collide with these, and "ネットワークエラー:10060" reads
// the same everywhere. Winsock's own header defines the same names.
#ifndef _WIN32
enum : int {
    WSAEINTR = 10004,
    WSAEBADF = 10009,
    WSAEACCES = 10013,
    WSAEFAULT = 10014,
    WSAEINVAL = 10022,
    WSAEMFILE = 10024,
    WSAEWOULDBLOCK = 10035,
    WSAEINPROGRESS = 10036,
    WSAEALREADY = 10037,
    WSAENOTSOCK = 10038,
    WSAEDESTADDRREQ = 10039,
    WSAEMSGSIZE = 10040,
    WSAEPROTOTYPE = 10041,
    WSAENOPROTOOPT = 10042,
    WSAEPROTONOSUPPORT = 10043,
    WSAEOPNOTSUPP = 10045,
    WSAEAFNOSUPPORT = 10047,
    WSAEADDRINUSE = 10048,
    WSAEADDRNOTAVAIL = 10049,
    WSAENETDOWN = 10050,
    WSAENETUNREACH = 10051,
    WSAENETRESET = 10052,
    WSAECONNABORTED = 10053,
    WSAECONNRESET = 10054,
    WSAENOBUFS = 10055,
    WSAEISCONN = 10056,
    WSAENOTCONN = 10057,
    WSAESHUTDOWN = 10058,
    WSAETIMEDOUT = 10060,
    WSAECONNREFUSED = 10061,
    WSAEHOSTDOWN = 10064,
    WSAEHOSTUNREACH = 10065,
};

// Maps an errno value to the socket library's number. Unknown values map to
// 10000 + errno, which still never collides with result codes 1 to 4.
int SockErrorFromErrno(int nErrno);
#endif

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
    // Sleeps for nMs milliseconds or until the token is cancelled. Returns false when cancelled.
    bool Sleep(int nMs);

private:
    std::atomic<bool> m_bCancelled{false};
    std::mutex m_mutex;
    std::condition_variable m_cv;
    std::set<SOCKET_HANDLE> m_fds;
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
// The pending error of the socket (SO_ERROR), mapped; 0 when there is none.
int SockPendingError(const CSocket& s);
int SockListen(const CSocket& s, int nBacklog);

// Data calls: the byte count, or -1 with SockLastError() set. Every send uses
// MSG_NOSIGNAL so that a peer that has gone away never kills the process.
// With MSG_TRUNC a datagram longer than nLen gives a count above nLen (its true
// length on Linux; Winsock does not tell it) instead of a cut one.
ssize_t SockSend(const CSocket& s, const void* pData, size_t nLen);
ssize_t SockRecv(const CSocket& s, void* pBuf, size_t nLen, int nFlags = 0);
ssize_t SockSendTo(const CSocket& s, const void* pData, size_t nLen, const sockaddr_in& to);
ssize_t SockRecvFrom(const CSocket& s, void* pBuf, size_t nLen, sockaddr_in* pFrom, int nFlags = 0);
// One datagram into a buffer of nLen bytes. A datagram longer than that is cut:
// the first nLen bytes and the sender are filled in, and *pbCut is set (what the
// socket library reports as 10040). Otherwise as SockRecvFrom.
ssize_t SockRecvDatagram(const CSocket& s, void* pBuf, size_t nLen, sockaddr_in* pFrom, bool* pbCut);

// A stream's state without waiting. 0, or the error number.
// Bytes received and not yet read.
int SockReadableBytes(const CSocket& s, size_t* pnBytes);
// Bytes sent (or queued to send) that the peer has not acknowledged yet.
int SockUnsentBytes(const CSocket& s, size_t* pnBytes);
// Stops sending: the peer reads the end of the stream after the last byte sent,
// and the receiving side stays open.
int SockShutdownSend(const CSocket& s);

// Waits until the socket is readable (or writable). Returns 1 when ready, 0 on
// time-out, -1 when the wait fails or the operation is cancelled.
int SockWaitReadable(const CSocket& s, int nTimeoutMs);
int SockWaitWritable(const CSocket& s, int nTimeoutMs);

// Milliseconds of a monotonic clock, the counterpart of the tick count.
uint64_t TickCountMs();
