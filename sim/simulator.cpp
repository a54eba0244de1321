#include "sim/simulator.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <list>
#include <mutex>
#include <set>
#include <thread>

#include "net/socket.h"
#include "net/text.h"

namespace {

constexpr int LISTEN_BACKLOG = 64;
constexpr size_t REQUEST_BUFFER = 2048;
constexpr size_t COMMAND_LINE_LIMIT = 512;      // a command line longer than this is not one
constexpr int COMMAND_WAIT_MS = 5000;           // for the command line after the connection
constexpr int COMMAND_ZERO_WAIT_MS = 50;        // for the zero byte that follows the LF
constexpr int SILENT_HOLD_MS = 60000;           // a silent unit gives up on the client after this
constexpr int LINGER_MS = 2000;                 // for the client to close after the answer
constexpr size_t OVERSIZE_DUMP = 6000;          // well past the reader's 4096 bytes
// Replies waiting for their delay; a flood of requests beyond this goes unanswered.
constexpr size_t PENDING_REPLY_LIMIT = 4096;
// Discovery requests told one by one in each second; the rest of that second's
// are summed up in one line, so that a flood of datagrams cannot flood the log.
constexpr int REQUEST_EVENTS_PER_WINDOW = 10;
constexpr int REQUEST_EVENT_WINDOW_MS = 1000;
constexpr size_t REQUEST_EVENT_HEX_BYTES = 64;  // of a longer request the event shows this many, and its size
// What the first reads of a connection keep always fits the bytes kept per connection.
static_assert(3 * COMMAND_LINE_LIMIT <= SIM_COMMAND_BYTES_LIMIT);

// Reply offsets, as the units lay them out.
constexpr int REPLY_VERSION = 4;
constexpr int REPLY_TEXT_VERSION = 5;
constexpr int REPLY_MODEL = 6;
constexpr int REPLY_MODE = 7;
constexpr int REPLY_MARKER = 8;
constexpr int REPLY_TYPE = 9;
constexpr int REPLY_PASSWORD = 10;
constexpr int REPLY_MAC = 24;

struct UNIT_SLOT {
    // Guarded by STATE::mutex.
    SIM_UNIT unit;
    std::vector<SIM_COMMAND> commands;
    uint64_t qwCommandBase = 0;             // the number of commands[0] among all the unit received
    uint64_t qwCommandsDropped = 0;
    std::vector<std::vector<uint8_t>> images;
    uint64_t qwImageBytes = 0;              // of the images kept
    uint64_t qwImagesDropped = 0;
    int nListenError = 0;
    // The restart after an image: no discovery answers until then (UINT64_MAX: never again).
    uint64_t qwSilentUntil = 0;
    // Owned by the poll thread (or by Start/Stop while it does not run).
    CSocket listener;
    std::string strListenAddr;
    // Guarded by STATE::serviceMutex.
    std::unique_ptr<CUpdateService> service;
    std::string strServiceAddr;
    // Command connections being served, guarded by STATE::connMutex; those closed at once.
    int nConnections = 0;
    std::atomic<uint64_t> qwConnectionsRefused{0};
};

struct PENDING_REPLY {
    uint64_t qwDue;
    size_t nUnit;                           // the unit's slot, for its repeat interval
    std::string strFromAddr;
    std::vector<uint8_t> bytes;
    sockaddr_in saTo;
};

struct CONNECTION {
    std::thread thread;
    std::shared_ptr<std::atomic<bool>> pDone;
};

std::string Hex(const void* pData, size_t n)
{
    std::string out;
    const auto* p = static_cast<const uint8_t*>(pData);
    char sz[4];
    for (size_t i = 0; i < n; ++i) {
        std::snprintf(sz, sizeof(sz), i == 0 ? "%02X" : " %02X", p[i]);
        out += sz;
    }
    return out;
}

std::string AddrPort(const sockaddr_in& sa)
{
    char sz[16];
    AddrToText(sa.sin_addr.s_addr, sz);
    return std::string(sz) + ":" + std::to_string(ntohs(sa.sin_port));
}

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

// Keeps the newest SIM_RECORD_LIMIT records; returns how many older ones went.
template <typename T>
uint64_t DropOldest(std::vector<T>* pRecords)
{
    if (pRecords->size() <= SIM_RECORD_LIMIT)
        return 0;
    const size_t n = pRecords->size() - SIM_RECORD_LIMIT;
    pRecords->erase(pRecords->begin(), pRecords->begin() + static_cast<std::ptrdiff_t>(n));
    return n;
}

} // namespace

