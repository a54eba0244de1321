// The socket calls on Winsock 2. Error numbers are Winsock's own, which are the
// numbers the rest of the program speaks. A cancel shuts the registered sockets
// down and cancels their pending calls (CancelIoEx), so a thread blocked in a
// receive, send, accept or connect returns at once; waits look at the token at
// least every CANCEL_CHECK_MS, since a shut-down socket is not always signalled.
#include <windows.h>

#include <chrono>
#include <climits>
#include <cstring>
#include <thread>
#include <vector>

#include "net/socket.h"
#include "net/socket_platform.h"

namespace {

constexpr int CANCEL_CHECK_MS = 50;

// The one version of Winsock the program asks for.
constexpr WORD WINSOCK_VERSION_WANTED = MAKEWORD(2, 2);

// The connection's TCP statistics (SIO_TCP_INFO, Windows 10 1703 on), which
// this MinGW's headers do not have yet; the layout is the system's own.
constexpr DWORD QUIVO_SIO_TCP_INFO = _WSAIORW(IOC_VENDOR, 39);
struct QUIVO_TCP_INFO_V0 {
    int State;
    ULONG Mss;
    ULONG64 ConnectionTimeMs;
    BOOLEAN TimestampsEnabled;
    ULONG RttUs;
    ULONG MinRttUs;
    ULONG BytesInFlight;
    ULONG Cwnd;
    ULONG SndWnd;
    ULONG RcvWnd;
    ULONG RcvBuf;
    ULONG64 BytesOut;
    ULONG64 BytesIn;
    ULONG BytesReordered;
    ULONG BytesRetrans;
    ULONG FastRetrans;
    ULONG DupAcksIn;
    ULONG TimeoutEpisodes;
    UCHAR SynRetrans;
};

int SetLastFromWsa()
{
    return SockSetLastError(WSAGetLastError());
}

int LengthArg(size_t nLen)
{
    return nLen > static_cast<size_t>(INT_MAX) ? INT_MAX : static_cast<int>(nLen);
}

int SetTimeout(const CSocket& s, int nOption, int nMs)
{
    const DWORD dwMs = nMs < 0 ? 0 : static_cast<DWORD>(nMs);
    return SockResult(setsockopt(s.Fd(), SOL_SOCKET, nOption, reinterpret_cast<const char*>(&dwMs), sizeof(dwMs)), s);
}

// Winsock may refuse to shut down an unconnected datagram socket, and
// CancelIoEx reaches only calls already waiting: a call made after the cancel
// fails here instead of blocking.
bool Cancelled()
{
    if (!OperationCancelled())
        return false;
    SockSetLastError(WSAEINTR);
    return true;
}

// A datagram longer than the buffer: Winsock fills the buffer, drops the rest
// and fails with 10040. With MSG_TRUNC the caller asked to see it as longer.
ssize_t CutDatagram(size_t nLen, int nFlags)
{
    if ((nFlags & MSG_TRUNC) != 0 && SockLastError() == WSAEMSGSIZE)
        return static_cast<ssize_t>(nLen) + 1;
    return -1;
}

// A receive or send that does not wait. Winsock has no per-call "don't wait":
// the socket is switched to non-blocking for the one call. Only the thread that
// owns the socket makes these calls.
template <typename CALL>
ssize_t CallNow(const CSocket& s, CALL call)
{
    u_long v = 1;
    ioctlsocket(s.Fd(), FIONBIO, &v);
    const int n = call();
    if (n == SOCKET_ERROR)
        SetLastFromWsa();
    v = 0;
    ioctlsocket(s.Fd(), FIONBIO, &v);
    return n == SOCKET_ERROR ? -1 : n;
}

} // namespace

// ---- what the shared logic takes from here ----

bool SockLibraryStarted()
{
    // Started once per process, before the first socket call, and left running
    // until the process ends.
    static const bool s_bStarted = [] {
        WSADATA data;
        return WSAStartup(WINSOCK_VERSION_WANTED, &data) == 0;
    }();
    return s_bStarted;
}

SOCKET_HANDLE SockOpenHandle(int nType)
{
    if (!SockLibraryStarted()) {
        SockSetLastError(WSASYSNOTREADY);
        return INVALID_SOCKET_HANDLE;
    }
    // Not inheritable: a program started later (a browser, the simulator) must
    // not keep the updater's sockets open.
    const SOCKET h = WSASocketW(AF_INET, nType, 0, nullptr, 0, WSA_FLAG_OVERLAPPED | WSA_FLAG_NO_HANDLE_INHERIT);
    if (h == INVALID_SOCKET)
        SetLastFromWsa();
    return h;
}

