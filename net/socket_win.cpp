// The socket layer on Winsock 2. Error numbers are Winsock's own, which are the
// numbers the rest of the program speaks. A cancel shuts the registered sockets
// down and cancels their pending calls (CancelIoEx), so a thread blocked in a
// receive, send, accept or connect returns at once; waits look at the token at
// least every CANCEL_CHECK_MS, since a shut-down socket is not always signalled.
#include "net/socket.h"

#include <windows.h>

#include <chrono>
#include <climits>
#include <cstdio>
#include <cstring>
#include <thread>
#include <vector>

namespace {

constexpr int CANCEL_CHECK_MS = 50;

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

thread_local CCancelToken* t_pToken = nullptr;
thread_local int t_nLastError = 0;

// Winsock is started once per process, before the first socket call, and left
// running until the process ends.
bool WinsockStarted()
{
    static const bool s_bStarted = [] {
        WSADATA data;
        return WSAStartup(MAKEWORD(2, 2), &data) == 0;
    }();
    return s_bStarted;
}

int SetLast(int nError)
{
    t_nLastError = nError;
    return nError;
}

int SetLastFromWsa()
{
    return SetLast(WSAGetLastError());
}

int ResultOf(int rc)
{
    return rc == 0 ? 0 : SetLastFromWsa();
}

int LengthArg(size_t nLen)
{
    return nLen > static_cast<size_t>(INT_MAX) ? INT_MAX : static_cast<int>(nLen);
}

void ShutAndCancel(SOCKET_HANDLE s)
{
    shutdown(s, SD_BOTH);
    CancelIoEx(reinterpret_cast<HANDLE>(s), nullptr);
}

int WaitFor(const CSocket& s, bool bWrite, int nTimeoutMs)
{
    const uint64_t deadline = TickCountMs() + static_cast<uint64_t>(nTimeoutMs < 0 ? 0 : nTimeoutMs);
    for (;;) {
        if (OperationCancelled()) {
            SetLast(WSAEINTR);
            return -1;
        }
        const uint64_t now = TickCountMs();
        uint64_t nLeft = now >= deadline ? 0 : deadline - now;
        if (t_pToken != nullptr && nLeft > static_cast<uint64_t>(CANCEL_CHECK_MS))
            nLeft = CANCEL_CHECK_MS;
        fd_set set;
        FD_ZERO(&set);
        FD_SET(s.Fd(), &set);
        fd_set errors;
        FD_ZERO(&errors);
        FD_SET(s.Fd(), &errors);
        timeval tv{static_cast<long>(nLeft / 1000), static_cast<long>((nLeft % 1000) * 1000)};
        // A failed non-blocking connect shows in the error set, where poll would report it as writable.
        int rc = select(0, bWrite ? nullptr : &set, bWrite ? &set : nullptr, bWrite ? &errors : nullptr, &tv);
        if (rc > 0) {
            if (OperationCancelled()) {
                SetLast(WSAEINTR);
                return -1;
            }
            return 1;
        }
        if (rc < 0) {
            SetLastFromWsa();
            return -1;
        }
        if (TickCountMs() >= deadline)
            return 0;
    }
}

// Winsock may refuse to shut down an unconnected datagram socket, and
// CancelIoEx reaches only calls already waiting: a call made after the cancel
// fails here instead of blocking.
bool Cancelled()
{
    if (!OperationCancelled())
        return false;
    SetLast(WSAEINTR);
    return true;
}

// A datagram longer than the buffer: Winsock fills the buffer, drops the rest
// and fails with 10040. With MSG_TRUNC the caller asked to see it as longer.
ssize_t CutDatagram(size_t nLen, int nFlags)
{
    if ((nFlags & MSG_TRUNC) != 0 && t_nLastError == WSAEMSGSIZE)
        return static_cast<ssize_t>(nLen) + 1;
    return -1;
}

} // namespace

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
        for (SOCKET_HANDLE s : m_fds)
            ShutAndCancel(s);
        // Under the lock, so that a child is never cancelled after its Unlink.
        for (CCancelToken* pChild : m_children)
            pChild->Cancel();
    }
    m_cv.notify_all();
}

void CCancelToken::Register(SOCKET_HANDLE fd)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_fds.insert(fd);
    if (m_bCancelled.load(std::memory_order_relaxed))
        ShutAndCancel(fd);
}

