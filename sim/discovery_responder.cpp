#include "sim/discovery_responder.h"

#include <algorithm>
#include <cstring>
#include <iterator>
#include <utility>

#include "sim/simulator.h"

namespace {

constexpr size_t REQUEST_BUFFER = 2048;
// Replies waiting for their delay; a flood of requests beyond this goes unanswered.
constexpr size_t PENDING_REPLY_LIMIT = 4096;
// Requests told one by one in each second; the rest of that second's are summed
// up in one line, so that a flood of datagrams cannot flood the log.
constexpr int REQUEST_EVENTS_PER_WINDOW = 10;
constexpr int REQUEST_EVENT_WINDOW_MS = 1000;
constexpr size_t REQUEST_EVENT_HEX_BYTES = 64;  // of a longer request the event shows this many, and its size

// Reply offsets, as the units lay them out.
constexpr int REPLY_VERSION = 4;
constexpr int REPLY_TEXT_VERSION = 5;
constexpr int REPLY_MODEL = 6;
constexpr int REPLY_MODE = 7;
constexpr int REPLY_MARKER = 8;
constexpr int REPLY_TYPE = 9;
constexpr int REPLY_PASSWORD = 10;
constexpr int REPLY_MAC = 24;

std::string AddrPort(const sockaddr_in& sa)
{
    char sz[16];
    AddrToText(sa.sin_addr.s_addr, sz);
    return std::string(sz) + ":" + std::to_string(ntohs(sa.sin_port));
}

} // namespace

int CDiscoveryResponder::Open(const std::string& strListenAddr, uint16_t wPort, const std::string& strSegmentAddr,
                              int nSegmentBits, SIM_DISCOVERY_SINK sink)
{
    Close();
    m_socket = CSocket::Create(SOCK_DGRAM);
    if (!m_socket.Valid())
        return SockLastError();
    // Shared with the units' reply sockets, which send from the same port.
    int rc = SockSetReuseAddr(m_socket, true);
    if (rc == 0)
        rc = SockBind(m_socket, strListenAddr.c_str(), wPort);
    if (rc == 0)
        rc = SockSetNonBlocking(m_socket, true);
    if (rc == 0)
        rc = SockLocalPort(m_socket, &m_wPort);
    if (rc != 0) {
        Close();
        return rc;
    }
    m_strSegmentAddr = strSegmentAddr;
    m_nSegmentBits = nSegmentBits;
    m_sink = std::move(sink);
    return 0;
}

void CDiscoveryResponder::Close()
{
    m_socket.Close();
    m_pending.clear();
}

bool CDiscoveryResponder::InSegment(const sockaddr_in& from) const
{
    sockaddr_in net{};
    if (!MakeSockAddr(m_strSegmentAddr.c_str(), 0, &net))
        return false;
    const int nBits = std::clamp(m_nSegmentBits, 0, 32);
    const uint32_t dwMask = nBits == 0 ? 0u : ~0u << (32 - nBits);
    return ((ntohl(from.sin_addr.s_addr) ^ ntohl(net.sin_addr.s_addr)) & dwMask) == 0;
}

void CDiscoveryResponder::Receive()
{
    uint8_t buf[REQUEST_BUFFER];
    sockaddr_in from;
    ssize_t n = SockRecvFrom(m_socket, buf, sizeof(buf), &from);
    if (n < 0)
        return;
    SIM_REQUEST req;
    req.bytes.assign(buf, buf + n);
    req.saFrom = from;
    req.bAnswered = InSegment(from);
    const uint64_t qwNow = TickCountMs();
    std::vector<SIM_DISCOVERY_REPLY> replies;
    if (m_sink.onRequest)
        m_sink.onRequest(req, &replies);
    if (req.bAnswered) {
        for (SIM_DISCOVERY_REPLY& r : replies) {
            if (m_pending.size() >= PENDING_REPLY_LIMIT)
                break;
            const uint64_t qwDue = qwNow + static_cast<uint64_t>(std::max(r.nDelayMs, 0));
            m_pending.push_back(PENDING_REPLY{qwDue, std::move(r), from});
        }
    }
    TellRequest(from, buf, static_cast<size_t>(n), req.bAnswered);
}

// The event of one request, unless this second has told its share: then the
// request is only counted, for the line that sums them up.
void CDiscoveryResponder::TellRequest(const sockaddr_in& from, const uint8_t* p, size_t n, bool bAnswered)
{
    TellUntoldIfDue(false);
    if (m_nEventsTold >= REQUEST_EVENTS_PER_WINDOW) {
        ++m_qwUntoldRequests;
        m_qwUntoldBytes += n;
        return;
    }
    ++m_nEventsTold;
    std::string text = "discovery request from " + AddrPort(from) + ": "
                       + SimHexBytes(p, std::min(n, REQUEST_EVENT_HEX_BYTES));
    if (n > REQUEST_EVENT_HEX_BYTES)
        text += " ... (" + std::to_string(n) + " bytes)";
    if (m_sink.onEvent)
        m_sink.onEvent(text + (bAnswered ? "" : " (outside the segment, not answered)"));
}