void SockCloseHandle(SOCKET_HANDLE h)
{
    const int nSaved = WSAGetLastError();
    closesocket(h);
    WSASetLastError(nSaved);
}

void SockCancelHandle(SOCKET_HANDLE h)
{
    shutdown(h, SD_BOTH);
    CancelIoEx(reinterpret_cast<HANDLE>(h), nullptr);
}

int SockResult(int rc, const CSocket& s)
{
    (void)s;   // Winsock tells the error itself
    return rc == 0 ? 0 : SetLastFromWsa();
}

int SockErrorFromSystem(int nSystemError)
{
    return nSystemError;   // Winsock's numbers are the program's
}

int SockWaitOnce(const CSocket& s, bool bWrite, int nMs)
{
    if (CurrentCancelToken() != nullptr && nMs > CANCEL_CHECK_MS)
        nMs = CANCEL_CHECK_MS;
    fd_set set;
    FD_ZERO(&set);
    FD_SET(s.Fd(), &set);
    fd_set errors;
    FD_ZERO(&errors);
    FD_SET(s.Fd(), &errors);
    timeval tv{nMs / 1000, (nMs % 1000) * 1000};
    // A failed non-blocking connect shows in the error set, where poll would report it as writable.
    const int rc = select(0, bWrite ? nullptr : &set, bWrite ? &set : nullptr, bWrite ? &errors : nullptr, &tv);
    if (rc > 0)
        return 1;
    if (rc < 0) {
        SetLastFromWsa();
        return -1;
    }
    return 0;
}

// ---- calls that differ ----

int SockSetReuseAddr(const CSocket& s, bool bOn)
{
    // Winsock binds a port whose old connections wait in TIME_WAIT anyway, which
    // is all this asks for; its SO_REUSEADDR would also let a second socket take
    // a port that is in use, so it is not set.
    (void)s;
    (void)bOn;
    return 0;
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
    // Winsock acknowledges a second segment at once anyway.
    (void)s;
    return 0;
}

int SockAccept(const CSocket& listener, CSocket* pConnection, sockaddr_in* pPeer)
{
    if (Cancelled())
        return WSAEINTR;
    sockaddr_in peer{};
    int len = sizeof(peer);
    const SOCKET_HANDLE h = accept(listener.Fd(), reinterpret_cast<sockaddr*>(&peer), &len);
    if (h == INVALID_SOCKET) {
        const int nError = SetLastFromWsa();
        return OperationCancelled() ? SockSetLastError(WSAEINTR) : nError;
    }
    // A socket taken from a non-blocking listener is non-blocking too: made blocking like Linux's.
    u_long v = 0;
    ioctlsocket(h, FIONBIO, &v);
    *pConnection = CSocket::Adopt(h);
    if (pPeer != nullptr)
        *pPeer = peer;
    return 0;
}

int SockSetNonBlocking(const CSocket& s, bool bOn)
{
    u_long v = bOn ? 1 : 0;
    return SockResult(ioctlsocket(s.Fd(), FIONBIO, &v), s);
}

int SockConnect(const CSocket& s, const sockaddr_in& to)
{
    if (Cancelled())
        return WSAEINTR;
    return SockResult(connect(s.Fd(), reinterpret_cast<const sockaddr*>(&to), sizeof(to)), s);
}

int SockConnectAndSend(const CSocket& s, const sockaddr_in& to, const void* pData, size_t nLen)
{
    if (int rc = SockConnect(s, to); rc != 0)
        return rc;
    return SockSendAll(s, pData, nLen);
}

ssize_t SockSend(const CSocket& s, const void* pData, size_t nLen)
{
    if (Cancelled())
        return -1;
    const int n = send(s.Fd(), static_cast<const char*>(pData), LengthArg(nLen), 0);
    if (n == SOCKET_ERROR) {
        SetLastFromWsa();
        return -1;
    }
    return n;
}