void CCancelToken::Unregister(SOCKET_HANDLE fd)
{
    // Under the lock, so that Cancel never touches a handle that closesocket
    // has already given back to the system.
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
    std::this_thread::sleep_for(std::chrono::milliseconds(nMs));
    return true;
}

// ---- CSocket ----

CSocket::CSocket(CSocket&& other) noexcept : m_fd(other.m_fd), m_pToken(other.m_pToken)
{
    other.m_fd = INVALID_SOCKET_HANDLE;
    other.m_pToken = nullptr;
}

CSocket& CSocket::operator=(CSocket&& other) noexcept
{
    if (this != &other) {
        Close();
        m_fd = other.m_fd;
        m_pToken = other.m_pToken;
        other.m_fd = INVALID_SOCKET_HANDLE;
        other.m_pToken = nullptr;
    }
    return *this;
}

CSocket CSocket::Create(int nType)
{
    if (!WinsockStarted()) {
        SetLast(WSASYSNOTREADY);
        return CSocket();
    }
    // Not inheritable: a program started later (a browser, the simulator) must
    // not keep the updater's sockets open.
    SOCKET s = WSASocketW(AF_INET, nType, 0, nullptr, 0, WSA_FLAG_OVERLAPPED | WSA_FLAG_NO_HANDLE_INHERIT);
    if (s == INVALID_SOCKET) {
        SetLastFromWsa();
        return CSocket();
    }
    return Adopt(s);
}

CSocket CSocket::Adopt(SOCKET_HANDLE fd)
{
    if (fd == INVALID_SOCKET_HANDLE)
        return CSocket();
    CCancelToken* pToken = t_pToken;
    if (pToken != nullptr)
        pToken->Register(fd);
    return CSocket(fd, pToken);
}

void CSocket::Close()
{
    if (m_fd == INVALID_SOCKET_HANDLE)
        return;
    if (m_pToken != nullptr)
        m_pToken->Unregister(m_fd);
    const int nSaved = WSAGetLastError();
    closesocket(m_fd);
    WSASetLastError(nSaved);
    m_fd = INVALID_SOCKET_HANDLE;
    m_pToken = nullptr;
}

// ---- addresses ----

bool MakeSockAddr(const char* pszAddr, uint16_t wPort, sockaddr_in* pSa)
{
    std::memset(pSa, 0, sizeof(*pSa));
    pSa->sin_family = AF_INET;
    pSa->sin_port = htons(wPort);
    return pszAddr != nullptr && WinsockStarted() && inet_pton(AF_INET, pszAddr, &pSa->sin_addr) == 1;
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
    if (!MakeSockAddr(pszAddr, wPort, &sa))
        return SetLast(WSAEADDRNOTAVAIL);
    return ResultOf(bind(s.Fd(), reinterpret_cast<sockaddr*>(&sa), sizeof(sa)));
}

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
    DWORD dwMs = nMs < 0 ? 0 : static_cast<DWORD>(nMs);
    return ResultOf(setsockopt(s.Fd(), SOL_SOCKET, SO_RCVTIMEO, reinterpret_cast<const char*>(&dwMs), sizeof(dwMs)));
}

int SockSetSendTimeout(const CSocket& s, int nMs)
{
    DWORD dwMs = nMs < 0 ? 0 : static_cast<DWORD>(nMs);
    return ResultOf(setsockopt(s.Fd(), SOL_SOCKET, SO_SNDTIMEO, reinterpret_cast<const char*>(&dwMs), sizeof(dwMs)));
}

int SockSetQuickAck(const CSocket& s)
{
    // Winsock acknowledges a second segment at once anyway.
    (void)s;
    return 0;
}

int SockSetNoDelay(const CSocket& s, bool bOn)
{
    BOOL v = bOn ? TRUE : FALSE;
    return ResultOf(setsockopt(s.Fd(), IPPROTO_TCP, TCP_NODELAY, reinterpret_cast<const char*>(&v), sizeof(v)));
}

int SockSetResetOnClose(const CSocket& s)
{
    linger lg{1, 0};
    return ResultOf(setsockopt(s.Fd(), SOL_SOCKET, SO_LINGER, reinterpret_cast<const char*>(&lg), sizeof(lg)));
}

int SockPeerAddr(const CSocket& s, sockaddr_in* pPeer)
{
    std::memset(pPeer, 0, sizeof(*pPeer));
    int len = sizeof(*pPeer);
    return ResultOf(getpeername(s.Fd(), reinterpret_cast<sockaddr*>(pPeer), &len));
}

