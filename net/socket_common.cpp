// The socket calls built on the thin ones, and the cancel token's links, the same on every platform.
#include "net/socket.h"

void CCancelToken::Link(CCancelToken* pChild)
{
    bool bCancelled = false;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_children.insert(pChild);
        bCancelled = m_bCancelled.load(std::memory_order_relaxed);
    }
    if (bCancelled)
        pChild->Cancel();
}

void CCancelToken::Unlink(CCancelToken* pChild)
{
    // Waits for a Cancel that is running: it holds the lock while it cancels the children.
    std::lock_guard<std::mutex> lock(m_mutex);
    m_children.erase(pChild);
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
    step(std::string("bind \"") + (pszAddr != nullptr ? pszAddr : "") + "\":");
    if (int rc = SockBind(s, pszAddr, wPort); rc != 0)
        return rc;
    step("ok\r\n");
    step("getsockname :");
    uint16_t wBound = 0;
    if (int rc = SockLocalPort(s, &wBound); rc != 0)
        return rc;
    step("ok: localPort = " + std::to_string(wBound) + "\r\n");
    if (pwBound != nullptr)
        *pwBound = wBound;
    step("listen :");
    return SockListen(s, nBacklog);
}

int SockSendAll(const CSocket& s, const void* pData, size_t nLen)
{
    const auto* p = static_cast<const uint8_t*>(pData);
    size_t nDone = 0;
    while (nDone < nLen) {
        const ssize_t n = SockSend(s, p + nDone, nLen - nDone);
        if (n < 0)
            return OperationCancelled() ? static_cast<int>(WSAEINTR) : SockLastError();
        nDone += static_cast<size_t>(n);
    }
    return 0;
}
