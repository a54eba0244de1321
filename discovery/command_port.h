#pragma once
// The units' text command port: "VER", "DUMP" and "RSSI".
#include "net/sockaddr.h"

#include <cstdint>

#include "discovery/unit_endpoints.h"
#include "net/socket.h"

// 0 when connected, else the socket library's error number (10060 when the wait expires).
int ConnectWithTimeout(const CSocket& s, const sockaddr_in& addr, int nSeconds);
// As above; on success the socket is blocking, drained, with a 1000 ms receive time-out.
int ConnectAndDrain(const CSocket& s, const sockaddr_in& addr, int nSeconds);

// Completes entry nIndex of g_Devices over the command port. 1 on success, 0 on failure.
int QueryDeviceInfo(int nIndex, const UNIT_ENDPOINTS& endpoints = UNIT_ENDPOINTS{});
// Reads the signal of entry nIndex into *pnSignal when the answer carries it. 1 when a line was read.
int QueryRssi(int nIndex, int32_t* pnSignal, const UNIT_ENDPOINTS& endpoints = UNIT_ENDPOINTS{});