int SockAccept(const CSocket& listener, CSocket* pConnection, sockaddr_in* pPeer)
{
    if (Cancelled())
        return WSAEINTR;
    sockaddr_in peer{};
    int len = sizeof(peer);
    const SOCKET_HANDLE h = accept(listener.Fd(), reinterpret_cast<sockaddr*>(&peer), &len);
    if (h == INVALID_SOCKET) {
        SetLastFromWsa();
        if (OperationCancelled())
            SetLast(WSAEINTR);
        return t_nLastError;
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
    return ResultOf(ioctlsocket(s.Fd(), FIONBIO, &v));
}

int SockSetBroadcast(const CSocket& s, bool bOn)
{
    BOOL v = bOn ? TRUE : FALSE;
    return ResultOf(setsockopt(s.Fd(), SOL_SOCKET, SO_BROADCAST, reinterpret_cast<const char*>(&v), sizeof(v)));
}

int SockSetRecvBuffer(const CSocket& s, int nBytes)
{
    return ResultOf(setsockopt(s.Fd(), SOL_SOCKET, SO_RCVBUF, reinterpret_cast<const char*>(&nBytes), sizeof(nBytes)));
}

int SockLocalPort(const CSocket& s, uint16_t* pwPort)
{
    sockaddr_in sa{};
    int len = sizeof(sa);
    int rc = ResultOf(getsockname(s.Fd(), reinterpret_cast<sockaddr*>(&sa), &len));
    if (rc == 0)
        *pwPort = ntohs(sa.sin_port);
    return rc;
}

int SockConnect(const CSocket& s, const sockaddr_in& to)
{
    if (Cancelled())
        return WSAEINTR;
    return ResultOf(connect(s.Fd(), reinterpret_cast<const sockaddr*>(&to), sizeof(to)));
}

int SockConnectAndSend(const CSocket& s, const sockaddr_in& to, const void* pData, size_t nLen)
{
    if (int rc = SockConnect(s, to); rc != 0)
        return rc;
    return SockSendAll(s, pData, nLen);
}

int SockPendingError(const CSocket& s)
{
    int nErr = 0;
    int len = sizeof(nErr);
    if (getsockopt(s.Fd(), SOL_SOCKET, SO_ERROR, reinterpret_cast<char*>(&nErr), &len) != 0)
        return SetLastFromWsa();
    return nErr;
}

int SockListen(const CSocket& s, int nBacklog)
{
    return ResultOf(listen(s.Fd(), nBacklog));
}

ssize_t SockSend(const CSocket& s, const void* pData, size_t nLen)
{
    if (Cancelled())
        return -1;
    int n = send(s.Fd(), static_cast<const char*>(pData), LengthArg(nLen), 0);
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
    int n = recv(s.Fd(), static_cast<char*>(pBuf), LengthArg(nLen), nFlags & ~MSG_TRUNC);
    if (n == SOCKET_ERROR) {
        SetLastFromWsa();
        return CutDatagram(nLen, nFlags);
    }
    if (n == 0 && OperationCancelled())
        SetLast(WSAEINTR);
    return n;
}

ssize_t SockSendTo(const CSocket& s, const void* pData, size_t nLen, const sockaddr_in& to)
{
    if (Cancelled())
        return -1;
    int n = sendto(s.Fd(), static_cast<const char*>(pData), LengthArg(nLen), 0,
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
    int n = recvfrom(s.Fd(), static_cast<char*>(pBuf), LengthArg(nLen), nFlags & ~MSG_TRUNC,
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
    int n = recvfrom(s.Fd(), static_cast<char*>(pBuf), LengthArg(nLen), 0, reinterpret_cast<sockaddr*>(pFrom), &len);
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

int SockReadableBytes(const CSocket& s, size_t* pnBytes)
{
    u_long n = 0;
    int rc = ResultOf(ioctlsocket(s.Fd(), FIONREAD, &n));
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
        return SetLast(WSAEOPNOTSUPP);
    *pnBytes = static_cast<size_t>(info.BytesInFlight);
    return 0;
}

int SockShutdownSend(const CSocket& s)
{
    return ResultOf(shutdown(s.Fd(), SD_SEND));
}

int SockShutdownBoth(const CSocket& s)
{
    // A receive already blocked on the socket is not always woken by the shutdown alone.
    const int rc = ResultOf(shutdown(s.Fd(), SD_BOTH));
    CancelIoEx(reinterpret_cast<HANDLE>(s.Fd()), nullptr);
    return rc;
}

// Winsock has no per-call "don't wait": the socket is switched to non-blocking
// for the one call. Only the thread that owns the socket makes these calls.
ssize_t SockRecvNow(const CSocket& s, void* pBuf, size_t nLen)
{
    u_long v = 1;
    ioctlsocket(s.Fd(), FIONBIO, &v);
    int n = recv(s.Fd(), static_cast<char*>(pBuf), LengthArg(nLen), 0);
    if (n == SOCKET_ERROR)
        SetLastFromWsa();
    v = 0;
    ioctlsocket(s.Fd(), FIONBIO, &v);
    return n == SOCKET_ERROR ? -1 : n;
}

ssize_t SockSendNow(const CSocket& s, const void* pData, size_t nLen)
{
    u_long v = 1;
    ioctlsocket(s.Fd(), FIONBIO, &v);
    int n = send(s.Fd(), static_cast<const char*>(pData), LengthArg(nLen), 0);
    if (n == SOCKET_ERROR)
        SetLastFromWsa();
    v = 0;
    ioctlsocket(s.Fd(), FIONBIO, &v);
    return n == SOCKET_ERROR ? -1 : n;
}

int SockWaitReadable(const CSocket& s, int nTimeoutMs)
{
    return WaitFor(s, false, nTimeoutMs);
}

int SockWaitWritable(const CSocket& s, int nTimeoutMs)
{
    return WaitFor(s, true, nTimeoutMs);
}

// ---- waits on several sockets ----

CWakeUp::~CWakeUp()
{
    Close();
}

int CWakeUp::Open()
{
    Close();
    CSocket s = CSocket::Create(SOCK_DGRAM);
    if (!s.Valid())
        return SockLastError();
    sockaddr_in sa;
    MakeSockAddr("127.0.0.1", 0, &sa);
    if (bind(s.Fd(), reinterpret_cast<sockaddr*>(&sa), sizeof(sa)) != 0)
        return SetLastFromWsa();
    int len = sizeof(sa);
    if (getsockname(s.Fd(), reinterpret_cast<sockaddr*>(&sa), &len) != 0)
        return SetLastFromWsa();
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (connect(s.Fd(), reinterpret_cast<sockaddr*>(&sa), sizeof(sa)) != 0)
        return SetLastFromWsa();
    u_long v = 1;
    if (ioctlsocket(s.Fd(), FIONBIO, &v) != 0)
        return SetLastFromWsa();
    m_socket = std::move(s);
    return 0;
}

bool CWakeUp::IsOpen() const
{
    return m_socket.Valid();
}

void CWakeUp::Close()
{
    m_socket.Close();
}

void CWakeUp::Wake() const
{
    // A full queue is signalled already.
    const char c = 1;
    if (m_socket.Valid())
        send(m_socket.Fd(), &c, 1, 0);
}

void CWakeUp::Clear() const
{
    char buf[64];
    if (m_socket.Valid()) {
        while (recv(m_socket.Fd(), buf, sizeof(buf), 0) > 0) {
        }
    }
}

SOCKET_HANDLE CWakeUp::Handle() const
{
    return m_socket.Fd();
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
    const uint64_t deadline = TickCountMs() + static_cast<uint64_t>(nTimeoutMs < 0 ? 0 : nTimeoutMs);
    for (;;) {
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
        timeval tv{};
        timeval* pTv = nullptr;
        if (nTimeoutMs >= 0) {
            const uint64_t now = TickCountMs();
            const uint64_t nLeft = now >= deadline ? 0 : deadline - now;
            tv = timeval{static_cast<long>(nLeft / 1000), static_cast<long>((nLeft % 1000) * 1000)};
            pTv = &tv;
        }
        if (readers.Empty() && writers.Empty()) {
            // select refuses empty sets: a plain sleep is the same wait.
            if (pTv != nullptr)
                std::this_thread::sleep_for(std::chrono::milliseconds(tv.tv_sec * 1000 + tv.tv_usec / 1000));
            return 0;
        }
        const int rc = select(0, readers.Empty() ? nullptr : readers.Get(), writers.Empty() ? nullptr : writers.Get(),
                              errors.Empty() ? nullptr : errors.Get(), pTv);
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
}

void SockRaiseSocketLimit(size_t nSockets)
{
    (void)nSockets;   // Winsock has no per-process limit to raise
}

uint64_t TickCountMs()
{
    using namespace std::chrono;
    return static_cast<uint64_t>(duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count());
}
