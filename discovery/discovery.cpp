#include "discovery/discovery.h"

#include <cstdint>
#include <cstring>
#include <functional>
#include <mutex>
#include <vector>

#include "discovery/command_port.h"
#include "discovery/device_table.h"
#include "discovery/query_pool.h"
#include "discovery/reply_decode.h"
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
int DiscoverOneByOne(const CSocket& s, const SEGMENT& segment, DEVICE_INFO* pTable)
{
    int nCount = 0;
    for (;;) {
        // Each wait starts afresh: the search ends once a whole wait passes in silence.
        int nWait = SockWaitReadable(s, nCount == 0 ? DISCOVERY_FIRST_WAIT_MS : DISCOVERY_NEXT_WAIT_MS);
        if (nWait < 0)
            return -1;
        if (nWait == 0)
            return nCount;

        sockaddr_in from;
        if (nCount == MAX_DEVICES) {
            // The table is full: read the rest of the segment's replies and drop them.
            uint8_t byIgnored;
            SockRecvFrom(s, &byIgnored, sizeof(byIgnored), &from);
            continue;
        }
        if (!ParseDiscoveryReply(s, &from, pTable, nCount))
            continue;   // the same entry takes the next datagram
        if (pTable[nCount].nModel == -1) {
            if (QueryDeviceInfo(segment, pTable, nCount))
                ++nCount;
        } else {
            ++nCount;
        }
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

    int Run(const CSocket& s, DEVICE_INFO* pTable);

private:
    enum : int {
        REPLY_WAITING = 0,    // needs its query, not yet started
        REPLY_QUERYING,
        REPLY_ACCEPTED,
        REPLY_DROPPED,        // its query failed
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
            std::lock_guard<std::mutex> lock(m_pool.Mutex());
            m_replies[i].dev = dev;
            m_replies[i].eState = bOk ? REPLY_ACCEPTED : REPLY_DROPPED;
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

int CConcurrentDiscovery::Run(const CSocket& s, DEVICE_INFO* pTable)
{
    uint64_t qwLastReply = TickCountMs();
    for (;;) {
        bool bOpen = false;
        bool bAccepted = false;
        {
            std::lock_guard<std::mutex> lock(m_pool.Mutex());
            bOpen = AnyQueryOpen();
            bAccepted = AnyAccepted();
        }
        // The same waits as one by one, counted from the last reply; the 1 s
        // applies once a unit has been accepted, through its query or without one.
        const uint64_t qwSilentUntil =
            qwLastReply + (bAccepted ? DISCOVERY_NEXT_WAIT_MS : DISCOVERY_FIRST_WAIT_MS);
        const uint64_t qwNow = TickCountMs();
        if (qwNow >= qwSilentUntil && !bOpen)
            break;
        int nWaitMs = qwNow >= qwSilentUntil ? 0 : static_cast<int>(qwSilentUntil - qwNow);
        if (bOpen && (nWaitMs == 0 || nWaitMs > QUERY_LOOK_MS))
            nWaitMs = QUERY_LOOK_MS;
        const int nWait = SockWaitReadable(s, nWaitMs);
        if (nWait < 0)
            return -1;   // the pool's threads end with the discovery (cancelled with it when it is)
        if (nWait == 0)
            continue;

        qwLastReply = TickCountMs();
        DEVICE_INFO dev{};
        sockaddr_in from;
        if (!ParseDiscoveryReply(s, &from, &dev, 0))
            continue;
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

    int nCount = 0;
    std::lock_guard<std::mutex> lock(m_pool.Mutex());
    for (const REPLY& r : m_replies) {
        if (r.eState != REPLY_ACCEPTED)
            continue;
        if (nCount == MAX_DEVICES)
            break;
        pTable[nCount++] = r.dev;
    }
    return nCount;
}

} // namespace

int DiscoverDevices(const SEGMENT& segment, DEVICE_INFO* pTable, const DISCOVERY_OPTIONS& options)
{
    CSocket s;
    if (!StartDiscovery(segment, &s))
        return -1;
    if (options.nQueryPool <= 1)
        return DiscoverOneByOne(s, segment, pTable);
    CConcurrentDiscovery discovery(segment, options.nQueryPool);
    return discovery.Run(s, pTable);
}