struct CSimulator::STATE {
    mutable std::mutex mutex;
    mutable std::condition_variable cv;       // commands recorded, changes applied, stop
    std::vector<std::unique_ptr<UNIT_SLOT>> units;
    std::vector<SIM_REQUEST> requests;
    uint64_t qwRequestsDropped = 0;
    SIM_CONFIG config;
    bool bRunning = false;
    bool bStop = false;
    uint64_t qwRequested = 0;                 // listener changes asked for ...
    uint64_t qwApplied = 0;                   // ... and carried out by the poll thread
    uint16_t wDiscoveryPort = 0;

    CSocket discovery;
    CWakeUp wake;
    std::thread loop;
    std::vector<PENDING_REPLY> pending;       // poll thread only
    // The discovery requests' events (poll thread only): this window's start,
    // the events it told, and what it received without telling it one by one.
    uint64_t qwEventWindow = 0;
    int nEventsTold = 0;
    uint64_t qwUntoldRequests = 0;
    uint64_t qwUntoldBytes = 0;

    std::mutex connMutex;
    std::condition_variable connCv;           // a unit's count of connections went down
    std::list<CONNECTION> conns;
    std::set<const CSocket*> connSockets;

    std::mutex serviceMutex;                  // never held by the update service's callbacks

    void CloseWake() { wake.Close(); }

    void Wake() const { wake.Wake(); }

    void Event(const std::string& text) const
    {
        if (config.onEvent)
            config.onEvent(text);
    }

    // Sleeps unless the simulator stops first. False when it stops.
    bool Sleep(int nMs) const
    {
        std::unique_lock<std::mutex> lock(mutex);
        return !cv.wait_for(lock, std::chrono::milliseconds(nMs), [this] { return bStop; });
    }

    bool Stopping() const
    {
        std::lock_guard<std::mutex> lock(mutex);
        return bStop;
    }

    // Opens or closes the command-port listeners to match the units. Runs on the
    // poll thread, or before it starts and after it ends.
    void ReconcileListeners()
    {
        std::lock_guard<std::mutex> lock(mutex);
        for (auto& pSlot : units) {
            UNIT_SLOT& slot = *pSlot;
            const bool bWant = slot.unit.eCommandFault != SIM_COMMAND_REFUSE;
            if (slot.listener.Valid() && (!bWant || slot.strListenAddr != slot.unit.strAddr))
                slot.listener.Close();
            slot.nListenError = 0;
            if (!bWant || slot.listener.Valid())
                continue;
            CSocket s = CSocket::Create(SOCK_STREAM);
            int rc = s.Valid() ? 0 : SockLastError();
            if (rc == 0)
                rc = SockSetUpListener(s, slot.unit.strAddr.c_str(), config.wCommandPort, LISTEN_BACKLOG, true, nullptr);
            if (rc == 0)
                rc = SockSetNonBlocking(s, true);
            slot.nListenError = rc;
            if (rc == 0) {
                slot.listener = std::move(s);
                slot.strListenAddr = slot.unit.strAddr;
            }
        }
        qwApplied = qwRequested;
        cv.notify_all();
    }

    // Asks the poll thread to reconcile and waits for it. Called with the lock held.
    void ApplyListeners(std::unique_lock<std::mutex>& lock)
    {
        if (!bRunning)
            return;
        const uint64_t qwWanted = ++qwRequested;
        Wake();
        cv.wait(lock, [&] { return qwApplied >= qwWanted || bStop; });
    }

    int StartService(int nId)
    {
        std::lock_guard<std::mutex> serviceLock(serviceMutex);
        UNIT_SLOT* pSlot;
        SIM_UNIT unit;
        {
            std::lock_guard<std::mutex> lock(mutex);
            pSlot = units[static_cast<size_t>(nId)].get();
            unit = pSlot->unit;
        }
        UNIT_SLOT& slot = *pSlot;
        if (slot.service) {
            slot.service->Stop();
            slot.service.reset();
        }
        if (!unit.bUpdateService)
            return 0;
        auto pService = std::make_unique<CUpdateService>();
        int rc = pService->Start(unit.strAddr, config.wUpdatePort, unit.update,
                                 [this, nId](const std::vector<uint8_t>& image, const std::string& md5Hex) {
                                     OnImage(nId, image, md5Hex);
                                 });
        if (rc != 0)
            return rc;
        slot.service = std::move(pService);
        slot.strServiceAddr = unit.strAddr;
        return 0;
    }

