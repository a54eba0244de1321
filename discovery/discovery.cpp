#include "discovery/discovery.h"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <functional>
#include <mutex>
#include <vector>

#include "discovery/command_port.h"
#include "discovery/device_table.h"
#include "discovery/query_pool.h"
#include "discovery/reply_decode.h"
#include "discovery/search_deadline.h"
#include "discovery/unit_kinds.h"

namespace {

constexpr uint8_t DISCOVERY_REQUEST[] = {0x4C, 0x4E};   // "LN", no terminator
constexpr int DISCOVERY_RECV_TIMEOUT_MS = 1000;
// Room for a reply of every unit the table can hold: the kernel charges a short
// datagram far more than its 30 bytes, so the default buffer drops replies of a
// large segment.
constexpr int DISCOVERY_RECV_BUFFER = MAX_DEVICES * 2048;

// Offsets in the reply.
constexpr int OFFSET_VERSION = 4;
constexpr int OFFSET_TEXT_VERSION = 5;
constexpr int OFFSET_MODEL = 6;
constexpr int OFFSET_MODE = 7;
constexpr int OFFSET_MARKER = 8;
constexpr int OFFSET_TYPE = 9;
constexpr int OFFSET_PASSWORD = 10;
constexpr int OFFSET_MAC = 24;

constexpr uint8_t MARKER = 0x5F;                 // '_'

constexpr uint32_t HOST_MASK = 0xFFFFFFFFu;      // the same in either byte order

} // namespace

int DecodeDiscoveryReply(const uint8_t* p, size_t n, const sockaddr_in& from, DEVICE_INFO* pEntry)
{
    if (n != DISCOVERY_REPLY_SIZE)
        return 0;   // longer, or too short to define every field

    DEVICE_INFO& dev = *pEntry;
    dev.saFrom = from;
    std::memcpy(dev.abMac, p + OFFSET_MAC, sizeof(dev.abMac));
    AddrToText(from.sin_addr.s_addr, dev.szAddr);
    dev.abReply[0] = p[OFFSET_VERSION];
    dev.abReply[1] = p[OFFSET_TEXT_VERSION];
    dev.abReply[2] = p[OFFSET_MARKER];
    dev.abReply[3] = p[OFFSET_TYPE];
    dev.nType = DEVTYPE_INVALID;

    if (p[OFFSET_MARKER] != MARKER)
        return 0;

    dev.nVersion = p[OFFSET_VERSION];
    dev.nTextVersion = p[OFFSET_TEXT_VERSION];
    dev.nModel = -1;
    dev.nMode = -1;

    const uint8_t byModel = p[OFFSET_MODEL];
    const uint8_t byMode = p[OFFSET_MODE];
    const UNIT_KIND* pKind = nullptr;
    const REPLY_FORM* pForm = ReplyFormOf(static_cast<char>(p[OFFSET_TYPE]), p[OFFSET_VERSION], &pKind);
    if (pForm == nullptr)
        return 1;   // unknown letter: accepted, the type stays invalid and the command port is asked
    dev.nType = pKind->nType;

    switch (pForm->eModel) {
    case REPLY_MODEL_NONE:
        break;
    case REPLY_MODEL_FROM_VERSION:
        if (p[OFFSET_VERSION] >= pForm->byModelFromVersion)
            dev.nModel = byModel;
        break;
    case REPLY_MODEL_NAMED:
        // Only models with a name are units of this kind that we know.
        if (ModelNameOf(*pKind, byModel) == nullptr)
            return 0;
        dev.nModel = byModel;
        break;
    case REPLY_MODEL_ALWAYS:
        dev.nModel = byModel;
        break;
    }

    switch (pForm->eMode) {
    case REPLY_MODE_NONE:
        break;
    case REPLY_MODE_STATE:
        if (byMode == 0)
            dev.nMode = MODE_NORMAL;
        else if (byMode == 1)
            dev.nMode = MODE_UPDATE;
        if (p[OFFSET_PASSWORD] == 1)
            dev.nMode |= MODE_PASSWORD;   // -1 stays -1
        break;
    case REPLY_MODE_SWITCH:
        dev.nMode = byMode;
        break;
    }
    return 1;
}

