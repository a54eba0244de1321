/*
 * Closes the gap at k with memmove, since source and destination can overlap.
 */
#include "discovery/device_table.h"

#include <cstring>

void RemoveDeviceEntry(DEVICE_INFO* pTable, int k)
{
    if (k < 0 || k >= MAX_DEVICES)
        return;
    std::memmove(&pTable[k], &pTable[k + 1], sizeof(DEVICE_INFO) * static_cast<size_t>(MAX_DEVICES - 1 - k));
}
