#include "update/firewall.h"

#include <sys/socket.h>

#include "net/socket.h"

namespace {

constexpr int PROBE_BACKLOG = 1;
constexpr int PROBE_HOLD_MS = 100;
constexpr int PROBE_FAILED = -1;

void Log(const std::function<void(const std::string&)>& log, const std::string& text)
{
    if (log)
        log(text);
}

int Fail(const std::function<void(const std::string&)>& log, int nError, int* pnError)
{
    Log(log, "ERROR: " + std::to_string(nError) + "\r\n");
    if (pnError != nullptr)
        *pnError = nError;
    return PROBE_FAILED;
}

} // namespace

int CheckFirewall(const char* pszAddr, const std::function<void(const std::string&)>& log, int* pnError,
                  uint16_t wPort)
{
    CSocket s = CSocket::Create(SOCK_STREAM);
    if (!s.Valid())
        return Fail(log, SockLastError(), pnError);
    Log(log, "ok\r\n");
    SockSetReuseAddr(s, true);            // a failure here changes nothing that matters

    Log(log, std::string("bind \"") + pszAddr + "\":");
    if (int rc = SockBind(s, pszAddr, wPort); rc != 0)
        return Fail(log, rc, pnError);
    Log(log, "ok\r\n");
    Log(log, "getsockname :");
    uint16_t wBound = 0;
    if (int rc = SockLocalPort(s, &wBound); rc != 0)
        return Fail(log, rc, pnError);
    Log(log, "ok: localPort = " + std::to_string(wBound) + "\r\n");
    Log(log, "listen :");
    if (int rc = SockListen(s, PROBE_BACKLOG); rc != 0)
        return Fail(log, rc, pnError);
    CancellableSleep(PROBE_HOLD_MS);
    return 0;
}
