// The socket logic that every platform shares: the cancel token and its scope,
// the socket object, addresses, the thread's last error, the clock and the
// calls that read and set socket options the same way everywhere. What the
// systems do differently is in socket_posix.cpp or socket_windows.cpp, behind
// socket_platform.h.
#include <chrono>
#include <climits>
#include <cstdio>
#include <cstring>
#include <thread>

#include "net/socket.h"
#include "net/socket_platform.h"

namespace {

// The token that CCancelScope sets for this thread. CSocket::Adopt reads it once and stores it in
// the socket, while OperationCancelled, CancellableSleep and WaitFor look at it on each call. A
// socket therefore stays registered with the token it was made under, even when it is used or
// closed under another scope, and that token must outlive it.
thread_local CCancelToken* t_pToken = nullptr;
// Set right after the failing call, before another call can change the system's own.
thread_local int t_nLastError = 0;

// Sets an option whose value is an int (a BOOL on Winsock, which is one).
int SetIntOption(const CSocket& s, int nLevel, int nName, int nValue)
{
    return SockResult(setsockopt(s.Fd(), nLevel, nName, reinterpret_cast<const char*>(&nValue), sizeof(nValue)), s);
}

// Returns 1 when ready, 0 on time-out, -1 on failure or cancellation. A negative time-out counts
// as 0, which still polls the socket once.
int WaitFor(const CSocket& s, bool bWrite, int nTimeoutMs)
{
    // Fixed once, so that rounds which end early use up the same time-out instead of starting it
    // afresh.
    const uint64_t qwDeadline = DeadlineAfterMs(nTimeoutMs);
    for (;;) {
        if (OperationCancelled()) {
            SockSetLastError(WSAEINTR);
            return -1;
        }
        const int rc = SockWaitOnce(s, bWrite, MsUntil(qwDeadline));
        if (rc > 0) {
            // Cancelling shuts the socket down, which can itself make it look ready, so the token
            // is asked again before readiness is reported.
            if (OperationCancelled()) {
                SockSetLastError(WSAEINTR);
                return -1;
            }
            return 1;
        }
        if (rc < 0)
            return -1;
        // A round that ended with nothing ready counts as a time-out only once the deadline has
        // passed; otherwise the loop waits for what is left.
        if (MsUntil(qwDeadline) == 0)
            return 0;
    }
}

} // namespace

int SockSetLastError(int nError)
{
    t_nLastError = nError;
    return nError;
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
        // Set under the mutex, so that a Register or Sleep running at the same time either sees
        // the flag or is already in place to be reached by this call. The lock is held while each
        // child takes its own, so links must never form a circle.
        m_bCancelled.store(true, std::memory_order_release);
        for (SOCKET_HANDLE h : m_fds)
            SockCancelHandle(h);
        // Under the lock, so that a child is never cancelled after its Unlink.
        for (CCancelToken* pChild : m_children)
            pChild->Cancel();
    }
    m_cv.notify_all();
}

void CCancelToken::Register(SOCKET_HANDLE fd)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    // Inserted and checked under one lock: a socket made after the cancellation is stopped here,
    // one made before it is found in the set by Cancel.
    m_fds.insert(fd);
    if (m_bCancelled.load(std::memory_order_relaxed))
        SockCancelHandle(fd);
}

void CCancelToken::Unregister(SOCKET_HANDLE fd)
{
    // Under the lock, so that Cancel never touches a handle that the close has
    // already given back to the system (and the system perhaps to somebody else).
    std::lock_guard<std::mutex> lock(m_mutex);
    m_fds.erase(fd);
}

bool CCancelToken::Sleep(int nMs)
{
    std::unique_lock<std::mutex> lock(m_mutex);
    // wait_for returns the predicate's value, true meaning cancelled, hence the negation. The
    // predicate also ends the sleep at once when the token was cancelled beforehand.
    return !m_cv.wait_for(lock, std::chrono::milliseconds(nMs),
                          [this] { return m_bCancelled.load(std::memory_order_relaxed); });
}

void CCancelToken::Link(CCancelToken* pChild)
{
    bool bCancelled = false;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_children.insert(pChild);
        bCancelled = m_bCancelled.load(std::memory_order_relaxed);
    }
    // Done after the lock is released; if a Cancel got to the child in between, cancelling it a
    // second time only repeats the shutdown.
    if (bCancelled)
        pChild->Cancel();
}

