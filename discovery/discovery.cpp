#include "discovery/discovery.h"

#include "net/sockaddr.h"

#include <cstring>

#include "discovery/command_port.h"
#include "discovery/device_lines.h"
#include "discovery/device_table.h"
#include "discovery/reply_decode.h"
#include "net/adapters.h"

namespace {

constexpr uint8_t DISCOVERY_REQUEST[] = {0x4C, 0x4E};   // "LN", no terminator
constexpr int DISCOVERY_RECV_TIMEOUT_MS = 1000;
// Room for a reply of every unit the table can hold: the kernel charges a short
// datagram far more than its 30 bytes, so the default buffer drops replies of a
// large segment.
constexpr int DISCOVERY_RECV_BUFFER = MAX_DEVICES * 2048;

// Offsets in the reply.
constexpr int REPLY_VERSION = 4;
constexpr int REPLY_TEXT_VERSION = 5;
constexpr int REPLY_MODEL = 6;
constexpr int REPLY_MODE = 7;
constexpr int REPLY_MARKER = 8;
constexpr int REPLY_TYPE = 9;
constexpr int REPLY_PASSWORD = 10;
constexpr int REPLY_MAC = 24;

constexpr uint8_t MARKER = 0x5F;                 // '_'
constexpr uint8_t WIFI_AS_D_VERSION = 200;       // 'L' units from this version byte on are type D
constexpr uint8_t N_MODEL_IN_REPLY_VERSION = 104;// 'W' units from this version byte on carry their model id

} // namespace

int DecodeDiscoveryReply(const uint8_t* p, size_t n, const sockaddr_in& from, DEVICE_INFO* pEntry)
{
    if (n != DISCOVERY_REPLY_SIZE)
        return 0;   // longer, or too short to define every field

    DEVICE_INFO& dev = *pEntry;
    dev.saFrom = from;
    std::memcpy(dev.abMac, p + REPLY_MAC, sizeof(dev.abMac));
    AddrToText(from.sin_addr.s_addr, dev.szAddr);
    dev.abReply[0] = p[REPLY_VERSION];
    dev.abReply[1] = p[REPLY_TEXT_VERSION];
    dev.abReply[2] = p[REPLY_MARKER];
    dev.abReply[3] = p[REPLY_TYPE];
    dev.nType = DEVTYPE_INVALID;

    if (p[REPLY_MARKER] != MARKER)
        return 0;

    dev.nVersion = p[REPLY_VERSION];
    dev.nTextVersion = p[REPLY_TEXT_VERSION];
    dev.nModel = -1;
    dev.nMode = -1;

    const uint8_t byModel = p[REPLY_MODEL];
    const uint8_t byMode = p[REPLY_MODE];
    switch (p[REPLY_TYPE]) {
    case 'T':
        dev.nType = DEVTYPE_T;
        break;
    case 'L':
        dev.nType = p[REPLY_VERSION] < WIFI_AS_D_VERSION ? DEVTYPE_WIFI : DEVTYPE_D;
        break;
    case 'W':
        dev.nType = DEVTYPE_N;
        if (p[REPLY_VERSION] >= N_MODEL_IN_REPLY_VERSION)
            dev.nModel = byModel;
        break;
    case 'S':
        dev.nType = DEVTYPE_S;
        // Only models with a name are type-S units we know.
        if (byModel >= sizeof(g_pszModelsS) / sizeof(g_pszModelsS[0]) || g_pszModelsS[byModel][0] == '\0')
            return 0;
        dev.nModel = byModel;
        if (byMode == 0)
            dev.nMode = MODE_NORMAL;
        else if (byMode == 1)
            dev.nMode = MODE_UPDATE;
        if (p[REPLY_PASSWORD] == 1)
            dev.nMode |= MODE_PASSWORD;   // -1 stays -1
        break;
    case 'D':
        dev.nType = DEVTYPE_D;
        dev.nModel = byModel;
        dev.nMode = byMode;
        break;
    default:
        break;   // unknown letter: accepted, type stays invalid
    }
    return 1;
}

int ParseDiscoveryReply(const CSocket& s, sockaddr_in* pFrom, int nIndex)
{
    uint8_t abReply[DISCOVERY_REPLY_SIZE];
    // With MSG_TRUNC the result is the datagram's true length, so a longer one
    // is seen and rejected instead of being cut to a valid-looking reply.
    ssize_t n = SockRecvFrom(s, abReply, sizeof(abReply), pFrom, MSG_TRUNC);
    if (n < 0)
        return 0;
    if (nIndex < 0 || nIndex >= MAX_DEVICES)
        return 0;
    return DecodeDiscoveryReply(abReply, static_cast<size_t>(n), *pFrom, &g_Devices[nIndex]);
}

int DiscoverDevices(const UNIT_ENDPOINTS& endpoints)
{
    CSocket s = CSocket::Create(SOCK_DGRAM);
    if (!s.Valid())
        return -1;
    if (SockBind(s, g_szLocalAddr, 0) != 0)
        return -1;
    SockSetBroadcast(s, true);
    SockSetRecvTimeout(s, DISCOVERY_RECV_TIMEOUT_MS);
    SockSetRecvBuffer(s, DISCOVERY_RECV_BUFFER);

    // The result of the send is not examined: with no replies the first wait ends the search.
    sockaddr_in to;
    if (MakeSockAddr(endpoints.strBroadcastAddr.c_str(), endpoints.wDiscoveryPort, &to))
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
        if (!ParseDiscoveryReply(s, &from, nCount))
            continue;   // the same entry takes the next datagram
        if (g_Devices[nCount].nModel == -1) {
            if (QueryDeviceInfo(nCount, endpoints))
                ++nCount;
        } else {
            ++nCount;
        }
    }
}
