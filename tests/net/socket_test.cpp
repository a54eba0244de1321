// The socket layer: error numbers, time-outs, sends to a closed peer, cancellation.
// The same cases on POSIX sockets and on Winsock (127.0.0.1 only: Wine binds
// other loopback addresses to 0.0.0.0).
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "net/socket.h"
#include "support/wine.h"

namespace {

using Clock = std::chrono::steady_clock;

int64_t MsSince(Clock::time_point t0)
{
    return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - t0).count();
}

// A TCP port on 127.0.0.1 on which nobody listens.
uint16_t ClosedPort()
{
    CSocket s = CSocket::Create(SOCK_STREAM);
    EXPECT_EQ(SockBind(s, "127.0.0.1", 0), 0);
    uint16_t port = 0;
    EXPECT_EQ(SockLocalPort(s, &port), 0);
    return port;   // closed when s goes out of scope
}

TEST(SockErrors, RefusedConnectReports10061)
{
    uint16_t port = ClosedPort();
    CSocket s = CSocket::Create(SOCK_STREAM);
    sockaddr_in to;
    ASSERT_TRUE(MakeSockAddr("127.0.0.1", port, &to));
    EXPECT_EQ(SockConnect(s, to), WSAECONNREFUSED);
    EXPECT_EQ(SockLastError(), 10061);
}

TEST(SockErrors, NonBlockingConnectInProgressReportsWouldBlockThenRefusal)
{
    uint16_t port = ClosedPort();
    CSocket s = CSocket::Create(SOCK_STREAM);
    ASSERT_EQ(SockSetNonBlocking(s, true), 0);
    sockaddr_in to;
    ASSERT_TRUE(MakeSockAddr("127.0.0.1", port, &to));
    int rc = SockConnect(s, to);
    if (rc == WSAEWOULDBLOCK) {
        ASSERT_EQ(SockWaitWritable(s, 1000), 1);
        rc = SockPendingError(s);
    }
    EXPECT_EQ(rc, WSAECONNREFUSED);
}

TEST(SockErrors, ReceiveTimeOutReports10060)
{
    CSocket s = CSocket::Create(SOCK_DGRAM);
    ASSERT_EQ(SockBind(s, "127.0.0.1", 0), 0);
    ASSERT_EQ(SockSetRecvTimeout(s, 200), 0);
    char buf[8];
    auto t0 = Clock::now();
    EXPECT_EQ(SockRecv(s, buf, sizeof(buf)), -1);
    EXPECT_EQ(SockLastError(), 10060);
    EXPECT_GE(MsSince(t0), 150);
}

TEST(SockRecvFrom, ALongerDatagramIsSeenWithTruncAndTheNextOneIsWhole)
{
    CSocket rx = CSocket::Create(SOCK_DGRAM);
    CSocket tx = CSocket::Create(SOCK_DGRAM);
    ASSERT_EQ(SockBind(rx, "127.0.0.1", 0), 0);
    ASSERT_EQ(SockSetRecvTimeout(rx, 5000), 0);
    uint16_t port = 0;
    ASSERT_EQ(SockLocalPort(rx, &port), 0);
    sockaddr_in to;
    ASSERT_TRUE(MakeSockAddr("127.0.0.1", port, &to));

    const char abLong[31] = "thirty bytes and one more ....";
    const char abExact[30] = "exactly thirty bytes .......";
    ASSERT_EQ(SockSendTo(tx, abLong, sizeof(abLong), to), 31);
    ASSERT_EQ(SockSendTo(tx, abExact, sizeof(abExact), to), 30);
    char buf[30];
    sockaddr_in from;
    EXPECT_GT(SockRecvFrom(rx, buf, sizeof(buf), &from, MSG_TRUNC), 30) << "a cut datagram must not look whole";
    EXPECT_EQ(SockRecvFrom(rx, buf, sizeof(buf), &from, MSG_TRUNC), 30);
    EXPECT_EQ(std::string(buf, 29), std::string(abExact, 29));
    char szFrom[16];
    AddrToText(from.sin_addr.s_addr, szFrom);
    EXPECT_STREQ(szFrom, "127.0.0.1");
}