// Once the window is over: one line for the requests it did not tell, and a new window.
void CDiscoveryResponder::TellUntoldIfDue(bool bLast)
{
    const uint64_t qwNow = TickCountMs();
    if (!bLast && qwNow - m_qwEventWindow < static_cast<uint64_t>(REQUEST_EVENT_WINDOW_MS))
        return;
    if (m_qwUntoldRequests > 0 && m_sink.onEvent) {
        m_sink.onEvent(std::to_string(m_qwUntoldRequests) + " more discovery requests ("
                       + std::to_string(m_qwUntoldBytes) + " bytes) received and not shown one by one");
    }
    m_qwEventWindow = qwNow;
    m_nEventsTold = 0;
    m_qwUntoldRequests = 0;
    m_qwUntoldBytes = 0;
}

// Sends the replies that are due, earliest first, those due at the same moment
// in the order they were queued: a loop that wakes late still sends them in the
// order the units would have answered.
void CDiscoveryResponder::SendDue()
{
    const uint64_t qwNow = TickCountMs();
    std::vector<PENDING_REPLY> due;
    auto it = std::stable_partition(m_pending.begin(), m_pending.end(),
                                    [qwNow](const PENDING_REPLY& r) { return r.qwDue > qwNow; });
    std::move(it, m_pending.end(), std::back_inserter(due));
    m_pending.erase(it, m_pending.end());
    std::stable_sort(due.begin(), due.end(),
                     [](const PENDING_REPLY& a, const PENDING_REPLY& b) { return a.qwDue < b.qwDue; });
    for (const PENDING_REPLY& r : due) {
        // From the unit's own address; its discovery port when that is free.
        CSocket s = CSocket::Create(SOCK_DGRAM);
        if (!s.Valid())
            continue;
        SockSetReuseAddr(s, true);
        const char* pszFrom = r.reply.strFromAddr.c_str();
        if (SockBind(s, pszFrom, m_wPort) != 0 && SockBind(s, pszFrom, 0) != 0)
            continue;
        SockSendTo(s, r.reply.bytes.data(), r.reply.bytes.size(), r.saTo);
    }
    // A unit that repeats its reply sends it again later, for as long as it is told to.
    for (PENDING_REPLY& r : due) {
        const int nRepeatMs = m_sink.repeatMs ? m_sink.repeatMs(r.reply.nUnit) : 0;
        if (nRepeatMs <= 0 || m_pending.size() >= PENDING_REPLY_LIMIT)
            continue;
        r.qwDue = qwNow + static_cast<uint64_t>(nRepeatMs);
        m_pending.push_back(std::move(r));
    }
    if (m_qwUntoldRequests > 0)
        TellUntoldIfDue(false);
}

int CDiscoveryResponder::NextDueMs() const
{
    uint64_t qwFirst = UINT64_MAX;
    for (const PENDING_REPLY& r : m_pending)
        qwFirst = std::min(qwFirst, r.qwDue);
    // The line that sums up the untold requests is due at the window's end.
    if (m_qwUntoldRequests > 0)
        qwFirst = std::min(qwFirst, m_qwEventWindow + static_cast<uint64_t>(REQUEST_EVENT_WINDOW_MS));
    if (qwFirst == UINT64_MAX)
        return -1;
    const uint64_t qwNow = TickCountMs();
    return qwFirst <= qwNow ? 0 : static_cast<int>(qwFirst - qwNow);
}

void CDiscoveryResponder::Finish()
{
    TellUntoldIfDue(true);
    m_pending.clear();
}

std::vector<uint8_t> BuildDiscoveryReply(const SIM_UNIT& unit)
{
    if (unit.rawReply)
        return std::vector<uint8_t>(unit.rawReply->begin(), unit.rawReply->end());
    std::vector<uint8_t> reply(SIM_REPLY_SIZE, 0);
    reply[REPLY_VERSION] = unit.byVersion;
    reply[REPLY_TEXT_VERSION] = unit.byTextVersion;
    reply[REPLY_MODEL] = unit.byModel;
    reply[REPLY_MODE] = unit.byMode;
    reply[REPLY_MARKER] = static_cast<uint8_t>(unit.chMarker);
    reply[REPLY_TYPE] = static_cast<uint8_t>(unit.chType);
    reply[REPLY_PASSWORD] = unit.byPassword;
    std::memcpy(reply.data() + REPLY_MAC, unit.abMac, sizeof(unit.abMac));
    if (unit.eDiscoveryFault == SIM_DISCOVERY_SHORT)
        reply.resize(SIM_REPLY_SIZE - 1);
    else if (unit.eDiscoveryFault == SIM_DISCOVERY_LONG)
        reply.push_back(0);
    return reply;
}
