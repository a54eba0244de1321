#pragma once
// The network segment a search or a write works on: the local adapter's address,
// which every socket towards the units is bound to, and where the units are reached.
#include <cstdint>
#include <string>

#include "discovery/unit_endpoints.h"

struct SEGMENT {
    std::string strLocalAddr;      // dotted-decimal address of the adapter that faces the units
    UNIT_ENDPOINTS endpoints;
    // The adapter's IPv4 mask, network byte order as in the adapter table; 0 when
    // it is not known, and then every sender counts as one of the segment.
    uint32_t dwMask = 0;
};