TEST(SockErrors, EmptyNonBlockingReceiveReportsWouldBlock)
{
    CSocket s = CSocket::Create(SOCK_DGRAM);
    ASSERT_EQ(SockBind(s, "127.0.0.1", 0), 0);
    ASSERT_EQ(SockSetNonBlocking(s, true), 0);
    char buf[8];
    EXPECT_EQ(SockRecv(s, buf, sizeof(buf)), -1);
    EXPECT_EQ(SockLastError(), WSAEWOULDBLOCK);
}

TEST(SockErrors, BindToAnAddressThatIsNotLocalReports10049)
{
    CSocket s = CSocket::Create(SOCK_DGRAM);
    EXPECT_EQ(SockBind(s, "not an address", 0), WSAEADDRNOTAVAIL);
    // Wine binds an address that no interface has to 0.0.0.0 instead of refusing it.
    if (RunningUnderWine())
        GTEST_SKIP() << "Wine accepts a bind to an address that is not local";
    EXPECT_EQ(SockBind(s, "203.0.113.77", 0), WSAEADDRNOTAVAIL);
}

TEST(SockSend, ClosedPeerGivesAnErrorNotASignal)
{
    CSocket listener = CSocket::Create(SOCK_STREAM);
    ASSERT_EQ(SockBind(listener, "127.0.0.1", 0), 0);
    ASSERT_EQ(SockListen(listener, 1), 0);
    uint16_t port = 0;
    ASSERT_EQ(SockLocalPort(listener, &port), 0);
    CSocket client = CSocket::Create(SOCK_STREAM);
    sockaddr_in to;
    ASSERT_TRUE(MakeSockAddr("127.0.0.1", port, &to));
    ASSERT_EQ(SockConnect(client, to), 0);
    {
        CSocket peer = CSocket::Adopt(accept(listener.Fd(), nullptr, nullptr));
        ASSERT_TRUE(peer.Valid());
        linger lg{1, 0};   // close with a reset
        setsockopt(peer.Fd(), SOL_SOCKET, SO_LINGER, reinterpret_cast<const char*>(&lg), sizeof(lg));
    }
    char block[1024] = {};
    ssize_t n = 0;
    for (int i = 0; i < 100 && n >= 0; ++i)
        n = SockSend(client, block, sizeof(block));
    EXPECT_EQ(n, -1);
    EXPECT_EQ(SockLastError(), WSAECONNRESET);
}

// A connected pair on 127.0.0.1.
struct STREAM_PAIR {
    CSocket client;
    CSocket server;
};

STREAM_PAIR ConnectedPair(int nServerReceiveBuffer = 0)
{
    STREAM_PAIR pair;
    CSocket listener = CSocket::Create(SOCK_STREAM);
    EXPECT_EQ(SockBind(listener, "127.0.0.1", 0), 0);
    if (nServerReceiveBuffer > 0) {
        EXPECT_EQ(SockSetRecvBuffer(listener, nServerReceiveBuffer), 0);
    }
    EXPECT_EQ(SockListen(listener, 1), 0);
    uint16_t port = 0;
    EXPECT_EQ(SockLocalPort(listener, &port), 0);
    pair.client = CSocket::Create(SOCK_STREAM);
    sockaddr_in to;
    EXPECT_TRUE(MakeSockAddr("127.0.0.1", port, &to));
    EXPECT_EQ(SockConnect(pair.client, to), 0);
    pair.server = CSocket::Adopt(accept(listener.Fd(), nullptr, nullptr));
    EXPECT_TRUE(pair.server.Valid());
    return pair;
}

struct DATAGRAM_CASE {
    size_t nSent;
    ssize_t nExpected;
    bool bCut;
};