int ParseDiscoveryReply(const CSocket& s, sockaddr_in* pFrom, DEVICE_INFO* pTable, int nIndex)
{
    uint8_t abReply[DISCOVERY_REPLY_SIZE];
    // A longer datagram is seen as cut and rejected instead of being taken for a valid-looking reply.
    bool bCut = false;
    ssize_t n = SockRecvDatagram(s, abReply, sizeof(abReply), pFrom, &bCut);
    if (n < 0 || bCut)
        return 0;
    if (nIndex < 0 || nIndex >= MAX_DEVICES)
        return 0;
    return DecodeDiscoveryReply(abReply, static_cast<size_t>(n), *pFrom, &pTable[nIndex]);
}

namespace {

// What keeps a discovery reading: only replies of units from the segment's
// subnet count as the segment speaking, and reading ends at the reply phase's
// end whatever arrives.
struct LISTENING {
    uint32_t dwLocal;          // network byte order
    uint32_t dwMask;           // network byte order; 0: every sender counts
    uint64_t qwRepliesEnd;     // tick count

    bool FromSegment(const sockaddr_in& from) const { return ((from.sin_addr.s_addr ^ dwLocal) & dwMask) == 0; }
};

// The socket of one discovery: bound to the local address, broadcast allowed,
// with room for a reply of every unit the table can hold; the request sent.
// False when the socket cannot be set up.
bool StartDiscovery(const SEGMENT& segment, CSocket* pSocket)
{
    CSocket s = CSocket::Create(SOCK_DGRAM);
    if (!s.Valid())
        return false;
    if (SockBind(s, segment.strLocalAddr.c_str(), 0) != 0)
        return false;
    SockSetBroadcast(s, true);
    SockSetRecvTimeout(s, DISCOVERY_RECV_TIMEOUT_MS);
    SockSetRecvBuffer(s, DISCOVERY_RECV_BUFFER);

    // The result of the send is not examined: with no replies the first wait ends the search.
    sockaddr_in to;
    if (MakeSockAddr(segment.endpoints.strBroadcastAddr.c_str(), segment.endpoints.wDiscoveryPort, &to))
        SockSendTo(s, DISCOVERY_REQUEST, sizeof(DISCOVERY_REQUEST), to);
    *pSocket = std::move(s);
    return true;
}

// One unit after another: each query runs before the next reply is read.
int DiscoverOneByOne(const CSocket& s, const SEGMENT& segment, const LISTENING& listening, DEVICE_INFO* pTable,
                     SEARCH_REPORT* pReport)
{
    int nCount = 0;
    uint64_t qwSpoke = TickCountMs();   // the request
    DEVICE_INFO spare{};                // for the replies beyond a full table
    for (;;) {
        // The wait starts afresh after each reply that counts (and its query);
        // other datagrams leave it running.
        const uint64_t qwWait = nCount == 0 ? DISCOVERY_FIRST_WAIT_MS : DISCOVERY_NEXT_WAIT_MS;
        const uint64_t qwSilentUntil = std::min(qwSpoke + qwWait, listening.qwRepliesEnd);
        const uint64_t qwNow = TickCountMs();
        if (qwNow >= qwSilentUntil)
            return nCount;
        const int nWait = SockWaitReadable(s, static_cast<int>(qwSilentUntil - qwNow));
        if (nWait < 0)
            return OperationCancelled() ? nCount : -1;   // stopped: the units accepted so far stand
        if (nWait == 0)
            continue;

        sockaddr_in from;
        // A full table: the rest of the segment's replies are read and dropped.
        const bool bFull = nCount == MAX_DEVICES;
        if (!ParseDiscoveryReply(s, &from, bFull ? &spare : pTable, bFull ? 0 : nCount))
            continue;   // the same entry takes the next datagram
        const bool bSpoke = listening.FromSegment(from);
        if (!bFull) {
            if (pTable[nCount].nModel != -1 || QueryDeviceInfo(segment, pTable, nCount))
                ++nCount;
            else if (OperationCancelled() && pReport != nullptr)
                pReport->unitsCut.emplace_back(pTable[nCount].szAddr);
        }
        if (bSpoke)
            qwSpoke = TickCountMs();
    }
}

// The replies of a search whose command-port queries run side by side, while
// more replies are read. The result is the one-by-one search's: the accepted
// units in the order of their replies, failed queries dropped, at most
// MAX_DEVICES of them. A reply that could only count once another unit's
// query has failed waits, unqueried, until that is known; two replies from one
// address are queried one after the other.
class CConcurrentDiscovery {
public:
    CConcurrentDiscovery(const SEGMENT& segment, int nPool)
        : m_segment(segment), m_pool(nPool, [this](std::function<void()>* pWork) { return Take(pWork); })
    {
    }

