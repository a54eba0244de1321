#include "sim/command_server.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <utility>

#include "net/text.h"
#include "sim/simulator.h"

namespace {

constexpr int LISTEN_BACKLOG = 64;
constexpr size_t COMMAND_LINE_LIMIT = 512;      // a command line longer than this is not one
constexpr int COMMAND_WAIT_MS = 5000;           // for the command line after the connection
constexpr int COMMAND_ZERO_WAIT_MS = 50;        // for the zero byte that follows the LF
constexpr int SILENT_HOLD_MS = 60000;           // a silent unit gives up on the client after this
constexpr int LINGER_MS = 2000;                 // for the client to close after the answer
constexpr size_t OVERSIZE_DUMP = 6000;          // well past the reader's 4096 bytes
// What the first reads of a connection keep always fits the bytes kept per connection.
static_assert(3 * COMMAND_LINE_LIMIT <= SIM_COMMAND_BYTES_LIMIT);

std::string LineEnds(std::string text, bool bLfOnly)
{
    if (!bLfOnly)
        return text;
    text.erase(std::remove(text.begin(), text.end(), '\r'), text.end());
    return text;
}

unsigned CommandBit(const std::string& strLine)
{
    if (strLine == "VER")
        return SIM_CMD_VER;
    if (strLine == "DUMP")
        return SIM_CMD_DUMP;
    if (strLine == "RSSI")
        return SIM_CMD_RSSI;
    return 0;
}

} // namespace

CCommandServer::CCommandServer(SIM_COMMAND_SINK sink) : m_sink(std::move(sink)) {}

CCommandServer::~CCommandServer()
{
    Stop();
}

int CCommandServer::Listen(const std::string& addr, uint16_t wPort)
{
    if (m_listener.Valid() && m_strListenAddr == addr)
        return 0;
    CloseListener();
    CSocket s = CSocket::Create(SOCK_STREAM);
    int rc = s.Valid() ? 0 : SockLastError();
    if (rc == 0)
        rc = SockSetUpListener(s, addr.c_str(), wPort, LISTEN_BACKLOG, true, nullptr);
    if (rc == 0)
        rc = SockSetNonBlocking(s, true);
    if (rc != 0)
        return rc;
    m_listener = std::move(s);
    m_strListenAddr = addr;
    return 0;
}

void CCommandServer::CloseListener()
{
    m_listener.Close();
}

void CCommandServer::AcceptAll()
{
    for (;;) {
        auto pConnection = std::make_shared<CSocket>();
        const int rc = SockAccept(m_listener, pConnection.get());
        if (rc == WSAECONNABORTED)
            continue;
        if (rc != 0)
            return;
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            if (m_bStop)
                return;
            if (m_nConnections < SIM_CONNECTION_LIMIT) {
                m_nConnections++;
                m_sockets.insert(pConnection.get());
                auto pDone = std::make_shared<bool>(false);
                CONNECTION& c = m_connections.emplace_back();
                c.pDone = pDone;
                c.thread = std::thread([this, pConnection, pDone] {
                    Serve(*pConnection);
                    {
                        std::lock_guard<std::mutex> connLock(m_mutex);
                        m_nConnections--;
                        *pDone = true;
                        m_cv.notify_all();
                    }
                    if (m_sink.onConnectionDone)
                        m_sink.onConnectionDone();
                });
                continue;
            }
        }
        // A unit serves only so many clients at once: the next one is closed unread, not given a thread.
        if (m_sink.onRefused)
            m_sink.onRefused();   // counted first: a client that sees the close sees the count
        pConnection->Close();
        if (m_sink.onEvent) {
            m_sink.onEvent(m_strListenAddr + ": command connection closed at once, "
                           + std::to_string(SIM_CONNECTION_LIMIT) + " already open");
        }
    }
}

void CCommandServer::Reap()
{
    std::list<CONNECTION> finished;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        for (auto it = m_connections.begin(); it != m_connections.end();) {
            auto next = std::next(it);
            if (*it->pDone)
                finished.splice(finished.end(), m_connections, it);
            it = next;
        }
    }
    for (CONNECTION& c : finished)
        c.thread.join();
}

void CCommandServer::Stop()
{
    std::list<CONNECTION> all;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_bStop = true;
        m_cv.notify_all();
        // Wakes every connection's thread out of its read.
        for (const CSocket* pConnection : m_sockets)
            SockShutdownBoth(*pConnection);
        all.splice(all.end(), m_connections);
    }
    for (CONNECTION& c : all)
        c.thread.join();
    CloseListener();
    // Nothing is served any more (the loop that accepts has ended first): the server may listen again.
    std::lock_guard<std::mutex> lock(m_mutex);
    m_bStop = false;
}

