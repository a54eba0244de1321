#pragma once
// Where the units are reached. The defaults are the units' own ports; tests,
// the demo and the simulator pass others so that they can run side by side.
#include <cstdint>
#include <string>

constexpr uint16_t DISCOVERY_PORT = 30718;
constexpr uint16_t COMMAND_PORT = 9998;
constexpr uint16_t UPDATE_PORT = 3232;
constexpr const char* DISCOVERY_BROADCAST_ADDR = "255.255.255.255";

struct UNIT_ENDPOINTS {
    std::string strBroadcastAddr = DISCOVERY_BROADCAST_ADDR;
    uint16_t wDiscoveryPort = DISCOVERY_PORT;
    uint16_t wCommandPort = COMMAND_PORT;
    uint16_t wUpdatePort = UPDATE_PORT;
};
