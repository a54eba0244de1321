// The window's own state: the selected local address and the device table.
#include <gtest/gtest.h>
#include <arpa/inet.h>

#include <cstring>

#include "app/flow/window_state.h"

namespace {

// Checks that g_Devices starts as all zero bytes and that SelectAdapter copies the chosen line's
// address into g_szLocalAddr as dotted text.
LOCAL_ADAPTER Adapter(const char* pszAddr)
{
    LOCAL_ADAPTER a{};
    a.dwIfIndex = 2;
    a.dwAddress = inet_addr(pszAddr);
    return a;
}

TEST(WindowState, TheDeviceTableStartsZeroed)
{
    DEVICE_INFO zero{};
    for (const DEVICE_INFO& d : g_Devices)
        ASSERT_EQ(std::memcmp(&d, &zero, sizeof(zero)), 0);
}

TEST(WindowState, SelectingALineSetsTheLocalAddress)
{
    const LOCAL_ADAPTER table[] = {Adapter("192.0.2.5"), Adapter("198.51.100.7")};
    ASSERT_TRUE(SelectAdapter(table, 2, 0));
    EXPECT_STREQ(g_szLocalAddr, "192.0.2.5");
    ASSERT_TRUE(SelectAdapter(table, 2, 1));
    EXPECT_STREQ(g_szLocalAddr, "198.51.100.7");
    // Index 2 is one past the two lines and -1 is no line: both return false and leave the address
    // of the last good selection.
    EXPECT_FALSE(SelectAdapter(table, 2, 2));
    EXPECT_FALSE(SelectAdapter(table, 2, -1));
    EXPECT_STREQ(g_szLocalAddr, "198.51.100.7");
}

} // namespace
