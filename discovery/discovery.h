#pragma once
// The discovery broadcast and the decoding of its replies into g_Devices.
#include "net/sockaddr.h"

#include "discovery/unit_endpoints.h"
#include "net/socket.h"

constexpr int DISCOVERY_REPLY_SIZE = 30;
constexpr int DISCOVERY_FIRST_WAIT_MS = 3000;   // while no unit has been accepted
constexpr int DISCOVERY_NEXT_WAIT_MS = 1000;    // once one has

// Broadcasts the request from g_szLocalAddr and fills g_Devices[0..n-1].
// Returns n (at most MAX_DEVICES), or -1 when the socket cannot be set up or a wait fails.
int DiscoverDevices(const UNIT_ENDPOINTS& endpoints = UNIT_ENDPOINTS{});

// Receives one datagram into entry nIndex. 1 when accepted, 0 when rejected.
int ParseDiscoveryReply(const CSocket& s, sockaddr_in* pFrom, int nIndex);
