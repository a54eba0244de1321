#pragma once
// Model names and the device list line of one entry.
#include <cstdint>
#include <string>

#include "discovery/device_table.h"

extern const char* const g_pszModelsN24[8];    // DEVTYPE_N, ids 24..31
extern const char* const g_pszModelsN40[8];    // DEVTYPE_N, ids 40..47
extern const char* const g_pszModelsD0[16];    // DEVTYPE_D, ids 0..15
extern const char* const g_pszModelsD32[7];    // DEVTYPE_D, ids 32..38
extern const char* const g_pszModelsS[8];      // DEVTYPE_S, ids 0..7

// True when the search asks this entry for its signal (uses the type the discovery stored).
bool WantsRssi(const DEVICE_INFO& dev);
// The model text; turns the entry into DEVTYPE_INVALID when its id has no name.
std::string ModelText(DEVICE_INFO* pDev);
// The whole list line for an entry with the given signal (0: none). May set nType to DEVTYPE_INVALID.
std::string FormatDeviceLine(DEVICE_INFO* pDev, int32_t nSignal);