ssize_t SockRecv(const CSocket& s, void* pBuf, size_t nLen, int nFlags)
{
    if (Cancelled())
        return -1;
    const int n = recv(s.Fd(), static_cast<char*>(pBuf), LengthArg(nLen), nFlags & ~MSG_TRUNC);
    if (n == SOCKET_ERROR) {
        SetLastFromWsa();
        return CutDatagram(nLen, nFlags);
    }
    if (n == 0 && OperationCancelled())
        SockSetLastError(WSAEINTR);   // the cancel's shutdown ended the stream, not the peer
    return n;
}

ssize_t SockSendTo(const CSocket& s, const void* pData, size_t nLen, const sockaddr_in& to)
{
    if (Cancelled())
        return -1;
    const int n = sendto(s.Fd(), static_cast<const char*>(pData), LengthArg(nLen), 0,
                         reinterpret_cast<const sockaddr*>(&to), sizeof(to));
    if (n == SOCKET_ERROR) {
        SetLastFromWsa();
        return -1;
    }
    return n;
}

ssize_t SockRecvFrom(const CSocket& s, void* pBuf, size_t nLen, sockaddr_in* pFrom, int nFlags)
{
    if (Cancelled())
        return -1;
    int len = sizeof(*pFrom);
    std::memset(pFrom, 0, sizeof(*pFrom));
    const int n = recvfrom(s.Fd(), static_cast<char*>(pBuf), LengthArg(nLen), nFlags & ~MSG_TRUNC,
                           reinterpret_cast<sockaddr*>(pFrom), &len);
    if (n == SOCKET_ERROR) {
        SetLastFromWsa();
        return CutDatagram(nLen, nFlags);
    }
    return n;
}

int SockReportUnreachable(const CSocket& s)
{
    // Winsock reports a closed port on the next receive unless told otherwise.
    (void)s;
    return 0;
}

ssize_t SockRecvDatagram(const CSocket& s, void* pBuf, size_t nLen, sockaddr_in* pFrom, bool* pbCut)
{
    *pbCut = false;
    if (Cancelled())
        return -1;
    int len = sizeof(*pFrom);
    std::memset(pFrom, 0, sizeof(*pFrom));
    const int n =
        recvfrom(s.Fd(), static_cast<char*>(pBuf), LengthArg(nLen), 0, reinterpret_cast<sockaddr*>(pFrom), &len);
    if (n == SOCKET_ERROR) {
        // A datagram longer than the buffer: its first nLen bytes are there, the rest is gone.
        if (SetLastFromWsa() == WSAEMSGSIZE) {
            *pbCut = true;
            return static_cast<ssize_t>(nLen);
        }
        return -1;
    }
    return n;
}

ssize_t SockRecvNow(const CSocket& s, void* pBuf, size_t nLen)
{
    return CallNow(s, [&] { return recv(s.Fd(), static_cast<char*>(pBuf), LengthArg(nLen), 0); });
}

ssize_t SockSendNow(const CSocket& s, const void* pData, size_t nLen)
{
    return CallNow(s, [&] { return send(s.Fd(), static_cast<const char*>(pData), LengthArg(nLen), 0); });
}

int SockReadableBytes(const CSocket& s, size_t* pnBytes)
{
    u_long n = 0;
    const int rc = SockResult(ioctlsocket(s.Fd(), FIONREAD, &n), s);
    *pnBytes = rc == 0 ? static_cast<size_t>(n) : 0;
    return rc;
}

int SockUnsentBytes(const CSocket& s, size_t* pnBytes)
{
    // The connection's bytes in flight: sent and not yet acknowledged by the peer.
    *pnBytes = 0;
    DWORD dwVersion = 0;
    QUIVO_TCP_INFO_V0 info{};
    DWORD dwBytes = 0;
    // Windows before 10 1703, and Wine, do not answer the probe; whatever the
    // error, the count is unknown, never a reason to fail a delivered write.
    if (WSAIoctl(s.Fd(), QUIVO_SIO_TCP_INFO, &dwVersion, sizeof(dwVersion), &info, sizeof(info), &dwBytes, nullptr,
                 nullptr) != 0)
        return SockSetLastError(WSAEOPNOTSUPP);
    *pnBytes = static_cast<size_t>(info.BytesInFlight);
    return 0;
}

int SockShutdownSend(const CSocket& s)
{
    return SockResult(shutdown(s.Fd(), SD_SEND), s);
}

int SockShutdownBoth(const CSocket& s)
{
    // A receive already blocked on the socket is not always woken by the shutdown alone.
    const int rc = SockResult(shutdown(s.Fd(), SD_BOTH), s);
    CancelIoEx(reinterpret_cast<HANDLE>(s.Fd()), nullptr);
    return rc;
}