void CCancelToken::Unlink(CCancelToken* pChild)
{
    // Waits for a Cancel that is running: it holds the lock while it cancels the children.
    std::lock_guard<std::mutex> lock(m_mutex);
    m_children.erase(pChild);
}

CCancelScope::CCancelScope(CCancelToken* pToken) : m_pPrevious(t_pToken)
{
    t_pToken = pToken;
}

CCancelScope::~CCancelScope()
{
    // Puts back the outer scope's token, so nested scopes must end in reverse order, on the thread
    // that opened them.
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
    // The emptied source closes nothing in its destructor. The registration goes by descriptor, so
    // it stays valid for the new owner.
    other.m_fd = INVALID_SOCKET_HANDLE;
    other.m_pToken = nullptr;
}

CSocket& CSocket::operator=(CSocket&& other) noexcept
{
    // Without this test a self-assignment would close the socket and then copy the emptied
    // members.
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
    return Adopt(SockOpenHandle(nType));
}

CSocket CSocket::Adopt(SOCKET_HANDLE fd)
{
    // A failed open or accept ends here as an empty socket that is never registered, so callers
    // need only test Valid().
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
    // Must come before the handle is closed: once closed, its number can be given to a new socket,
    // which a Cancel would then shut down.
    if (m_pToken != nullptr)
        m_pToken->Unregister(m_fd);
    SockCloseHandle(m_fd);
    m_fd = INVALID_SOCKET_HANDLE;
    m_pToken = nullptr;
}

// ---- addresses ----

bool MakeSockAddr(const char* pszAddr, uint16_t wPort, sockaddr_in* pSa)
{
    std::memset(pSa, 0, sizeof(*pSa));
    pSa->sin_family = AF_INET;
    pSa->sin_port = htons(wPort);
    // inet_pton returns 1 only for a well-formed address. On false the family and port are already
    // filled in, so the result alone tells whether *pSa is usable.
    return pszAddr != nullptr && SockLibraryStarted() && inet_pton(AF_INET, pszAddr, &pSa->sin_addr) == 1;
}

void AddrToText(uint32_t dwAddrNet, char* pszOut)
{
    const auto* b = reinterpret_cast<const uint8_t*>(&dwAddrNet);
    std::snprintf(pszOut, 16, "%u.%u.%u.%u", b[0], b[1], b[2], b[3]);
}

// ---- calls that read the same on every platform ----

int SockBind(const CSocket& s, const char* pszAddr, uint16_t wPort)
{
    sockaddr_in sa;
    if (!MakeSockAddr(pszAddr, wPort, &sa))
        return SockSetLastError(WSAEADDRNOTAVAIL);
    return SockResult(bind(s.Fd(), reinterpret_cast<sockaddr*>(&sa), sizeof(sa)), s);
}

int SockListen(const CSocket& s, int nBacklog)
{
    return SockResult(listen(s.Fd(), nBacklog), s);
}

int SockSetNoDelay(const CSocket& s, bool bOn)
{
    return SetIntOption(s, IPPROTO_TCP, TCP_NODELAY, bOn ? 1 : 0);
}

int SockSetBroadcast(const CSocket& s, bool bOn)
{
    return SetIntOption(s, SOL_SOCKET, SO_BROADCAST, bOn ? 1 : 0);
}

int SockSetRecvBuffer(const CSocket& s, int nBytes)
{
    return SetIntOption(s, SOL_SOCKET, SO_RCVBUF, nBytes);
}

int SockSetResetOnClose(const CSocket& s)
{
    const linger lg{1, 0};
    return SockResult(setsockopt(s.Fd(), SOL_SOCKET, SO_LINGER, reinterpret_cast<const char*>(&lg), sizeof(lg)), s);
}

int SockLocalPort(const CSocket& s, uint16_t* pwPort)
{
    sockaddr_in sa{};
    socklen_t len = sizeof(sa);
    const int rc = SockResult(getsockname(s.Fd(), reinterpret_cast<sockaddr*>(&sa), &len), s);
    if (rc == 0)
        *pwPort = ntohs(sa.sin_port);
    return rc;
}

int SockPeerAddr(const CSocket& s, sockaddr_in* pPeer)
{
    std::memset(pPeer, 0, sizeof(*pPeer));
    socklen_t len = sizeof(*pPeer);
    return SockResult(getpeername(s.Fd(), reinterpret_cast<sockaddr*>(pPeer), &len), s);
}

