#include "discovery/discovery.h"

#include <sys/socket.h>

#include <cstring>

#include "discovery/command_port.h"
#include "discovery/device_table.h"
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
    // With MSG_TRUNC the result is the datagram's true length, so a longer one
    // is seen and rejected instead of being cut to a valid-looking reply.
    ssize_t n = SockRecvFrom(s, abReply, sizeof(abReply), pFrom, MSG_TRUNC);
    if (n < 0)
        return 0;
    if (nIndex < 0 || nIndex >= MAX_DEVICES)
        return 0;
    return DecodeDiscoveryReply(abReply, static_cast<size_t>(n), *pFrom, &pTable[nIndex]);
}

int DiscoverDevices(const SEGMENT& segment, DEVICE_INFO* pTable)
{
    CSocket s = CSocket::Create(SOCK_DGRAM);
    if (!s.Valid())
        return -1;
    if (SockBind(s, segment.strLocalAddr.c_str(), 0) != 0)
        return -1;
    SockSetBroadcast(s, true);
    SockSetRecvTimeout(s, DISCOVERY_RECV_TIMEOUT_MS);
    int nBuffer = DISCOVERY_RECV_BUFFER;
    setsockopt(s.Fd(), SOL_SOCKET, SO_RCVBUF, &nBuffer, sizeof(nBuffer));

    // The result of the send is not examined: with no replies the first wait ends the search.
    sockaddr_in to;
    if (MakeSockAddr(segment.endpoints.strBroadcastAddr.c_str(), segment.endpoints.wDiscoveryPort, &to))
        SockSendTo(s, DISCOVERY_REQUEST, sizeof(DISCOVERY_REQUEST), to);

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
