#pragma once
// What the last search learnt about each unit: one entry per line of the device
// list. A table is MAX_DEVICES entries owned by whoever searches.
#include "net/sockaddr.h"

#include <cstdint>

constexpr int MAX_DEVICES = 256;
constexpr int DEVICE_ADDR_SIZE = 16;

// Device type codes.
enum : int32_t {
    DEVTYPE_INVALID = -1,
    DEVTYPE_WIFI = 3,
    DEVTYPE_N = 5,
    DEVTYPE_T = 6,
    DEVTYPE_S = 8,
    DEVTYPE_D = 9,
};

// Operating modes of type-S units (MODE_PASSWORD is a bit added to the others).
enum : int32_t {
    MODE_NORMAL = 1,
    MODE_UPDATE = 2,
    MODE_PASSWORD = 0x80,
};

struct DEVICE_INFO {
    sockaddr_in saFrom;                  // sender of the discovery reply
    uint8_t abMac[6];                    // MAC address, first byte first
    char szAddr[DEVICE_ADDR_SIZE];       // dotted-decimal address text
    uint8_t abReply[4];                  // reply bytes 4, 5, 8 and 9
    int32_t nVersion;                    // firmware version times 100
    int32_t nTextVersion;                // second version value
    int32_t nType;                       // DEVTYPE_*
    int32_t nModel;                      // model id, -1 while not yet learnt
    int32_t nMode;                       // mode or switch value, -1 while not set
};

// The table half of removing line k: entries k+1..255 move down one place, and
// entry 255 keeps its former contents. Indexes outside 0..255 change nothing.
void RemoveDeviceEntry(DEVICE_INFO* pTable, int k);