// ---- waits on several sockets ----

int CWakeUp::Open()
{
    Close();
    const SOCKET_HANDLE h = SockOpenHandle(SOCK_DGRAM);
    if (h == INVALID_SOCKET_HANDLE)
        return SockLastError();
    // Bound to a port of its own on the loopback address and connected to it:
    // what it sends, it receives. Wine may report the address bound as 0.0.0.0,
    // so only the port is taken from it.
    sockaddr_in sa;
    MakeSockAddr("127.0.0.1", 0, &sa);
    int len = sizeof(sa);
    u_long v = 1;
    bool bOk = bind(h, reinterpret_cast<sockaddr*>(&sa), sizeof(sa)) == 0 &&
               getsockname(h, reinterpret_cast<sockaddr*>(&sa), &len) == 0;
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bOk = bOk && connect(h, reinterpret_cast<sockaddr*>(&sa), sizeof(sa)) == 0 && ioctlsocket(h, FIONBIO, &v) == 0;
    if (!bOk) {
        const int nError = SetLastFromWsa();
        SockCloseHandle(h);
        return nError;
    }
    m_handle = h;
    return 0;
}

void CWakeUp::Wake() const
{
    // A full queue is signalled already.
    const char c = 1;
    if (IsOpen())
        send(m_handle, &c, 1, 0);
}

void CWakeUp::Clear() const
{
    char buf[64];
    if (IsOpen()) {
        while (recv(m_handle, buf, sizeof(buf), 0) > 0) {
        }
    }
}

namespace {

// A socket set of any size: Winsock reads fd_count and as many entries as it says.
class CSocketSet {
public:
    void Add(SOCKET_HANDLE h) { m_words.push_back(h); }
    fd_set* Get()
    {
        m_words[0] = static_cast<SOCKET>(m_words.size() - 1);
        return reinterpret_cast<fd_set*>(m_words.data());
    }
    bool Empty() const { return m_words.size() == 1; }
    bool Has(SOCKET_HANDLE h) const
    {
        const auto* p = reinterpret_cast<const fd_set*>(m_words.data());
        for (u_int i = 0; i < p->fd_count; ++i) {
            if (p->fd_array[i] == h)
                return true;
        }
        return false;
    }

private:
    // fd_count shares the layout of the first SOCKET-sized word (u_int, padded on 64 bits).
    std::vector<SOCKET> m_words = std::vector<SOCKET>(1, 0);
};

} // namespace

int SockWaitAny(SOCK_WAIT* pItems, size_t nItems, const CWakeUp* pWake, int nTimeoutMs)
{
    CSocketSet readers;
    CSocketSet writers;
    CSocketSet errors;
    for (size_t i = 0; i < nItems; ++i) {
        pItems[i].bReady = false;
        if (pItems[i].bWrite) {
            writers.Add(pItems[i].pSocket->Fd());
            errors.Add(pItems[i].pSocket->Fd());
        } else {
            readers.Add(pItems[i].pSocket->Fd());
        }
    }
    if (pWake != nullptr && pWake->IsOpen())
        readers.Add(pWake->Handle());
    if (readers.Empty() && writers.Empty()) {
        // select refuses empty sets: a plain sleep is the same wait.
        if (nTimeoutMs > 0)
            std::this_thread::sleep_for(std::chrono::milliseconds(nTimeoutMs));
        return 0;
    }
    timeval tv{nTimeoutMs / 1000, (nTimeoutMs % 1000) * 1000};
    const int rc = select(0, readers.Empty() ? nullptr : readers.Get(), writers.Empty() ? nullptr : writers.Get(),
                          errors.Empty() ? nullptr : errors.Get(), nTimeoutMs < 0 ? nullptr : &tv);
    if (rc == SOCKET_ERROR) {
        SetLastFromWsa();
        return -1;
    }
    int nReady = 0;
    for (size_t i = 0; i < nItems; ++i) {
        const SOCKET_HANDLE h = pItems[i].pSocket->Fd();
        if (pItems[i].bWrite ? (writers.Has(h) || errors.Has(h)) : readers.Has(h)) {
            pItems[i].bReady = true;
            ++nReady;
        }
    }
    return nReady;
}

void SockRaiseSocketLimit(size_t nSockets)
{
    (void)nSockets;   // Winsock has no per-process limit to raise
}
