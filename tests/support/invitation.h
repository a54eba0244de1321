#pragma once
// What a simulated unit's update service was invited with.
#include <cstdio>

#include "sim/update_service.h"

// The listener port of the unit's first invitation ("0 PORT SIZE MD5\n"), or -1.
inline int InvitedPort(const SIM_UPDATE_RECORD& record)
{
    if (record.datagrams.empty())
        return -1;
    int nCommand = -1;
    int nPort = -1;
    if (std::sscanf(record.datagrams.front().c_str(), "%d %d", &nCommand, &nPort) != 2 || nCommand != 0)
        return -1;
    return nPort;
}