    int Run(const CSocket& s, const LISTENING& listening, DEVICE_INFO* pTable, SEARCH_REPORT* pReport);

private:
    enum : int {
        REPLY_WAITING = 0,    // needs its query, not yet started
        REPLY_QUERYING,
        REPLY_ACCEPTED,
        REPLY_DROPPED,        // its query failed
        REPLY_CUT,            // its query was stopped with the search
    };
    struct REPLY {
        DEVICE_INFO dev;
        int eState;
    };

    // With the pool's lock held: the next reply to query, in reply order.
    bool Take(std::function<void()>* pWork);
    bool AnyQueryOpen() const;      // lock held
    bool AnyAccepted() const { return m_nAccepted > 0; }

    const SEGMENT& m_segment;
    std::vector<REPLY> m_replies;   // in the order they were read; guarded by the pool's lock
    int m_nAccepted = 0;
    CQueryPool m_pool;              // last: its threads end before the rest goes
};

// Replies held at most, so that a flood of datagrams cannot grow the search without end.
constexpr size_t HELD_REPLIES_MAX = 4 * MAX_DEVICES;
// While queries run, the reading thread looks at their state this often.
constexpr int QUERY_LOOK_MS = 5;

bool CConcurrentDiscovery::Take(std::function<void()>* pWork)
{
    if (OperationCancelled())
        return false;   // the search is being stopped: nothing new starts
    int nAhead = 0;   // replies before this one that are or may become units of the result
    for (size_t i = 0; i < m_replies.size(); ++i) {
        REPLY& r = m_replies[i];
        if (r.eState == REPLY_ACCEPTED || r.eState == REPLY_QUERYING) {
            ++nAhead;
            continue;
        }
        if (r.eState != REPLY_WAITING)
            continue;
        if (nAhead >= MAX_DEVICES)
            return false;   // counts only if queries before it fail: held until that is known
        bool bSameUnitBusy = false;
        for (size_t k = 0; k < i && !bSameUnitBusy; ++k)
            bSameUnitBusy = m_replies[k].eState == REPLY_QUERYING &&
                            m_replies[k].dev.saFrom.sin_addr.s_addr == r.dev.saFrom.sin_addr.s_addr;
        if (bSameUnitBusy)
            continue;   // one connection at a time to a unit; a later reply may go first
        r.eState = REPLY_QUERYING;
        // The query works on a copy: the vector may grow meanwhile.
        *pWork = [this, i, dev = r.dev]() mutable {
            const bool bOk = QueryDeviceInfo(m_segment, &dev, 0) != 0;
            const bool bCut = !bOk && OperationCancelled();
            std::lock_guard<std::mutex> lock(m_pool.Mutex());
            m_replies[i].dev = dev;
            m_replies[i].eState = bOk ? REPLY_ACCEPTED : bCut ? REPLY_CUT : REPLY_DROPPED;
            if (bOk)
                ++m_nAccepted;
        };
        return true;
    }
    return false;
}

bool CConcurrentDiscovery::AnyQueryOpen() const
{
    int nAhead = 0;
    for (const REPLY& r : m_replies) {
        if (r.eState == REPLY_QUERYING)
            return true;
        if (r.eState == REPLY_WAITING && nAhead < MAX_DEVICES)
            return true;
        if (r.eState == REPLY_ACCEPTED)
            ++nAhead;
    }
    return false;
}

int CConcurrentDiscovery::Run(const CSocket& s, const LISTENING& listening, DEVICE_INFO* pTable,
                              SEARCH_REPORT* pReport)
{
    uint64_t qwSpoke = TickCountMs();   // the request
    for (;;) {
        bool bOpen = false;
        bool bAccepted = false;
        {
            std::lock_guard<std::mutex> lock(m_pool.Mutex());
            bOpen = AnyQueryOpen();
            bAccepted = AnyAccepted();
        }
        // The same waits as one by one, counted from the last reply that
        // counted; the 1 s applies once a unit has been accepted, through its
        // query or without one.
        const uint64_t qwSilentUntil = qwSpoke + (bAccepted ? DISCOVERY_NEXT_WAIT_MS : DISCOVERY_FIRST_WAIT_MS);
        const uint64_t qwNow = TickCountMs();
        const bool bReading = qwNow < listening.qwRepliesEnd;
        if (!bOpen && (!bReading || qwNow >= qwSilentUntil))
            break;
        if (!bReading) {
            // Past the reply phase only the open queries are waited for.
            if (!CancellableSleep(QUERY_LOOK_MS))
                break;
            continue;
        }
        uint64_t qwUntil = std::min(qwSilentUntil, listening.qwRepliesEnd);
        int nWaitMs = qwNow >= qwUntil ? 0 : static_cast<int>(qwUntil - qwNow);
        if (bOpen && (nWaitMs == 0 || nWaitMs > QUERY_LOOK_MS))
            nWaitMs = QUERY_LOOK_MS;
        const int nWait = SockWaitReadable(s, nWaitMs);
        if (nWait < 0) {
            if (!OperationCancelled())
                return -1;   // the pool's threads end with the discovery
            break;           // stopped: the units accepted so far stand
        }
        if (nWait == 0)
            continue;

        DEVICE_INFO dev{};
        sockaddr_in from;
        if (!ParseDiscoveryReply(s, &from, &dev, 0))
            continue;
        if (listening.FromSegment(from))
            qwSpoke = TickCountMs();
        bool bKick = false;
        {
            std::lock_guard<std::mutex> lock(m_pool.Mutex());
            if (m_nAccepted >= MAX_DEVICES || m_replies.size() >= HELD_REPLIES_MAX)
                continue;   // the table is full: the reply is read and dropped
            if (dev.nModel == -1) {
                m_replies.push_back({dev, REPLY_WAITING});
                bKick = true;
            } else {
                m_replies.push_back({dev, REPLY_ACCEPTED});
                ++m_nAccepted;
            }
        }
        if (bKick)
            m_pool.Kick();
    }

    // Stopped: queries still open, or never started, are cut; their units go
    // as units whose command port failed.
    const bool bStopped = OperationCancelled();
    int nCount = 0;
    int nAhead = 0;
    std::lock_guard<std::mutex> lock(m_pool.Mutex());
    for (const REPLY& r : m_replies) {
        const bool bCut = r.eState == REPLY_CUT || (bStopped && r.eState == REPLY_QUERYING) ||
                          (bStopped && r.eState == REPLY_WAITING && nAhead < MAX_DEVICES);
        if (bCut && pReport != nullptr)
            pReport->unitsCut.emplace_back(r.dev.szAddr);
        if (r.eState != REPLY_ACCEPTED)
            continue;
        ++nAhead;
        if (nCount < MAX_DEVICES)
            pTable[nCount++] = r.dev;
    }
    return nCount;
}

// The discovery under the current thread's token: stopped with it, keeping what it has accepted.
int Discover(const SEGMENT& segment, DEVICE_INFO* pTable, const DISCOVERY_OPTIONS& options, SEARCH_REPORT* pReport)
{
    CSocket s;
    if (!StartDiscovery(segment, &s))
        return -1;
    sockaddr_in local;
    MakeSockAddr(segment.strLocalAddr.c_str(), 0, &local);   // it was just bound
    // A host mask (a /32 address) leaves no other host on the subnet: the
    // units are reached some other way, so it says nothing about them.
    const uint32_t dwMask = segment.dwMask == HOST_MASK ? 0 : segment.dwMask;
    const LISTENING listening{local.sin_addr.s_addr, dwMask,
                              TickCountMs() + static_cast<uint64_t>(std::max(options.nReplyPhaseMs, 0))};
    if (options.nQueryPool <= 1)
        return DiscoverOneByOne(s, segment, listening, pTable, pReport);
    CConcurrentDiscovery discovery(segment, options.nQueryPool);
    return discovery.Run(s, listening, pTable, pReport);
}

} // namespace

int DiscoverDevices(const SEGMENT& segment, DEVICE_INFO* pTable, const DISCOVERY_OPTIONS& options,
                    SEARCH_REPORT* pReport)
{
    if (options.nDeadlineMs <= 0)
        return Discover(segment, pTable, options, pReport);
    CSearchDeadline deadline(options.nDeadlineMs);
    int nCount = -1;
    {
        CCancelScope scope(deadline.Token());
        nCount = Discover(segment, pTable, options, pReport);
    }
    if (deadline.CallerCancelled())
        return -1;
    if (pReport != nullptr && deadline.Passed())
        pReport->bDeadlineCut = true;
    return nCount;
}
