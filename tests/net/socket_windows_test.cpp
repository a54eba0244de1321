// What only Winsock does: a datagram cut by a short buffer is an error (10040).
#include <gtest/gtest.h>

#include "net/socket.h"

namespace {

// The 40-byte datagram meets a 30-byte buffer, so 10 bytes are cut off.
TEST(SockErrorsWindows, ACutDatagramReports10040)
{
    CSocket rx = CSocket::Create(SOCK_DGRAM);
    CSocket tx = CSocket::Create(SOCK_DGRAM);
    ASSERT_EQ(SockBind(rx, "127.0.0.1", 0), 0);
    ASSERT_EQ(SockSetRecvTimeout(rx, 5000), 0);
    // Binding to port 0 lets the system pick a free port, so the sender must ask for the number
    // afterwards.
    uint16_t port = 0;
    ASSERT_EQ(SockLocalPort(rx, &port), 0);
    sockaddr_in to;
    ASSERT_TRUE(MakeSockAddr("127.0.0.1", port, &to));

    const char abLong[40] = "a datagram longer than the buffer";
    ASSERT_EQ(SockSendTo(tx, abLong, sizeof(abLong), to), 40);
    char buf[30];
    sockaddr_in from;
    EXPECT_EQ(SockRecvFrom(rx, buf, sizeof(buf), &from), -1);
    EXPECT_EQ(SockLastError(), 10040);
    // The 30 received bytes need not hold a terminator, so the length is given explicitly.
    EXPECT_EQ(std::string(buf, 10), "a datagram") << "the buffer holds the datagram's start";
}

} // namespace
