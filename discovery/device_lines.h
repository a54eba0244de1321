#pragma once
// The device list line of one entry, and the search's last look at an entry
// before its line is made.
#include <cstdint>
#include <string>

#include "discovery/device_table.h"
#include "discovery/unit_kinds.h"

// True when the search asks this entry for its signal (with the type the discovery stored).
bool WantsRssi(const DEVICE_INFO& dev);
// An entry whose model id has no name, or whose type is no kind we know, stays
// listed but becomes DEVTYPE_INVALID: the write rules then treat it as unknown.
// The search runs this once per entry, after the signal query.
void ClassifyEntry(DEVICE_INFO* pDev);
// The model text: the kind's fixed text or the name of the id, else "(model id:%d)".
std::string ModelText(const DEVICE_INFO& dev);
// The MAC address as the command line and the history show it: "00-11-22-33-44-55".
std::string MacText(const uint8_t* pMac);
// A firmware version (times 100) with the list line's digits: "2.10".
std::string FirmwareVersionText(int32_t nVersion);
// The whole list line for an entry with the given signal (0: none).
std::string FormatDeviceLine(const DEVICE_INFO& dev, int32_t nSignal);