bool CCommandServer::WaitForFreeConnection(int nTimeoutMs) const
{
    std::unique_lock<std::mutex> lock(m_mutex);
    return m_cv.wait_for(lock, std::chrono::milliseconds(nTimeoutMs),
                         [this] { return m_nConnections < SIM_CONNECTION_LIMIT; });
}

bool CCommandServer::Stopping() const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_bStop;
}

// Sleeps unless the server stops first. False when it stops.
bool CCommandServer::Sleep(int nMs) const
{
    std::unique_lock<std::mutex> lock(m_mutex);
    return !m_cv.wait_for(lock, std::chrono::milliseconds(nMs), [this] { return m_bStop; });
}

// Waits for the socket to become readable; false on time-out, stop or error.
bool CCommandServer::WaitReadable(const CSocket& s, int nMs) const
{
    SOCK_WAIT item{&s};
    return SockWaitAny(&item, 1, nullptr, nMs) > 0 && !Stopping();
}

// One connection: read the command line, have it recorded, answer it.
void CCommandServer::Serve(CSocket& s)
{
    const uint64_t qwOpened = TickCountMs();
    std::string received;
    size_t nLf = std::string::npos;
    char buf[COMMAND_LINE_LIMIT];
    const uint64_t qwEnd = TickCountMs() + COMMAND_WAIT_MS;
    while (nLf == std::string::npos && received.size() < COMMAND_LINE_LIMIT) {
        const uint64_t qwNow = TickCountMs();
        if (qwNow >= qwEnd || !WaitReadable(s, static_cast<int>(qwEnd - qwNow)))
            break;
        ssize_t n = SockRecv(s, buf, sizeof(buf));
        if (n <= 0)
            break;
        received.append(buf, static_cast<size_t>(n));
        nLf = received.find('\n');
    }
    // The command line is followed by a zero byte; take it with the command.
    if (nLf != std::string::npos && received.size() == nLf + 1 && WaitReadable(s, COMMAND_ZERO_WAIT_MS)) {
        ssize_t n = SockRecvNow(s, buf, sizeof(buf));
        if (n > 0)
            received.append(buf, static_cast<size_t>(n));
    }

    SIM_COMMAND record;
    record.bytes = received;
    record.qwOpenedMs = qwOpened;
    SockPeerAddr(s, &record.saFrom);
    SIM_UNIT unit;
    const uint64_t qwRecord = m_sink.onCommand(record, &unit);
    std::string strLine = nLf == std::string::npos ? std::string() : received.substr(0, nLf);
    if (!strLine.empty() && strLine.back() == '\r')
        strLine.pop_back();
    if (m_sink.onEvent) {
        m_sink.onEvent(unit.strAddr + ": command " + SimHexBytes(received.data(), received.size())
                       + (strLine.empty() ? "" : " (\"" + EscapeControls(strLine) + "\")"));
    }

    const unsigned uBit = CommandBit(strLine);
    if (uBit != 0)
        Answer(s, unit, uBit);
    const bool bEarly =
        uBit != 0 && (unit.uFaultCommands & uBit) != 0 && unit.eCommandFault == SIM_COMMAND_CLOSE_EARLY;
    FinishConnection(s, qwRecord, unit.strAddr, received.size(), bEarly);
}

void CCommandServer::Answer(const CSocket& s, SIM_UNIT unit, unsigned uBit)
{
    const bool bFaulted = (unit.uFaultCommands & uBit) != 0;
    if (!bFaulted) {
        unit.bLfOnly = false;
        unit.nByteDelayMs = 0;
        unit.eCommandFault = SIM_COMMAND_OK;
    }
    if (unit.eCommandFault == SIM_COMMAND_SILENT) {
        // Holds the connection without a word until the client gives up.
        const uint64_t qwEnd = TickCountMs() + SILENT_HOLD_MS;
        char buf[256];
        while (TickCountMs() < qwEnd && WaitReadable(s, static_cast<int>(qwEnd - TickCountMs()))) {
            if (SockRecv(s, buf, sizeof(buf)) <= 0)
                break;
        }
        return;
    }
    std::string answer = uBit == SIM_CMD_VER    ? BuildVerAnswer(unit)
                         : uBit == SIM_CMD_DUMP ? BuildDumpAnswer(unit)
                                                : BuildRssiAnswer(unit);
    if (unit.eCommandFault == SIM_COMMAND_CLOSE_EARLY)
        answer.resize(std::min(answer.size(), static_cast<size_t>(std::max(unit.nCloseAfterBytes, 0))));
    if (unit.nByteDelayMs > 0) {
        for (char c : answer) {
            if (!Sleep(unit.nByteDelayMs) || SockSend(s, &c, 1) != 1)
                return;
        }
    } else if (!answer.empty()) {
        SockSendAll(s, answer.data(), answer.size());
    }
}