TEST(SockRecvDatagram, TellsADatagramLongerThanTheBufferFromOneThatFits)
{
    constexpr size_t BUFFER = 1023;
    const DATAGRAM_CASE cases[] = {
        {1, 1, false}, {1022, 1022, false}, {1023, 1023, false}, {1024, 1023, true}, {1102, 1023, true},
    };
    CSocket a = CSocket::Create(SOCK_DGRAM);
    CSocket b = CSocket::Create(SOCK_DGRAM);
    ASSERT_EQ(SockBind(a, "127.0.0.1", 0), 0);
    ASSERT_EQ(SockBind(b, "127.0.0.1", 0), 0);
    uint16_t wPortA = 0;
    uint16_t wPortB = 0;
    ASSERT_EQ(SockLocalPort(a, &wPortA), 0);
    ASSERT_EQ(SockLocalPort(b, &wPortB), 0);
    sockaddr_in toB;
    ASSERT_TRUE(MakeSockAddr("127.0.0.1", wPortB, &toB));
    ASSERT_EQ(SockSetRecvTimeout(b, 5000), 0);
    for (const DATAGRAM_CASE& c : cases) {
        SCOPED_TRACE(c.nSent);
        std::string text(c.nSent, 'O');
        text[c.nSent - 1] = 'z';
        ASSERT_EQ(SockSendTo(a, text.data(), text.size(), toB), static_cast<ssize_t>(text.size()));
        std::string buf(BUFFER + 8, '\0');
        sockaddr_in from{};
        bool bCut = !c.bCut;
        EXPECT_EQ(SockRecvDatagram(b, buf.data(), BUFFER, &from, &bCut), c.nExpected);
        EXPECT_EQ(bCut, c.bCut);
        EXPECT_EQ(buf.substr(0, static_cast<size_t>(c.nExpected)), text.substr(0, static_cast<size_t>(c.nExpected)));
        EXPECT_EQ(buf[BUFFER], '\0') << "written past the buffer";
        EXPECT_EQ(ntohs(from.sin_port), wPortA) << "the sender is known also for a cut datagram";
    }
}

TEST(SockStream, ReadableBytesCountWhatWaitsWithoutReadingIt)
{
    STREAM_PAIR pair = ConnectedPair();
    size_t nBytes = 99;
    ASSERT_EQ(SockReadableBytes(pair.client, &nBytes), 0);
    EXPECT_EQ(nBytes, 0u);
    ASSERT_EQ(SockSend(pair.server, "1024\r\n", 6), 6);
    ASSERT_EQ(SockWaitReadable(pair.client, 5000), 1);
    ASSERT_EQ(SockReadableBytes(pair.client, &nBytes), 0);
    EXPECT_EQ(nBytes, 6u);
    char buf[4];
    ASSERT_EQ(SockRecv(pair.client, buf, sizeof(buf)), 4);
    ASSERT_EQ(SockReadableBytes(pair.client, &nBytes), 0);
    EXPECT_EQ(nBytes, 2u);
}