    void StopServices()
    {
        std::lock_guard<std::mutex> serviceLock(serviceMutex);
        std::vector<UNIT_SLOT*> slots;
        {
            std::lock_guard<std::mutex> lock(mutex);
            for (auto& pSlot : units)
                slots.push_back(pSlot.get());
        }
        for (UNIT_SLOT* pSlot : slots) {
            if (pSlot->service) {
                pSlot->service->Stop();
                pSlot->service.reset();
            }
        }
    }

    void OnImage(int nId, const std::vector<uint8_t>& image, const std::string& md5Hex)
    {
        std::string strAddr;
        {
            std::lock_guard<std::mutex> lock(mutex);
            UNIT_SLOT& slot = *units[static_cast<size_t>(nId)];
            slot.images.push_back(image);
            slot.qwImageBytes += image.size();
            // The oldest go first; the newest stays even when it alone is at the limit.
            while (slot.images.size() > 1 && (slot.images.size() > SIM_RECORD_LIMIT ||
                                              slot.qwImageBytes > static_cast<uint64_t>(SIM_IMAGE_LIMIT))) {
                slot.qwImageBytes -= slot.images.front().size();
                slot.images.erase(slot.images.begin());
                slot.qwImagesDropped++;
            }
            // The unit restarts with the new firmware.
            if (slot.unit.nVersionAfterUpdate >= 0) {
                slot.unit.byVersion = static_cast<uint8_t>(std::min(slot.unit.nVersionAfterUpdate, 255));
                slot.unit.nSketchVersion = slot.unit.nVersionAfterUpdate;
            }
            if (slot.unit.nRestartMs < 0)
                slot.qwSilentUntil = UINT64_MAX;
            else if (slot.unit.nRestartMs > 0)
                slot.qwSilentUntil = TickCountMs() + static_cast<uint64_t>(slot.unit.nRestartMs);
            strAddr = slot.unit.strAddr;
            cv.notify_all();
        }
        // The digest lets a test outside this process tell which image arrived.
        Event(strAddr + ": image of " + std::to_string(image.size()) + " bytes received, MD5 " + md5Hex);
    }

    bool InSegment(const sockaddr_in& from) const
    {
        sockaddr_in net{};
        if (!MakeSockAddr(config.strSegmentAddr.c_str(), 0, &net))
            return false;
        const int nBits = std::clamp(config.nSegmentBits, 0, 32);
        const uint32_t dwMask = nBits == 0 ? 0u : ~0u << (32 - nBits);
        return ((ntohl(from.sin_addr.s_addr) ^ ntohl(net.sin_addr.s_addr)) & dwMask) == 0;
    }

    void HandleRequest()
    {
        uint8_t buf[REQUEST_BUFFER];
        sockaddr_in from;
        ssize_t n = SockRecvFrom(discovery, buf, sizeof(buf), &from);
        if (n < 0)
            return;
        SIM_REQUEST req;
        req.bytes.assign(buf, buf + n);
        req.saFrom = from;
        req.bAnswered = InSegment(from);
        const uint64_t qwNow = TickCountMs();
        {
            std::lock_guard<std::mutex> lock(mutex);
            requests.push_back(req);
            qwRequestsDropped += DropOldest(&requests);
            if (req.bAnswered) {
                for (auto& pSlot : units) {
                    const SIM_UNIT& u = pSlot->unit;
                    if (u.eDiscoveryFault == SIM_DISCOVERY_SILENT || qwNow < pSlot->qwSilentUntil)
                        continue;
                    if (pending.size() >= PENDING_REPLY_LIMIT)
                        break;
                    PENDING_REPLY r;
                    r.qwDue = qwNow + static_cast<uint64_t>(std::max(u.nReplyDelayMs, 0));
                    r.nUnit = static_cast<size_t>(&pSlot - units.data());
                    r.strFromAddr = u.strAddr;
                    r.bytes = BuildDiscoveryReply(u);
                    r.saTo = from;
                    pending.push_back(std::move(r));
                }
            }
        }
        TellRequest(from, buf, static_cast<size_t>(n), req.bAnswered);
    }

    // The event of one discovery request, unless this second has told its share:
    // then the request is only counted, for the line that sums them up.
    void TellRequest(const sockaddr_in& from, const uint8_t* p, size_t n, bool bAnswered)
    {
        TellUntoldIfDue();
        if (nEventsTold >= REQUEST_EVENTS_PER_WINDOW) {
            ++qwUntoldRequests;
            qwUntoldBytes += n;
            return;
        }
        ++nEventsTold;
        std::string text = "discovery request from " + AddrPort(from) + ": " + Hex(p, std::min(n, REQUEST_EVENT_HEX_BYTES));
        if (n > REQUEST_EVENT_HEX_BYTES)
            text += " ... (" + std::to_string(n) + " bytes)";
        Event(text + (bAnswered ? "" : " (outside the segment, not answered)"));
    }

