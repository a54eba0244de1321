#pragma once
// The network segment a search or a write works on: the local adapter's address,
// which every socket towards the units is bound to, and where the units are reached.
#include <string>

#include "discovery/unit_endpoints.h"

struct SEGMENT {
    std::string strLocalAddr;      // dotted-decimal address of the adapter that faces the units
    UNIT_ENDPOINTS endpoints;
};