int SockPendingError(const CSocket& s)
{
    int nErr = 0;
    socklen_t len = sizeof(nErr);
    // A failure of the query itself is returned as it is; otherwise the error it fetched is
    // mapped. Reading SO_ERROR also clears it, so a second call does not see the same error again.
    if (const int rc = SockResult(getsockopt(s.Fd(), SOL_SOCKET, SO_ERROR, reinterpret_cast<char*>(&nErr), &len), s);
        rc != 0)
        return rc;
    return SockErrorFromSystem(nErr);
}

int SockSetUpListener(const CSocket& s, const char* pszAddr, uint16_t wPort, int nBacklog, bool bReuseAddr,
                      uint16_t* pwBound, const std::function<void(const std::string&)>& trace)
{
    auto step = [&trace](const std::string& text) {
        if (trace)
            trace(text);
    };
    if (bReuseAddr)
        SockSetReuseAddr(s, true);   // without it only a port in TIME_WAIT stays refused a while
    // Each step is announced before its call, so after a failure the trace ends with the name of
    // the step that failed, without an "ok".
    step(std::string("bind \"") + (pszAddr != nullptr ? pszAddr : "") + "\":");
    if (int rc = SockBind(s, pszAddr, wPort); rc != 0)
        return rc;
    step("ok\r\n");
    step("getsockname :");
    uint16_t wBound = 0;
    if (int rc = SockLocalPort(s, &wBound); rc != 0)
        return rc;
    step("ok: localPort = " + std::to_string(wBound) + "\r\n");
    // With wPort 0 this is the port the system picked. It is filled in before listen, so it can be
    // set even when the function returns an error.
    if (pwBound != nullptr)
        *pwBound = wBound;
    step("listen :");
    return SockListen(s, nBacklog);
}

int SockSendAll(const CSocket& s, const void* pData, size_t nLen)
{
    const auto* p = static_cast<const uint8_t*>(pData);
    size_t nDone = 0;
    // With 1000 bytes and a first send that takes 600, the next round sends 400 from offset 600. A
    // length of 0 sends nothing and succeeds.
    while (nDone < nLen) {
        const ssize_t n = SockSend(s, p + nDone, nLen - nDone);
        // A cancelled socket has been shut down, so the send fails with an error that hides the
        // cause; the caller gets the interruption instead.
        if (n < 0)
            return OperationCancelled() ? static_cast<int>(WSAEINTR) : SockLastError();
        nDone += static_cast<size_t>(n);
    }
    return 0;
}

int SockWaitReadable(const CSocket& s, int nTimeoutMs)
{
    return WaitFor(s, false, nTimeoutMs);
}

int SockWaitWritable(const CSocket& s, int nTimeoutMs)
{
    return WaitFor(s, true, nTimeoutMs);
}

// ---- the wake-up of waits on several sockets ----

CWakeUp::~CWakeUp()
{
    Close();
}

bool CWakeUp::IsOpen() const
{
    return m_handle != INVALID_SOCKET_HANDLE;
}

void CWakeUp::Close()
{
    if (m_handle != INVALID_SOCKET_HANDLE)
        SockCloseHandle(m_handle);
    m_handle = INVALID_SOCKET_HANDLE;
}

SOCKET_HANDLE CWakeUp::Handle() const
{
    return m_handle;
}

// ---- the clock ----

uint64_t TickCountMs()
{
    using namespace std::chrono;
    // Not a time of day: only differences between two readings mean anything, and changes to the
    // system clock do not affect them.
    return static_cast<uint64_t>(duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count());
}

uint64_t DeadlineAfterMs(int nMs)
{
    // Negative values are caught before the cast, which would turn -1 into an enormous unsigned
    // number.
    return TickCountMs() + static_cast<uint64_t>(nMs < 0 ? 0 : nMs);
}

int MsUntil(uint64_t qwDeadline)
{
    // Read once, so that the test and the subtraction agree; a later second reading could pass the
    // deadline and wrap the unsigned difference. With a deadline of 5000 and a reading of 4200,
    // 800 is returned.
    const uint64_t qwNow = TickCountMs();
    if (qwNow >= qwDeadline)
        return 0;
    const uint64_t qwLeft = qwDeadline - qwNow;
    return qwLeft > static_cast<uint64_t>(INT_MAX) ? INT_MAX : static_cast<int>(qwLeft);
}