    // Once the window is over: one line for the requests it did not tell, and a new window.
    void TellUntoldIfDue(bool bLast = false)
    {
        const uint64_t qwNow = TickCountMs();
        if (!bLast && qwNow - qwEventWindow < static_cast<uint64_t>(REQUEST_EVENT_WINDOW_MS))
            return;
        if (qwUntoldRequests > 0) {
            Event(std::to_string(qwUntoldRequests) + " more discovery requests (" + std::to_string(qwUntoldBytes)
                  + " bytes) received and not shown one by one");
        }
        qwEventWindow = qwNow;
        nEventsTold = 0;
        qwUntoldRequests = 0;
        qwUntoldBytes = 0;
    }

    // Sends the replies that are due, earliest first, those due at the same
    // moment in the order they were queued: a loop that wakes late still sends
    // them in the order the units would have answered.
    void SendDueReplies()
    {
        const uint64_t qwNow = TickCountMs();
        std::vector<PENDING_REPLY> due;
        auto it = std::stable_partition(pending.begin(), pending.end(),
                                        [qwNow](const PENDING_REPLY& r) { return r.qwDue > qwNow; });
        std::move(it, pending.end(), std::back_inserter(due));
        pending.erase(it, pending.end());
        if (due.empty())
            return;
        std::stable_sort(due.begin(), due.end(),
                         [](const PENDING_REPLY& a, const PENDING_REPLY& b) { return a.qwDue < b.qwDue; });
        for (const PENDING_REPLY& r : due) {
            // From the unit's own address; its discovery port when that is free.
            CSocket s = CSocket::Create(SOCK_DGRAM);
            if (!s.Valid())
                continue;
            SockSetReuseAddr(s, true);
            if (SockBind(s, r.strFromAddr.c_str(), wDiscoveryPort) != 0 && SockBind(s, r.strFromAddr.c_str(), 0) != 0)
                continue;
            SockSendTo(s, r.bytes.data(), r.bytes.size(), r.saTo);
        }
        // A unit that repeats its reply sends it again later, for as long as it is told to.
        std::lock_guard<std::mutex> lock(mutex);
        for (PENDING_REPLY& r : due) {
            const int nRepeatMs = r.nUnit < units.size() ? units[r.nUnit]->unit.nRepeatMs : 0;
            if (nRepeatMs <= 0 || pending.size() >= PENDING_REPLY_LIMIT)
                continue;
            r.qwDue = qwNow + static_cast<uint64_t>(nRepeatMs);
            pending.push_back(std::move(r));
        }
    }

    int NextDueMs() const
    {
        uint64_t qwFirst = UINT64_MAX;
        for (const PENDING_REPLY& r : pending)
            qwFirst = std::min(qwFirst, r.qwDue);
        // The line that sums up the untold requests is due at the window's end.
        if (qwUntoldRequests > 0)
            qwFirst = std::min(qwFirst, qwEventWindow + static_cast<uint64_t>(REQUEST_EVENT_WINDOW_MS));
        if (qwFirst == UINT64_MAX)
            return -1;
        const uint64_t qwNow = TickCountMs();
        return qwFirst <= qwNow ? 0 : static_cast<int>(qwFirst - qwNow);
    }

    void AcceptAll(int nId, UNIT_SLOT& slot)
    {
        for (;;) {
            auto pConnection = std::make_shared<CSocket>();
            const int rc = SockAccept(slot.listener, pConnection.get());
            if (rc == WSAECONNABORTED)
                continue;
            if (rc != 0)
                return;
            {
                std::lock_guard<std::mutex> lock(connMutex);
                if (slot.nConnections < SIM_CONNECTION_LIMIT) {
                    slot.nConnections++;
                    connSockets.insert(pConnection.get());
                    auto pDone = std::make_shared<std::atomic<bool>>(false);
                    CONNECTION& c = conns.emplace_back();
                    c.pDone = pDone;
                    c.thread = std::thread([this, nId, pConnection, pDone, pSlot = &slot] {
                        Serve(nId, *pConnection);
                        {
                            std::lock_guard<std::mutex> connLock(connMutex);
                            pSlot->nConnections--;
                            connCv.notify_all();
                        }
                        pDone->store(true);
                        Wake();
                    });
                    continue;
                }
            }
            // A unit serves only so many clients at once: the next one is closed unread, not given a thread.
            slot.qwConnectionsRefused++;   // counted first: a client that sees the close sees the count
            pConnection->Close();
            std::string strAddr;
            {
                std::lock_guard<std::mutex> lock(mutex);
                strAddr = slot.unit.strAddr;
            }
            Event(strAddr + ": command connection closed at once, " + std::to_string(SIM_CONNECTION_LIMIT)
                  + " already open");
        }
    }