// Closes gracefully: the client reads the whole answer before it sees the end.
// nKept is the bytes the connection's record holds.
void CCommandServer::FinishConnection(CSocket& s, uint64_t qwRecord, const std::string& strAddr, size_t nKept,
                                    bool bEarly)
{
    SockShutdownSend(s);
    if (!bEarly) {
        const uint64_t qwEnd = TickCountMs() + LINGER_MS;
        char buf[256];
        while (TickCountMs() < qwEnd && WaitReadable(s, static_cast<int>(qwEnd - TickCountMs()))) {
            ssize_t n = SockRecv(s, buf, sizeof(buf));
            if (n <= 0)
                break;
            // Late bytes belong to the record too, so a test sees everything the client
            // sent; a client that keeps sending is cut off instead of kept in memory.
            const size_t nTake = std::min(static_cast<size_t>(n), SIM_COMMAND_BYTES_LIMIT - nKept);
            const bool bOver = nTake < static_cast<size_t>(n);
            m_sink.onMoreBytes(qwRecord, buf, nTake, bOver);
            nKept += nTake;
            if (bOver) {
                if (m_sink.onEvent) {
                    m_sink.onEvent(strAddr + ": command connection closed, more than "
                                   + std::to_string(SIM_COMMAND_BYTES_LIMIT) + " bytes");
                }
                break;
            }
        }
    }
    // When the connection ended (the client's close, or the unit's own) tells
    // whether the client's next connection waited for it.
    m_sink.onClosed(qwRecord, TickCountMs());
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_sockets.erase(&s);
    }
    s.Close();
}

std::string BuildVerAnswer(const SIM_UNIT& unit)
{
    if (unit.rawVer)
        return *unit.rawVer;
    const int nSketch = unit.nSketchVersion >= 0 ? unit.nSketchVersion : unit.byVersion;
    const int nText = unit.nTextVersion >= 0 ? unit.nTextVersion : unit.byTextVersion;
    return LineEnds("SKETCH VER : " + std::to_string(nSketch) + "\r\nTEXT VER : " + std::to_string(nText) + "\r\n",
                    unit.bLfOnly);
}

std::string BuildDumpAnswer(const SIM_UNIT& unit)
{
    if (unit.rawDump)
        return *unit.rawDump;
    const int nModel = unit.nDumpModel >= 0 ? unit.nDumpModel : unit.byModel;
    const int nId = unit.nDumpId >= 0 ? unit.nDumpId : unit.byMode;
    char szMac[24];
    std::snprintf(szMac, sizeof(szMac), "%02X-%02X-%02X-%02X-%02X-%02X", unit.abMac[0], unit.abMac[1], unit.abMac[2],
                  unit.abMac[3], unit.abMac[4], unit.abMac[5]);
    // No word before the "ID" line may contain the letters I, D: the reader takes the first pair.
    std::string dump = "*** SETTINGS ***\r\nMAC: " + std::string(szMac) + "\r\n";
    if (unit.eDumpFault != SIM_DUMP_NO_MODEL)
        dump += "MODEL: " + std::to_string(nModel) + "\r\n";
    dump += "ID: " + std::to_string(nId) + "\r\nNAME: QUIVO\r\n";
    if (unit.eDumpFault == SIM_DUMP_OVERSIZE) {
        for (int i = 0; dump.size() < OVERSIZE_DUMP; ++i)
            dump += "PARAM " + std::to_string(i) + ": 0\r\n";
    } else {
        dump += "END";
    }
    return LineEnds(dump, unit.bLfOnly);
}

std::string BuildRssiAnswer(const SIM_UNIT& unit)
{
    if (unit.rawRssi)
        return *unit.rawRssi;
    return LineEnds("RSSI : " + std::to_string(unit.nRssi) + "\r\n", unit.bLfOnly);
}
