#pragma once
// The discovery broadcast and the decoding of its replies into g_Devices.
#include <netinet/in.h>

#include "discovery/device_table.h"
#include "discovery/segment.h"
#include "net/socket.h"

constexpr int DISCOVERY_REPLY_SIZE = 30;
constexpr int DISCOVERY_FIRST_WAIT_MS = 3000;   // while no unit has been accepted
constexpr int DISCOVERY_NEXT_WAIT_MS = 1000;    // once one has

// Broadcasts the request from the segment's local address and fills
// pTable[0..n-1] (a table of MAX_DEVICES entries). Returns n (at most
// MAX_DEVICES), or -1 when the socket cannot be set up or a wait fails.
int DiscoverDevices(const SEGMENT& segment, DEVICE_INFO* pTable);

// Receives one datagram into entry nIndex of pTable. 1 when accepted, 0 when rejected.
int ParseDiscoveryReply(const CSocket& s, sockaddr_in* pFrom, DEVICE_INFO* pTable, int nIndex);
