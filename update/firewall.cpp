/*
 * Tries out a TCP listener on a local address before an upload and words the outcome for the user
 * in Japanese. CheckFirewall yields an error number, which ProbeFailureMessage turns into text;
 * ListenPortNote does the same for the result of a finished upload. A port of 0 stands for no
 * fixed port throughout, so the texts then name none.
 */
#include "update/firewall.h"

#include <cstdio>

#include "net/socket.h"
#include "update/result_codes.h"

namespace {

constexpr int PROBE_BACKLOG = 1;
constexpr int PROBE_HOLD_MS = 100;
constexpr int PROBE_FAILED = -1;
constexpr unsigned long PORT_MAX = 65535;
constexpr size_t PORT_DIGITS_MAX = 5;

constexpr const char* TEXT_ALLOW_FIREWALL = "ファイアウォールを許可してください";
// Without their full stop: the probe's message puts the error number before it.
constexpr const char* TEXT_PORT_BUSY = "待ち受けポート %u は使用中です";
constexpr const char* TEXT_PORT_DENIED = "待ち受けポート %u を開く権限がありません";
constexpr const char* TEXT_PORT_FAILED = "待ち受けポート %u を開けません";
constexpr const char* TEXT_FULL_STOP = "。";
constexpr const char* TEXT_PORT_UNREACHED =
    "待ち受けポート %u（TCP）への接続が届きませんでした。ファイアウォールでこのポートを許可してください。";
constexpr const char* TEXT_ERROR_NUMBER = "（ネットワークエラー:%d）";

std::string Formatted(const char* pszFormat, unsigned uValue)
{
    char sz[256];
    std::snprintf(sz, sizeof(sz), pszFormat, uValue);
    return sz;
}

// Why a fixed port could not be opened.
std::string PortProblem(uint16_t wPort, int nError)
{
    if (nError == WSAEADDRINUSE)
        return Formatted(TEXT_PORT_BUSY, wPort);
    if (nError == WSAEACCES)
        return Formatted(TEXT_PORT_DENIED, wPort);
    return Formatted(TEXT_PORT_FAILED, wPort);
}

void Log(const std::function<void(const std::string&)>& log, const std::string& text)
{
    if (log)
        log(text);
}

// Returns PROBE_FAILED itself, so that a failing step can log, store the error and leave in one
// statement. pnError may be null.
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
    if (int rc = SockSetUpListener(s, pszAddr, wPort, PROBE_BACKLOG, true, nullptr, log); rc != 0)
        return Fail(log, rc, pnError);
    // The listener stays open this long, since s lives until the return.
    CancellableSleep(PROBE_HOLD_MS);
    return 0;
}

bool ParseListenPort(const std::string& text, uint16_t* pwPort)
{
    // Five digits reach 99999 at most, so n cannot overflow below. Leading zeros count: "00080"
    // gives 80, "000080" is refused.
    if (text.empty() || text.size() > PORT_DIGITS_MAX)
        return false;
    unsigned long n = 0;
    for (char c : text) {
        if (c < '0' || c > '9')
            return false;
        n = n * 10 + static_cast<unsigned long>(c - '0');
    }
    // "65536" passes the length and digit checks and is caught only here. *pwPort is left alone on
    // every failure.
    if (n == 0 || n > PORT_MAX)
        return false;
    *pwPort = static_cast<uint16_t>(n);
    return true;
}

std::string ProbeFailureMessage(uint16_t wPort, int nError)
{
    if (wPort == 0)
        return TEXT_ALLOW_FIREWALL;
    char szError[64];
    std::snprintf(szError, sizeof(szError), TEXT_ERROR_NUMBER, nError);
    return std::string(TEXT_ALLOW_FIREWALL) + "\n" + PortProblem(wPort, nError) + szError + TEXT_FULL_STOP;
}

std::string ListenPortNote(uint16_t wPort, int nResult)
{
    if (wPort == 0)
        return std::string();
    if (nResult == RESULT_TIMEOUT)
        return Formatted(TEXT_PORT_UNREACHED, wPort);
    // Other results may have nothing to do with the port, so they get no line.
    if (nResult == WSAEADDRINUSE || nResult == WSAEACCES)
        return PortProblem(wPort, nResult) + TEXT_FULL_STOP;
    return std::string();
}