    void ReapConnections(bool bAll)
    {
        std::list<CONNECTION> finished;
        {
            std::lock_guard<std::mutex> lock(connMutex);
            for (auto it = conns.begin(); it != conns.end();) {
                auto next = std::next(it);
                if (bAll || it->pDone->load())
                    finished.splice(finished.end(), conns, it);
                it = next;
            }
        }
        for (CONNECTION& c : finished)
            c.thread.join();
    }

    // Waits for the socket to become readable; false on time-out, stop or error.
    bool WaitReadable(const CSocket& s, int nMs) const
    {
        SOCK_WAIT item{&s};
        return SockWaitAny(&item, 1, nullptr, nMs) > 0 && !Stopping();
    }

    // One command connection: read the command line, record it, answer it.
    void Serve(int nId, CSocket& s)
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
        UNIT_SLOT* pSlot;
        uint64_t qwRecord;
        {
            std::lock_guard<std::mutex> lock(mutex);
            pSlot = units[static_cast<size_t>(nId)].get();
            qwRecord = pSlot->qwCommandBase + pSlot->commands.size();
            pSlot->commands.push_back(record);
            const uint64_t qwDropped = DropOldest(&pSlot->commands);
            pSlot->qwCommandBase += qwDropped;
            pSlot->qwCommandsDropped += qwDropped;
            unit = pSlot->unit;
            cv.notify_all();
        }
        std::string strLine = nLf == std::string::npos ? std::string() : received.substr(0, nLf);
        if (!strLine.empty() && strLine.back() == '\r')
            strLine.pop_back();
        Event(unit.strAddr + ": command " + Hex(received.data(), received.size())
              + (strLine.empty() ? "" : " (\"" + EscapeControls(strLine) + "\")"));

        const unsigned uBit = CommandBit(strLine);
        if (uBit != 0)
            Answer(s, unit, uBit);
        const bool bEarly = uBit != 0 && (unit.uFaultCommands & uBit) != 0 && unit.eCommandFault == SIM_COMMAND_CLOSE_EARLY;
        FinishConnection(s, *pSlot, qwRecord, received.size(), bEarly);
    }

    void Answer(const CSocket& s, SIM_UNIT unit, unsigned uBit)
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
    // qwRecord is the connection's record among all the unit received, nKept the bytes it holds.
    void FinishConnection(CSocket& s, UNIT_SLOT& slot, uint64_t qwRecord, size_t nKept, bool bEarly)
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
                std::string strAddr;
                {
                    std::lock_guard<std::mutex> lock(mutex);
                    strAddr = slot.unit.strAddr;
                    // The record may have been dropped or cleared meanwhile.
                    if (qwRecord >= slot.qwCommandBase && qwRecord - slot.qwCommandBase < slot.commands.size()) {
                        SIM_COMMAND& c = slot.commands[static_cast<size_t>(qwRecord - slot.qwCommandBase)];
                        c.bytes.append(buf, nTake);
                        c.bOverLimit = bOver;
                    }
                }
                nKept += nTake;
                if (bOver) {
                    Event(strAddr + ": command connection closed, more than "
                          + std::to_string(SIM_COMMAND_BYTES_LIMIT) + " bytes");
                    break;
                }
            }
        }
        {
            // When the connection ended (the client's close, or the unit's own)
            // tells whether the client's next connection waited for it.
            const uint64_t qwClosed = TickCountMs();
            std::lock_guard<std::mutex> lock(mutex);
            if (qwRecord >= slot.qwCommandBase && qwRecord - slot.qwCommandBase < slot.commands.size())
                slot.commands[static_cast<size_t>(qwRecord - slot.qwCommandBase)].qwClosedMs = qwClosed;
        }
        {
            std::lock_guard<std::mutex> lock(connMutex);
            connSockets.erase(&s);
        }
        s.Close();
    }

    void Loop()
    {
        std::vector<SOCK_WAIT> fds;
        std::vector<int> ids;   // unit id of each listener entry
        std::vector<UNIT_SLOT*> slots;
        for (;;) {
            {
                std::unique_lock<std::mutex> lock(mutex);
                if (bStop)
                    break;
                const bool bReconcile = qwApplied != qwRequested;
                lock.unlock();
                if (bReconcile)
                    ReconcileListeners();
            }
            fds.clear();
            ids.clear();
            slots.clear();
            fds.push_back({&discovery});
            {
                std::lock_guard<std::mutex> lock(mutex);
                for (size_t i = 0; i < units.size(); ++i) {
                    if (units[i]->listener.Valid()) {
                        fds.push_back({&units[i]->listener});
                        ids.push_back(static_cast<int>(i));
                        slots.push_back(units[i].get());
                    }
                }
            }
            const int rc = SockWaitAny(fds.data(), fds.size(), &wake, NextDueMs());
            if (rc < 0)
                break;
            wake.Clear();
            if (rc > 0) {
                if (fds[0].bReady)
                    HandleRequest();
                for (size_t k = 1; k < fds.size(); ++k) {
                    if (fds[k].bReady)
                        AcceptAll(ids[k - 1], *slots[k - 1]);
                }
            }
            SendDueReplies();
            if (qwUntoldRequests > 0)
                TellUntoldIfDue();
            ReapConnections(false);
        }
        TellUntoldIfDue(true);
        // The listeners belong to this thread: close them before it ends.
        std::lock_guard<std::mutex> lock(mutex);
        for (auto& pSlot : units)
            pSlot->listener.Close();
        pending.clear();
    }
};

