// Stand-ins until the discovery lands: every query fails, so nothing is found.
#include "discovery/command_port.h"
#include "discovery/device_lines.h"
#include "discovery/discovery.h"
#include "discovery/search_job.h"

const char* const g_pszModelsN24[8] = {};
const char* const g_pszModelsN40[8] = {};
const char* const g_pszModelsD0[16] = {};
const char* const g_pszModelsD32[7] = {};
const char* const g_pszModelsS[8] = {};

int DiscoverDevices(const UNIT_ENDPOINTS&) { return -1; }
int ParseDiscoveryReply(const CSocket&, sockaddr_in*, int) { return 0; }
// Nonzero, so neither connect reads as a success; the socket is not touched.
int ConnectWithTimeout(const CSocket&, const sockaddr_in&, int) { return WSAEOPNOTSUPP; }
int ConnectAndDrain(const CSocket&, const sockaddr_in&, int) { return WSAEOPNOTSUPP; }
int QueryDeviceInfo(int, const UNIT_ENDPOINTS&) { return 0; }
// Leaves the signal unwritten; the caller's own initial value stands.
int QueryRssi(int, int32_t*, const UNIT_ENDPOINTS&) { return 0; }
bool WantsRssi(const DEVICE_INFO&) { return false; }
std::string ModelText(DEVICE_INFO*) { return {}; }
std::string FormatDeviceLine(DEVICE_INFO*, int32_t) { return {}; }
// Calls nothing in the sink, so a list is not even emptied.
int RunSearchJob(const SEARCH_SINK&, const UNIT_ENDPOINTS&) { return 0; }
