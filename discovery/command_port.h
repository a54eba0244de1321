#pragma once
// The units' text command port: "VER", "DUMP" and "RSSI".
#include "net/sockaddr.h"

#include <cstdint>

#include "discovery/device_table.h"
#include "discovery/segment.h"
#include "net/socket.h"

// Each receive of an answer may wait 1000 ms, so a unit that trickles its answer
// a byte at a time could hold a search for minutes: each answer as a whole has a
// deadline too, far beyond what a real unit needs. Past it the query fails as a
// silent unit's does.
constexpr int VERSION_ANSWER_DEADLINE_MS = 10000;
constexpr int DUMP_ANSWER_DEADLINE_MS = 20000;
constexpr int SIGNAL_ANSWER_DEADLINE_MS = 5000;

// 0 when connected, else the socket library's error number (10060 when the wait expires).
int ConnectWithTimeout(const CSocket& s, const sockaddr_in& addr, int nSeconds);
// As above; on success the socket is blocking, drained, with a 1000 ms receive time-out.
int ConnectAndDrain(const CSocket& s, const sockaddr_in& addr, int nSeconds);

// Completes entry nIndex of pTable over the command port, from the segment's
// local address. 1 on success, 0 on failure.
int QueryDeviceInfo(const SEGMENT& segment, DEVICE_INFO* pTable, int nIndex);
// Reads the signal of entry nIndex of pTable into *pnSignal when the answer
// carries it. 1 when a line was read.
int QueryRssi(const SEGMENT& segment, const DEVICE_INFO* pTable, int nIndex, int32_t* pnSignal);