// ---- the answers ----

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

// ---- CSimulator ----

CSimulator::CSimulator() : m_p(std::make_unique<STATE>()) {}

CSimulator::~CSimulator()
{
    Stop();
}

int CSimulator::AddUnit(const SIM_UNIT& unit, int* pnError)
{
    int nId;
    bool bRunning;
    {
        std::lock_guard<std::mutex> lock(m_p->mutex);
        auto pSlot = std::make_unique<UNIT_SLOT>();
        pSlot->unit = unit;
        m_p->units.push_back(std::move(pSlot));
        nId = static_cast<int>(m_p->units.size()) - 1;
        bRunning = m_p->bRunning;
    }
    if (!bRunning)
        return nId;
    int rc = m_p->StartService(nId);
    std::unique_lock<std::mutex> lock(m_p->mutex);
    m_p->ApplyListeners(lock);
    if (rc == 0)
        rc = m_p->units[static_cast<size_t>(nId)]->nListenError;
    if (pnError != nullptr)
        *pnError = rc;
    return rc == 0 ? nId : -1;
}

int CSimulator::Start(const SIM_CONFIG& config)
{
    STATE& st = *m_p;
    {
        std::lock_guard<std::mutex> lock(st.mutex);
        if (st.bRunning)
            return WSAEALREADY;
        st.config = config;
        st.bStop = false;
        SockRaiseSocketLimit(st.units.size() * 8 + 256);   // a few hundred units with their connections
    }
    auto fail = [&st](int rc) {
        st.StopServices();
        {
            std::lock_guard<std::mutex> lock(st.mutex);
            for (auto& pSlot : st.units)
                pSlot->listener.Close();
        }
        st.discovery.Close();
        st.CloseWake();
        return rc;
    };

    if (int rc = st.wake.Open(); rc != 0)
        return fail(rc);
    st.discovery = CSocket::Create(SOCK_DGRAM);
    if (!st.discovery.Valid())
        return fail(SockLastError());
    // Shared with the units' reply sockets, which send from the same port.
    int rc = SockSetReuseAddr(st.discovery, true);
    if (rc == 0)
        rc = SockBind(st.discovery, config.strListenAddr.c_str(), config.wDiscoveryPort);
    if (rc == 0)
        rc = SockSetNonBlocking(st.discovery, true);
    if (rc == 0)
        rc = SockLocalPort(st.discovery, &st.wDiscoveryPort);
    if (rc != 0)
        return fail(rc);

    st.ReconcileListeners();
    size_t nUnits;
    {
        std::lock_guard<std::mutex> lock(st.mutex);
        nUnits = st.units.size();
        for (auto& pSlot : st.units) {
            if (rc == 0)
                rc = pSlot->nListenError;
        }
    }
    if (rc != 0)
        return fail(rc);
    for (size_t i = 0; i < nUnits; ++i) {
        rc = st.StartService(static_cast<int>(i));
        if (rc != 0)
            return fail(rc);
    }
    {
        std::lock_guard<std::mutex> lock(st.mutex);
        st.bRunning = true;
    }
    st.loop = std::thread([&st] { st.Loop(); });
    return 0;
}

