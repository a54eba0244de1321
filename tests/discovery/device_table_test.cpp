/*
 * Builds numbered device tables in memory and checks how RemoveDeviceEntry closes the gap after a
 * removal. Fill clears all MAX_DEVICES slots first, so nothing carries over between calls that
 * reuse a static table.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "discovery/device_table.h"

namespace {

void Fill(DEVICE_INFO* p, int n)
{
    std::memset(p, 0, sizeof(DEVICE_INFO) * MAX_DEVICES);
    for (int i = 0; i < n; ++i) {
        const std::string addr = "10.0.0." + std::to_string(i + 1);
        std::memcpy(p[i].szAddr, addr.c_str(), addr.size() + 1);
        p[i].nType = DEVTYPE_D;
        p[i].nModel = i;
    }
}

TEST(DeviceTable, RemovingTheSecondOfThreeMovesTheThirdUp)
{
    static DEVICE_INFO table[MAX_DEVICES];
    Fill(table, 3);
    RemoveDeviceEntry(table, 1);
    EXPECT_STREQ(table[0].szAddr, "10.0.0.1");
    EXPECT_STREQ(table[1].szAddr, "10.0.0.3");
    // Fill numbers models from 0 and addresses from 1, so the third entry carries model 2; finding
    // it here shows more than the address moved.
    EXPECT_EQ(table[1].nModel, 2);
}

TEST(DeviceTable, LastEntryKeepsItsContentsAndNothingOutsideMoves)
{
    static DEVICE_INFO table[MAX_DEVICES];
    Fill(table, MAX_DEVICES);
    RemoveDeviceEntry(table, 0);
    EXPECT_STREQ(table[0].szAddr, "10.0.0.2");
    EXPECT_STREQ(table[254].szAddr, "10.0.0.256");
    // Nothing follows slot 255, so after the shift both 254 and 255 hold the old last entry.
    EXPECT_STREQ(table[255].szAddr, "10.0.0.256");

    Fill(table, MAX_DEVICES);
    RemoveDeviceEntry(table, 255);
    EXPECT_STREQ(table[255].szAddr, "10.0.0.256");
    EXPECT_STREQ(table[254].szAddr, "10.0.0.255");
    for (int k : {-1, 256, 10000}) {
        RemoveDeviceEntry(table, k);
        EXPECT_STREQ(table[0].szAddr, "10.0.0.1");
        EXPECT_STREQ(table[255].szAddr, "10.0.0.256");
    }
}

} // namespace