TEST(SockStream, UnsentBytesLastUntilThePeerHasTakenThem)
{
    // A peer with a small window that does not read: what does not fit stays with the sender.
    STREAM_PAIR pair = ConnectedPair(4096);
    ASSERT_EQ(SockSetNonBlocking(pair.client, true), 0);
    const std::vector<char> block(64 * 1024, 'x');
    size_t nSent = 0;
    for (ssize_t n = 0; n >= 0 && nSent < 64 * block.size(); nSent += static_cast<size_t>(n > 0 ? n : 0))
        n = SockSend(pair.client, block.data(), block.size());
    size_t nUnsent = 0;
    const int rc = SockUnsentBytes(pair.client, &nUnsent);
    if (rc == WSAEOPNOTSUPP && RunningUnderWine())
        GTEST_SKIP() << "Wine does not report a connection's bytes in flight (SIO_TCP_INFO)";
    ASSERT_EQ(rc, 0);
    EXPECT_GT(nUnsent, 0u);
    EXPECT_LE(nUnsent, nSent);

    // Once the peer has read everything, nothing is left; the acknowledgement may
    // take a moment (bounded here as a hang guard).
    size_t nRead = 0;
    std::vector<char> buf(64 * 1024);
    while (nRead < nSent && SockWaitReadable(pair.server, 5000) == 1) {
        const ssize_t n = SockRecv(pair.server, buf.data(), buf.size());
        if (n <= 0)
            break;
        nRead += static_cast<size_t>(n);
    }
    EXPECT_EQ(nRead, nSent);
    for (int i = 0; i < 500 && SockUnsentBytes(pair.client, &nUnsent) == 0 && nUnsent > 0; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_EQ(nUnsent, 0u);
}

TEST(SockStream, ShutdownSendEndsThePeersStreamAndKeepsReceiving)
{
    STREAM_PAIR pair = ConnectedPair();
    ASSERT_EQ(SockSend(pair.client, "block", 5), 5);
    ASSERT_EQ(SockShutdownSend(pair.client), 0);
    ASSERT_EQ(SockSetRecvTimeout(pair.server, 5000), 0);
    char buf[16];
    EXPECT_EQ(SockRecv(pair.server, buf, sizeof(buf)), 5);
    EXPECT_EQ(SockRecv(pair.server, buf, sizeof(buf)), 0) << "the end of the stream after the last byte";
    // The other way still works.
    ASSERT_EQ(SockSend(pair.server, "OK", 2), 2);
    ASSERT_EQ(SockSetRecvTimeout(pair.client, 5000), 0);
    EXPECT_EQ(SockRecv(pair.client, buf, sizeof(buf)), 2);
    EXPECT_EQ(SockSend(pair.client, "x", 1), -1);
}

TEST(SockReuse, AListenerPortInTimeWaitIsBoundAgainAndALiveOneIsRefused)
{
    uint16_t port = 0;
    {
        CSocket listener = CSocket::Create(SOCK_STREAM);
        ASSERT_EQ(SockSetReuseAddr(listener, true), 0);
        ASSERT_EQ(SockBind(listener, "127.0.0.1", 0), 0);
        ASSERT_EQ(SockListen(listener, 1), 0);
        ASSERT_EQ(SockLocalPort(listener, &port), 0);
        CSocket client = CSocket::Create(SOCK_STREAM);
        sockaddr_in to;
        ASSERT_TRUE(MakeSockAddr("127.0.0.1", port, &to));
        ASSERT_EQ(SockConnect(client, to), 0);
        {
            // The listener's side closes first, so its port is the one left in TIME_WAIT.
            CSocket peer = CSocket::Adopt(accept(listener.Fd(), nullptr, nullptr));
            ASSERT_TRUE(peer.Valid());
            ASSERT_EQ(SockSend(peer, "x", 1), 1);
        }
        char buf[4];
        ASSERT_EQ(SockSetRecvTimeout(client, 5000), 0);
        ASSERT_EQ(SockRecv(client, buf, sizeof(buf)), 1);
        EXPECT_EQ(SockRecv(client, buf, sizeof(buf)), 0);
    }
    // A fixed listener port serves the next write at once...
    CSocket again = CSocket::Create(SOCK_STREAM);
    ASSERT_EQ(SockSetReuseAddr(again, true), 0);
    EXPECT_EQ(SockBind(again, "127.0.0.1", port), 0);
    ASSERT_EQ(SockListen(again, 1), 0);
    // ...but never lets a second listener take a port that is in use.
    CSocket second = CSocket::Create(SOCK_STREAM);
    ASSERT_EQ(SockSetReuseAddr(second, true), 0);
    EXPECT_EQ(SockBind(second, "127.0.0.1", port), WSAEADDRINUSE);
}

TEST(SockWait, TimesOutWithZero)
{
    CSocket s = CSocket::Create(SOCK_DGRAM);
    ASSERT_EQ(SockBind(s, "127.0.0.1", 0), 0);
    auto t0 = Clock::now();
    EXPECT_EQ(SockWaitReadable(s, 100), 0);
    EXPECT_GE(MsSince(t0), 90);
}

TEST(Cancel, WakesABlockedReceiveAndAWait)
{
    CCancelToken token;
    Clock::time_point tRecvEnd{};
    int nWait = 99;
    std::thread worker([&] {
        CCancelScope scope(&token);
        CSocket a = CSocket::Create(SOCK_DGRAM);
        CSocket b = CSocket::Create(SOCK_DGRAM);
        SockBind(a, "127.0.0.1", 0);
        SockBind(b, "127.0.0.1", 0);
        char buf[4];
        SockRecv(a, buf, sizeof(buf));          // no time-out: only the cancel ends it
        tRecvEnd = Clock::now();
        nWait = SockWaitReadable(b, 60000);
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    const auto tCancel = Clock::now();
    token.Cancel();
    worker.join();
    EXPECT_LT(MsSince(tCancel), 2000);
    // However late the worker reached the receive, it ended only through the cancel.
    EXPECT_GE(tRecvEnd, tCancel);
    EXPECT_EQ(nWait, -1);
    EXPECT_EQ(CurrentCancelToken(), nullptr);
}

TEST(Cancel, WakesABlockedStreamReceive)
{
    // The upload reads the unit's answers on a connection: a receive blocked
    // there must end when the window closes.
    CSocket listener = CSocket::Create(SOCK_STREAM);
    ASSERT_EQ(SockBind(listener, "127.0.0.1", 0), 0);
    ASSERT_EQ(SockListen(listener, 1), 0);
    uint16_t port = 0;
    ASSERT_EQ(SockLocalPort(listener, &port), 0);
    CSocket peer = CSocket::Create(SOCK_STREAM);
    sockaddr_in to;
    ASSERT_TRUE(MakeSockAddr("127.0.0.1", port, &to));
    ASSERT_EQ(SockConnect(peer, to), 0);   // waits in the backlog, accepted by the worker

    CCancelToken token;
    Clock::time_point tRecvEnd{};
    ssize_t nRecv = 99;
    std::thread worker([&] {
        CCancelScope scope(&token);
        CSocket conn = CSocket::Adopt(accept(listener.Fd(), nullptr, nullptr));
        char buf[4];
        nRecv = SockRecv(conn, buf, sizeof(buf));   // the peer never sends: only the cancel ends it
        tRecvEnd = Clock::now();
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    const auto tCancel = Clock::now();
    token.Cancel();
    worker.join();
    EXPECT_LT(MsSince(tCancel), 2000);
    // However late the worker reached the receive, it ended only through the cancel.
    EXPECT_GE(tRecvEnd, tCancel);
    EXPECT_LE(nRecv, 0);
}

TEST(Cancel, SocketsCreatedAfterTheCancelAreShutAtOnce)
{
    CCancelToken token;
    token.Cancel();
    CCancelScope scope(&token);
    CSocket s = CSocket::Create(SOCK_DGRAM);
    ASSERT_EQ(SockBind(s, "127.0.0.1", 0), 0);
    char buf[4];
    auto t0 = Clock::now();
    EXPECT_LE(SockRecv(s, buf, sizeof(buf)), 0);
    EXPECT_LT(MsSince(t0), 1000);
    EXPECT_FALSE(CancellableSleep(5000));
}

TEST(Cancel, SleepRunsItsCourseWithoutCancel)
{
    CCancelToken token;
    CCancelScope scope(&token);
    auto t0 = Clock::now();
    EXPECT_TRUE(CancellableSleep(50));
    EXPECT_GE(MsSince(t0), 45);
}

} // namespace
