#pragma once
// The discovery broadcast and the decoding of its replies into a device table.
#include "net/sockaddr.h"

#include "discovery/device_table.h"
#include "discovery/segment.h"
#include "net/socket.h"

constexpr int DISCOVERY_REPLY_SIZE = 30;
constexpr int DISCOVERY_FIRST_WAIT_MS = 3000;   // while no unit has been accepted
constexpr int DISCOVERY_NEXT_WAIT_MS = 1000;    // once one has
// Units whose reply lacks the model are asked over their command port, this
// many at once while the discovery goes on reading replies.
constexpr int DISCOVERY_QUERY_POOL = 16;

struct DISCOVERY_OPTIONS {
    // 1: each unit is asked before the next reply is read, one after another.
    int nQueryPool = DISCOVERY_QUERY_POOL;
};

// Broadcasts the request from the segment's local address and fills
// pTable[0..n-1] (a table of MAX_DEVICES entries) with the units accepted, in
// the order of their replies. Whatever the pool's size, the result is that of
// one unit after another. Returns n (at most MAX_DEVICES), or -1 when the
// socket cannot be set up or a wait fails.
int DiscoverDevices(const SEGMENT& segment, DEVICE_INFO* pTable, const DISCOVERY_OPTIONS& options = {});

// Receives one datagram into entry nIndex of pTable. 1 when accepted, 0 when rejected.
int ParseDiscoveryReply(const CSocket& s, sockaddr_in* pFrom, DEVICE_INFO* pTable, int nIndex);