void CSimulator::Stop()
{
    STATE& st = *m_p;
    {
        std::lock_guard<std::mutex> lock(st.mutex);
        if (!st.bRunning)
            return;
        st.bStop = true;
        st.cv.notify_all();
    }
    st.Wake();
    if (st.loop.joinable())
        st.loop.join();
    {
        // Wakes every connection thread out of its read.
        std::lock_guard<std::mutex> lock(st.connMutex);
        for (const CSocket* pConnection : st.connSockets)
            SockShutdownBoth(*pConnection);
    }
    st.ReapConnections(true);
    st.StopServices();
    st.discovery.Close();
    st.CloseWake();
    std::lock_guard<std::mutex> lock(st.mutex);
    st.bRunning = false;
}

bool CSimulator::Running() const
{
    std::lock_guard<std::mutex> lock(m_p->mutex);
    return m_p->bRunning;
}

uint16_t CSimulator::DiscoveryPort() const
{
    std::lock_guard<std::mutex> lock(m_p->mutex);
    return m_p->wDiscoveryPort;
}

UNIT_ENDPOINTS CSimulator::Endpoints() const
{
    std::lock_guard<std::mutex> lock(m_p->mutex);
    UNIT_ENDPOINTS e;
    e.wDiscoveryPort = m_p->wDiscoveryPort;
    e.wCommandPort = m_p->config.wCommandPort;
    e.wUpdatePort = m_p->config.wUpdatePort;
    return e;
}

int CSimulator::UnitCount() const
{
    std::lock_guard<std::mutex> lock(m_p->mutex);
    return static_cast<int>(m_p->units.size());
}

SIM_UNIT CSimulator::Unit(int nId) const
{
    std::lock_guard<std::mutex> lock(m_p->mutex);
    if (nId < 0 || static_cast<size_t>(nId) >= m_p->units.size())
        return SIM_UNIT{};
    return m_p->units[static_cast<size_t>(nId)]->unit;
}

int CSimulator::UpdateUnit(int nId, const std::function<void(SIM_UNIT& unit)>& change)
{
    STATE& st = *m_p;
    bool bRestartService;
    bool bRunning;
    {
        std::lock_guard<std::mutex> lock(st.mutex);
        if (nId < 0 || static_cast<size_t>(nId) >= st.units.size())
            return WSAEINVAL;
        SIM_UNIT& unit = st.units[static_cast<size_t>(nId)]->unit;
        const std::string strOldAddr = unit.strAddr;
        const bool bOldService = unit.bUpdateService;
        change(unit);
        bRestartService = unit.strAddr != strOldAddr || unit.bUpdateService != bOldService;
        bRunning = st.bRunning;
    }
    if (!bRunning)
        return 0;
    int rc = bRestartService ? st.StartService(nId) : 0;
    std::unique_lock<std::mutex> lock(st.mutex);
    st.ApplyListeners(lock);
    return rc != 0 ? rc : st.units[static_cast<size_t>(nId)]->nListenError;
}

int CSimulator::SetUpdateConfig(int nId, const SIM_UPDATE_CONFIG& config)
{
    bool bRunning;
    {
        std::lock_guard<std::mutex> lock(m_p->mutex);
        if (nId < 0 || static_cast<size_t>(nId) >= m_p->units.size())
            return WSAEINVAL;
        m_p->units[static_cast<size_t>(nId)]->unit.update = config;
        bRunning = m_p->bRunning;
    }
    return bRunning ? m_p->StartService(nId) : 0;
}

std::vector<SIM_REQUEST> CSimulator::Requests() const
{
    std::lock_guard<std::mutex> lock(m_p->mutex);
    return m_p->requests;
}

uint64_t CSimulator::RequestsDropped() const
{
    std::lock_guard<std::mutex> lock(m_p->mutex);
    return m_p->qwRequestsDropped;
}

std::vector<std::string> CSimulator::Commands(int nId) const
{
    std::vector<std::string> out;
    for (const SIM_COMMAND& c : CommandLog(nId))
        out.push_back(c.bytes);
    return out;
}

std::vector<SIM_COMMAND> CSimulator::CommandLog(int nId) const
{
    std::lock_guard<std::mutex> lock(m_p->mutex);
    if (nId < 0 || static_cast<size_t>(nId) >= m_p->units.size())
        return {};
    return m_p->units[static_cast<size_t>(nId)]->commands;
}

uint64_t CSimulator::CommandsDropped(int nId) const
{
    std::lock_guard<std::mutex> lock(m_p->mutex);
    if (nId < 0 || static_cast<size_t>(nId) >= m_p->units.size())
        return 0;
    return m_p->units[static_cast<size_t>(nId)]->qwCommandsDropped;
}

