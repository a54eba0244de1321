#pragma once
// The discovery broadcast and the decoding of its replies into a device table.
#include "net/sockaddr.h"

#include <string>
#include <vector>

#include "discovery/device_table.h"
#include "discovery/segment.h"
#include "net/socket.h"

constexpr int DISCOVERY_REPLY_SIZE = 30;
constexpr int DISCOVERY_FIRST_WAIT_MS = 3000;   // while no unit has been accepted
constexpr int DISCOVERY_NEXT_WAIT_MS = 1000;    // once one has
// Replies are read for this long after the request at most, however busy the
// segment stays: a sender that never falls silent cannot hold the search.
constexpr int DISCOVERY_REPLY_PHASE_MAX_MS = 15000;
// The whole search, its command-port queries included, ends by then.
constexpr int SEARCH_DEADLINE_DEFAULT_MS = 60000;
// Units whose reply lacks the model are asked over their command port, this
// many at once while the discovery goes on reading replies.
constexpr int DISCOVERY_QUERY_POOL = 16;

struct DISCOVERY_OPTIONS {
    // 1: each unit is asked before the next reply is read, one after another.
    int nQueryPool = DISCOVERY_QUERY_POOL;
    // Counted from the request; queries still open then are stopped and their
    // units dropped. 0: no deadline of the discovery's own (the caller's token
    // bounds it, as the search job's does).
    int nDeadlineMs = SEARCH_DEADLINE_DEFAULT_MS;
    int nReplyPhaseMs = DISCOVERY_REPLY_PHASE_MAX_MS;
};

// What stopped a search short, for the caller to tell.
struct SEARCH_REPORT {
    bool bDeadlineCut = false;         // the deadline stopped the search
    // Units that answered the discovery and were dropped because their
    // command-port query was still open when the search was stopped, in reply order.
    std::vector<std::string> unitsCut;
    int nSignalsCut = 0;               // units listed without their signal, its query cut short
};

// Broadcasts the request from the segment's local address and fills
// pTable[0..n-1] (a table of MAX_DEVICES entries) with the units accepted, in
// the order of their replies. Whatever the pool's size, the result is that of
// one unit after another. Only replies that the decoder accepts from the
// segment's subnet keep the search listening; anything else is read and does
// not count as the segment speaking. Returns n (at most MAX_DEVICES), or -1
// when the socket cannot be set up, a wait fails, or the caller's token is
// cancelled. A search stopped by its deadline returns the units accepted by
// then and says so in *pReport (when not null).
int DiscoverDevices(const SEGMENT& segment, DEVICE_INFO* pTable, const DISCOVERY_OPTIONS& options = {},
                    SEARCH_REPORT* pReport = nullptr);

// Receives one datagram into entry nIndex of pTable. 1 when accepted, 0 when rejected.
int ParseDiscoveryReply(const CSocket& s, sockaddr_in* pFrom, DEVICE_INFO* pTable, int nIndex);