uint64_t CSimulator::ConnectionsRefused(int nId) const
{
    std::lock_guard<std::mutex> lock(m_p->mutex);
    if (nId < 0 || static_cast<size_t>(nId) >= m_p->units.size())
        return 0;
    return m_p->units[static_cast<size_t>(nId)]->qwConnectionsRefused.load();
}

bool CSimulator::WaitForCommands(int nId, size_t nCount, int nTimeoutMs) const
{
    std::unique_lock<std::mutex> lock(m_p->mutex);
    if (nId < 0 || static_cast<size_t>(nId) >= m_p->units.size())
        return false;
    const UNIT_SLOT& slot = *m_p->units[static_cast<size_t>(nId)];
    return m_p->cv.wait_for(lock, std::chrono::milliseconds(nTimeoutMs),
                            [&] { return slot.qwCommandsDropped + slot.commands.size() >= nCount; });
}

bool CSimulator::WaitForFreeConnection(int nId, int nTimeoutMs) const
{
    if (nId < 0 || nId >= UnitCount())
        return false;
    UNIT_SLOT* pSlot = nullptr;
    {
        std::lock_guard<std::mutex> lock(m_p->mutex);
        pSlot = m_p->units[static_cast<size_t>(nId)].get();
    }
    std::unique_lock<std::mutex> lock(m_p->connMutex);
    return m_p->connCv.wait_for(lock, std::chrono::milliseconds(nTimeoutMs),
                                [pSlot] { return pSlot->nConnections < SIM_CONNECTION_LIMIT; });
}

bool CSimulator::WaitForFreeSession(int nId, int nTimeoutMs) const
{
    if (nId < 0 || nId >= UnitCount())
        return false;
    UNIT_SLOT* pSlot = nullptr;
    {
        std::lock_guard<std::mutex> lock(m_p->mutex);
        pSlot = m_p->units[static_cast<size_t>(nId)].get();
    }
    // The update service's own threads never take this lock, so waiting under it holds nothing up.
    std::lock_guard<std::mutex> serviceLock(m_p->serviceMutex);
    return pSlot->service && pSlot->service->WaitForFreeSession(nTimeoutMs);
}

std::vector<std::vector<uint8_t>> CSimulator::Images(int nId) const
{
    std::lock_guard<std::mutex> lock(m_p->mutex);
    if (nId < 0 || static_cast<size_t>(nId) >= m_p->units.size())
        return {};
    return m_p->units[static_cast<size_t>(nId)]->images;
}

uint64_t CSimulator::ImagesDropped(int nId) const
{
    std::lock_guard<std::mutex> lock(m_p->mutex);
    if (nId < 0 || static_cast<size_t>(nId) >= m_p->units.size())
        return 0;
    return m_p->units[static_cast<size_t>(nId)]->qwImagesDropped;
}

bool CSimulator::WaitForImages(int nId, size_t nCount, int nTimeoutMs) const
{
    std::unique_lock<std::mutex> lock(m_p->mutex);
    if (nId < 0 || static_cast<size_t>(nId) >= m_p->units.size())
        return false;
    const UNIT_SLOT& slot = *m_p->units[static_cast<size_t>(nId)];
    return m_p->cv.wait_for(lock, std::chrono::milliseconds(nTimeoutMs),
                            [&] { return slot.qwImagesDropped + slot.images.size() >= nCount; });
}

SIM_UPDATE_RECORD CSimulator::UpdateRecord(int nId) const
{
    UNIT_SLOT* pSlot = nullptr;
    {
        std::lock_guard<std::mutex> lock(m_p->mutex);
        if (nId < 0 || static_cast<size_t>(nId) >= m_p->units.size())
            return {};
        pSlot = m_p->units[static_cast<size_t>(nId)].get();
    }
    std::lock_guard<std::mutex> serviceLock(m_p->serviceMutex);
    return pSlot->service ? pSlot->service->Record() : SIM_UPDATE_RECORD{};
}

void CSimulator::ClearRecords()
{
    std::lock_guard<std::mutex> lock(m_p->mutex);
    m_p->requests.clear();
    m_p->qwRequestsDropped = 0;
    for (auto& pSlot : m_p->units) {
        // A connection still open keeps appending to its own record only, which is gone.
        pSlot->qwCommandBase += pSlot->commands.size();
        pSlot->commands.clear();
        pSlot->qwCommandsDropped = 0;
        pSlot->images.clear();
        pSlot->qwImageBytes = 0;
        pSlot->qwImagesDropped = 0;
        pSlot->qwConnectionsRefused = 0;
    }
}
