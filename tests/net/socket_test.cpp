// The socket layer: error numbers, time-outs, sends to a closed peer, cancellation.
// The same cases on POSIX sockets and on Winsock (127.0.0.1 only: Wine binds
// other loopback addresses to 0.0.0.0).
#include <gtest/gtest.h>

#include <chrono>
#include <climits>
#include <string>
#include <thread>
#include <vector>

#include "net/socket.h"
#include "support/wine.h"

namespace {

using Clock = std::chrono::steady_clock;

// Uses the steady clock, so a change of the system time does not disturb the measurement. The
// result is cut to whole milliseconds, which is one reason why the tests' lower bounds lie below
// the time-outs they check.
int64_t MsSince(Clock::time_point t0)
{
    return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - t0).count();
}

// A TCP port on 127.0.0.1 on which nobody listens.
uint16_t ClosedPort()
{
    // Port 0 lets the system choose a free port. The socket is bound but does not listen, so the
    // number is known to have been unused a moment ago.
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
    // The error is the return value and is also kept for SockLastError. The plain number below
    // pins the value itself, not just its name.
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
    // A loopback refusal can arrive during the call or after it, so both courses are accepted. In
    // the second the socket becomes writable when the attempt ends, and SockPendingError fetches
    // how it ended.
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
    // Linux reports EAGAIN both for an expired receive time-out and for an empty non-blocking
    // socket. The layer has to tell them apart: 10060 here, WSAEWOULDBLOCK for the non-blocking
    // case below.
    EXPECT_EQ(SockLastError(), 10060);
    // 150 instead of 200 leaves room for coarse timers while still showing that the receive
    // waited.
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

    // The array counts the literal's terminating zero: 30 characters and the zero make 31 bytes,
    // one more than the receive buffer holds.
    const char abLong[31] = "thirty bytes and one more ....";
    const char abExact[30] = "exactly thirty bytes .......";
    ASSERT_EQ(SockSendTo(tx, abLong, sizeof(abLong), to), 31);
    ASSERT_EQ(SockSendTo(tx, abExact, sizeof(abExact), to), 30);
    char buf[30];
    sockaddr_in from;
    // With MSG_TRUNC Linux returns the datagram's real length, here 31, though only 30 bytes are
    // stored. The check asks just for more than 30, so the caller can detect a cut by comparing
    // with its buffer size.
    EXPECT_GT(SockRecvFrom(rx, buf, sizeof(buf), &from, MSG_TRUNC), 30) << "a cut datagram must not look whole";
    // The byte that did not fit was discarded with its datagram, so this receive starts at the
    // beginning of the second one.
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
    // A text that is no address gives the same error as an address that is not local, so callers
    // have one case to handle.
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
        // Adopt takes over the raw descriptor, so leaving the block closes it, with the linger
        // setting made just before.
        CSocket peer = CSocket::Adopt(accept(listener.Fd(), nullptr, nullptr));
        ASSERT_TRUE(peer.Valid());
        linger lg{1, 0};   // close with a reset
        setsockopt(peer.Fd(), SOL_SOCKET, SO_LINGER, reinterpret_cast<const char*>(&lg), sizeof(lg));
    }
    char block[1024] = {};
    ssize_t n = 0;
    // The first sends can succeed, because they only fill the local buffer before the reset has
    // been processed. The loop goes on until one fails, with 100 tries as its limit.
    for (int i = 0; i < 100 && n >= 0; ++i)
        n = SockSend(client, block, sizeof(block));
    EXPECT_EQ(n, -1);
    // On Linux the failing send may see ECONNRESET or EPIPE; both map to this number. A plain send
    // could also raise SIGPIPE, whose default action would end the test process before this line.
    EXPECT_EQ(SockLastError(), WSAECONNRESET);
}

// A connected pair on 127.0.0.1.
struct STREAM_PAIR {
    // The pair owns both ends and closes them when it goes out of scope. A test that needs an end
    // closed earlier calls Close on it.
    CSocket client;
    CSocket server;
};

// Builds the pair in one thread: the connect completes against the listener's backlog before the
// accept is called. The listener is closed on return, which does not affect the accepted
// connection. Zero leaves the receive buffer at the system's default.
STREAM_PAIR ConnectedPair(int nServerReceiveBuffer = 0)
{
    STREAM_PAIR pair;
    CSocket listener = CSocket::Create(SOCK_STREAM);
    EXPECT_EQ(SockBind(listener, "127.0.0.1", 0), 0);
    // The size is set before listening because the accepted socket inherits it, and TCP agrees on
    // its window scaling during the handshake.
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
    EXPECT_EQ(SockAccept(listener, &pair.server), 0);
    EXPECT_TRUE(pair.server.Valid());
    return pair;
}

// For a 1023-byte buffer nExpected is the smaller of nSent and 1023, and bCut is true from 1024
// on. The cases sit on both sides of that limit.
struct DATAGRAM_CASE {
    size_t nSent;
    ssize_t nExpected;
    bool bCut;
};

// A datagram sent to a closed port: the next receive says so at once, with the
// same number on every platform, and names the port where the system can.
TEST(SockRecvDatagram, AClosedPortAnswersAtOnceWith10054)
{
    // The port is learned from a socket that is closed at the end of the inner block, so the
    // datagram goes to a port that was free just before.
    uint16_t wClosed = 0;
    {
        CSocket gone = CSocket::Create(SOCK_DGRAM);
        ASSERT_EQ(SockBind(gone, "127.0.0.1", 0), 0);
        ASSERT_EQ(SockLocalPort(gone, &wClosed), 0);
    }
    CSocket s = CSocket::Create(SOCK_DGRAM);
    ASSERT_EQ(SockBind(s, "127.0.0.1", 0), 0);
    // This has to come before the send: Linux does not report a port-unreachable answer on an
    // unconnected UDP socket unless asked to.
    ASSERT_EQ(SockReportUnreachable(s), 0);
    sockaddr_in to;
    ASSERT_TRUE(MakeSockAddr("127.0.0.1", wClosed, &to));
    ASSERT_EQ(SockSendTo(s, "0 1 2 x\n", 8, to), 8);
    // A pending error makes the socket readable as well, so the wait ends with 1 although no
    // datagram has come.
    const int nWait = SockWaitReadable(s, 3000);
    if (nWait == 0 && RunningUnderWine())
        GTEST_SKIP() << "Wine does not pass the port-unreachable answer on to a datagram receive";
    ASSERT_EQ(nWait, 1);
    char buf[64];
    sockaddr_in from{};
    bool bCut = false;
    EXPECT_EQ(SockRecvDatagram(s, buf, sizeof(buf), &from, &bCut), -1);
    EXPECT_EQ(SockLastError(), WSAECONNRESET);
    // from starts zeroed, so an address of zero means that the system did not name the
    // destination. Its address and port are compared only when it did.
    if (from.sin_addr.s_addr != 0) {
        EXPECT_EQ(from.sin_addr.s_addr, to.sin_addr.s_addr);
        EXPECT_EQ(from.sin_port, to.sin_port);
    }
}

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
    // A lost datagram then ends in a failure after five seconds instead of a test that hangs.
    ASSERT_EQ(SockSetRecvTimeout(b, 5000), 0);
    for (const DATAGRAM_CASE& c : cases) {
        SCOPED_TRACE(c.nSent);
        std::string text(c.nSent, 'O');
        // The last byte differs from the rest, so the comparison shows where the text ends: at
        // 1023 bytes the z arrives, at 1024 it is the byte that is cut off.
        text[c.nSent - 1] = 'z';
        ASSERT_EQ(SockSendTo(a, text.data(), text.size(), toB), static_cast<ssize_t>(text.size()));
        // The buffer has eight bytes more than the receive is told about. They start as zeros, and
        // the check of buf[BUFFER] below reads the first of them.
        std::string buf(BUFFER + 8, '\0');
        sockaddr_in from{};
        // Starts as the opposite of what is expected, so a receive that leaves the flag untouched
        // fails in every case.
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
    // Starts at 99 so that the zero expected next must have been written by the call.
    size_t nBytes = 99;
    ASSERT_EQ(SockReadableBytes(pair.client, &nBytes), 0);
    EXPECT_EQ(nBytes, 0u);
    ASSERT_EQ(SockSend(pair.server, "1024\r\n", 6), 6);
    ASSERT_EQ(SockWaitReadable(pair.client, 5000), 1);
    ASSERT_EQ(SockReadableBytes(pair.client, &nBytes), 0);
    EXPECT_EQ(nBytes, 6u);
    char buf[4];
    // Takes four of the six waiting bytes; the other two must still be counted afterwards.
    ASSERT_EQ(SockRecv(pair.client, buf, sizeof(buf)), 4);
    ASSERT_EQ(SockReadableBytes(pair.client, &nBytes), 0);
    EXPECT_EQ(nBytes, 2u);
}

TEST(SockStream, UnsentBytesLastUntilThePeerHasTakenThem)
{
    // A peer with a small window that does not read: what does not fit stays with the sender.
    STREAM_PAIR pair = ConnectedPair(4096);
    // Without this the loop below would block for good once the buffers are full, since nobody
    // reads yet.
    ASSERT_EQ(SockSetNonBlocking(pair.client, true), 0);
    const std::vector<char> block(64 * 1024, 'x');
    size_t nSent = 0;
    // Runs until a send fails because nothing more fits, or until 64 blocks of 64 KiB, 4 MiB in
    // all, are taken. The step adds only positive results, so the final -1 does not change the
    // total.
    for (ssize_t n = 0; n >= 0 && nSent < 64 * block.size(); nSent += static_cast<size_t>(n > 0 ? n : 0))
        n = SockSend(pair.client, block.data(), block.size());
    size_t nUnsent = 0;
    const int rc = SockUnsentBytes(pair.client, &nUnsent);
    if (rc == WSAEOPNOTSUPP && RunningUnderWine())
        GTEST_SKIP() << "Wine does not report a connection's bytes in flight (SIO_TCP_INFO)";
    ASSERT_EQ(rc, 0);
    // Some bytes must still be unacknowledged, but not more than the sends accepted.
    EXPECT_GT(nUnsent, 0u);
    EXPECT_LE(nUnsent, nSent);

    // Once the peer has read everything, nothing is left; the acknowledgement may
    // take a moment (bounded here as a hang guard).
    size_t nRead = 0;
    std::vector<char> buf(64 * 1024);
    // Draining the peer opens its window again, and the sender's remaining bytes follow. A wait
    // that times out ends the loop, and the count below then shows what is missing.
    while (nRead < nSent && SockWaitReadable(pair.server, 5000) == 1) {
        const ssize_t n = SockRecv(pair.server, buf.data(), buf.size());
        if (n <= 0)
            break;
        nRead += static_cast<size_t>(n);
    }
    EXPECT_EQ(nRead, nSent);
    // At most 500 pauses of 10 ms, about five seconds. The loop also ends if the query itself
    // fails.
    for (int i = 0; i < 500 && SockUnsentBytes(pair.client, &nUnsent) == 0 && nUnsent > 0; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_EQ(nUnsent, 0u);
}

// What the peer's TCP acknowledged stays known after it resets the connection:
// a peer that took the bytes and then reset leaves nothing unsent; one that had
// closed before they came, and reset on their arrival, leaves them all unsent.
TEST(SockStream, UnsentBytesSurviveTheReset)
{
    if (RunningUnderWine())
        GTEST_SKIP() << "Wine neither resets on close nor reports bytes in flight";
    const std::vector<char> block(1000, 'x');
    {
        STREAM_PAIR pair = ConnectedPair();
        ASSERT_EQ(SockSendAll(pair.client, block.data(), block.size()), 0);
        // Starts at 1 so that only a successful query can bring it to zero. The peer must have
        // acknowledged the block before it closes, or the count after the reset would not be known
        // in advance.
        size_t nUnsent = 1;
        for (int i = 0; i < 500 && SockUnsentBytes(pair.client, &nUnsent) == 0 && nUnsent > 0; ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        ASSERT_EQ(nUnsent, 0u);
        pair.server.Close();   // unread bytes: the close resets the connection
        ASSERT_EQ(SockWaitReadable(pair.client, 5000), 1);
        char buf[16];
        EXPECT_EQ(SockRecv(pair.client, buf, sizeof(buf)), -1);
        EXPECT_EQ(SockLastError(), WSAECONNRESET);
        // Asked again after the receive has already reported the reset: the count must still be
        // available on the dead connection.
        ASSERT_EQ(SockUnsentBytes(pair.client, &nUnsent), 0);
        EXPECT_EQ(nUnsent, 0u);
    }
    {
        STREAM_PAIR pair = ConnectedPair();
        pair.server.Close();   // nothing unread: an orderly end
        ASSERT_EQ(SockWaitReadable(pair.client, 5000), 1);
        char buf[16];
        // Zero is the orderly end of the stream, in contrast to the -1 of the first part.
        ASSERT_EQ(SockRecv(pair.client, buf, sizeof(buf)), 0);
        // The send succeeds although the peer is gone, because it only hands the bytes to the
        // local TCP. The error shows later.
        ASSERT_EQ(SockSendAll(pair.client, block.data(), block.size()), 0);
        // The closed peer answers the bytes with a reset.
        int nPending = 0;
        // Polls for the reset without reading or sending, for about five seconds at most.
        for (int i = 0; i < 500 && (nPending = SockPendingError(pair.client)) == 0; ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        EXPECT_EQ(nPending, WSAECONNRESET);
        size_t nUnsent = 0;
        ASSERT_EQ(SockUnsentBytes(pair.client, &nUnsent), 0);
        // The peer had closed before the bytes arrived and acknowledged none of them, so the whole
        // 1000 count as unsent.
        EXPECT_EQ(nUnsent, block.size());
    }
}

// The bytes given to the connect are at the peer when it accepts the connection.
TEST(SockStream, ConnectAndSendDeliversWithTheConnection)
{
    CSocket listener = CSocket::Create(SOCK_STREAM);
    ASSERT_EQ(SockBind(listener, "127.0.0.1", 0), 0);
    ASSERT_EQ(SockListen(listener, 1), 0);
    uint16_t port = 0;
    ASSERT_EQ(SockLocalPort(listener, &port), 0);
    sockaddr_in to;
    ASSERT_TRUE(MakeSockAddr("127.0.0.1", port, &to));
    CSocket client = CSocket::Create(SOCK_STREAM);
    // Connects and sends in one call, while the server side has not accepted yet. The listener's
    // backlog takes the connection.
    ASSERT_EQ(SockConnectAndSend(client, to, "1000OK", 6), 0);
    CSocket server;
    ASSERT_EQ(SockAccept(listener, &server), 0);
    ASSERT_EQ(SockSetRecvTimeout(server, 5000), 0);
    // Zeroed and two bytes larger than the message, so the six bytes received form a terminated
    // string for the comparison.
    char buf[8] = {};
    EXPECT_EQ(SockRecv(server, buf, sizeof(buf)), 6);
    EXPECT_STREQ(buf, "1000OK");
}

TEST(SockStream, ShutdownSendEndsThePeersStreamAndKeepsReceiving)
{
    STREAM_PAIR pair = ConnectedPair();
    ASSERT_EQ(SockSend(pair.client, "block", 5), 5);
    // Closes the sending direction only. The peer reads what was sent before it and then the end
    // of the stream.
    ASSERT_EQ(SockShutdownSend(pair.client), 0);
    ASSERT_EQ(SockSetRecvTimeout(pair.server, 5000), 0);
    char buf[16];
    EXPECT_EQ(SockRecv(pair.server, buf, sizeof(buf)), 5);
    EXPECT_EQ(SockRecv(pair.server, buf, sizeof(buf)), 0) << "the end of the stream after the last byte";
    // The other way still works.
    ASSERT_EQ(SockSend(pair.server, "OK", 2), 2);
    ASSERT_EQ(SockSetRecvTimeout(pair.client, 5000), 0);
    EXPECT_EQ(SockRecv(pair.client, buf, sizeof(buf)), 2);
    // The client's sending side stays shut even though it could still receive.
    EXPECT_EQ(SockSend(pair.client, "x", 1), -1);
}

TEST(SockReuse, AListenerPortInTimeWaitIsBoundAgainAndALiveOneIsRefused)
{
    uint16_t port = 0;
    {
        CSocket listener = CSocket::Create(SOCK_STREAM);
        // The option has to be set before the bind to have an effect on it.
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
        // Reading up to the end shows that the accepted side's close has arrived. The client
        // closes afterwards, at the end of the block, so it is not the side that closed first.
        EXPECT_EQ(SockRecv(client, buf, sizeof(buf)), 0);
    }
    // A fixed listener port serves the next write at once...
    CSocket again = CSocket::Create(SOCK_STREAM);
    ASSERT_EQ(SockSetReuseAddr(again, true), 0);
    // Without the reuse option Linux would refuse this bind while the old connection is in
    // TIME_WAIT.
    EXPECT_EQ(SockBind(again, "127.0.0.1", port), 0);
    ASSERT_EQ(SockListen(again, 1), 0);
    // ...but never lets a second listener take a port that is in use.
    CSocket second = CSocket::Create(SOCK_STREAM);
    ASSERT_EQ(SockSetReuseAddr(second, true), 0);
    // The option is set on both sockets, so it is the live listener alone that makes the second
    // bind fail.
    EXPECT_EQ(SockBind(second, "127.0.0.1", port), WSAEADDRINUSE);
}

// ---- what servers need: listeners, accept, whole sends, waits on several sockets ----

TEST(SockListener, SetsUpOnAFreePortAndTracesEachStep)
{
    CSocket s = CSocket::Create(SOCK_STREAM);
    std::vector<std::string> trace;
    uint16_t wPort = 0;
    // Port 0 asks for a free port; the number chosen comes back through wPort once the set-up has
    // succeeded.
    ASSERT_EQ(SockSetUpListener(s, "127.0.0.1", 0, 4, false, &wPort,
                                [&trace](const std::string& t) { trace.push_back(t); }),
              0);
    ASSERT_NE(wPort, 0);
    // The name of a step is traced before the step runs and its result afterwards. A trace that
    // ends with a step's name therefore shows where a failure happened; the last step, listen,
    // gets no result text even on success.
    const std::vector<std::string> expected = {"bind \"127.0.0.1\":", "ok\r\n", "getsockname :",
                                               "ok: localPort = " + std::to_string(wPort) + "\r\n", "listen :"};
    EXPECT_EQ(trace, expected);
    // It listens: a connection is taken.
    CSocket client = CSocket::Create(SOCK_STREAM);
    sockaddr_in to;
    ASSERT_TRUE(MakeSockAddr("127.0.0.1", wPort, &to));
    EXPECT_EQ(SockConnect(client, to), 0);
}

TEST(SockListener, ABusyPortStopsAtTheBindWithItsError)
{
    CSocket first = CSocket::Create(SOCK_STREAM);
    uint16_t wPort = 0;
    ASSERT_EQ(SockSetUpListener(first, "127.0.0.1", 0, 1, true, &wPort), 0);
    CSocket second = CSocket::Create(SOCK_STREAM);
    std::vector<std::string> trace;
    // A recognizable value, so that a write to it by the failed set-up would show.
    uint16_t wSecond = 12345;
    EXPECT_EQ(SockSetUpListener(second, "127.0.0.1", wPort, 1, true, &wSecond,
                                [&trace](const std::string& t) { trace.push_back(t); }),
              WSAEADDRINUSE);
    // Just the bind's own text: there is no ok after it, and the later steps are not reached.
    EXPECT_EQ(trace, std::vector<std::string>{"bind \"127.0.0.1\":"});
    EXPECT_EQ(wSecond, 12345) << "a failed set-up leaves the port untouched";
    CSocket third = CSocket::Create(SOCK_STREAM);
    EXPECT_EQ(SockSetUpListener(third, "not an address", 0, 1, false, nullptr), WSAEADDRNOTAVAIL);
}

TEST(SockAccept, GivesTheConnectionWithItsPeerAndWouldBlockWhenNoneWaits)
{
    CSocket listener = CSocket::Create(SOCK_STREAM);
    uint16_t wPort = 0;
    ASSERT_EQ(SockSetUpListener(listener, "127.0.0.1", 0, 4, false, &wPort), 0);
    ASSERT_EQ(SockSetNonBlocking(listener, true), 0);
    CSocket none;
    // Nobody has connected yet, so the non-blocking listener answers at once and the target socket
    // stays invalid.
    EXPECT_EQ(SockAccept(listener, &none), WSAEWOULDBLOCK);
    EXPECT_FALSE(none.Valid());

    CSocket client = CSocket::Create(SOCK_STREAM);
    // Binding the client before it connects makes its port known, so the peer address given by the
    // accept can be compared with it.
    ASSERT_EQ(SockBind(client, "127.0.0.1", 0), 0);
    uint16_t wClientPort = 0;
    ASSERT_EQ(SockLocalPort(client, &wClientPort), 0);
    sockaddr_in to;
    ASSERT_TRUE(MakeSockAddr("127.0.0.1", wPort, &to));
    ASSERT_EQ(SockConnect(client, to), 0);
    // The listener does not block, so the test waits for the connection to be ready before it
    // accepts.
    ASSERT_EQ(SockWaitReadable(listener, 5000), 1);
    CSocket server;
    sockaddr_in peer{};
    ASSERT_EQ(SockAccept(listener, &server, &peer), 0);
    ASSERT_TRUE(server.Valid());
    char szPeer[16];
    AddrToText(peer.sin_addr.s_addr, szPeer);
    EXPECT_STREQ(szPeer, "127.0.0.1");
    EXPECT_EQ(ntohs(peer.sin_port), wClientPort);
    sockaddr_in again{};
    // Asking the connection itself must give the same peer as the accept did.
    ASSERT_EQ(SockPeerAddr(server, &again), 0);
    EXPECT_EQ(again.sin_port, peer.sin_port);

    // The connection blocks like any other, though its listener does not: a
    // receive with a time-out waits for it instead of failing at once.
    ASSERT_EQ(SockSetRecvTimeout(server, 200), 0);
    char c;
    const auto t0 = Clock::now();
    EXPECT_EQ(SockRecv(server, &c, 1), -1);
    EXPECT_EQ(SockLastError(), WSAETIMEDOUT);
    EXPECT_GE(MsSince(t0), 150);
}

TEST(SockStream, SendAllDeliversMoreThanTheBuffersHoldInOrder)
{
    STREAM_PAIR pair = ConnectedPair();
    // 4 MiB are meant to be more than the socket buffers take, so the send has to go on in pieces
    // while the other side reads.
    std::vector<uint8_t> data(4 * 1024 * 1024);
    // i * 7 alone would repeat every 256 bytes. Adding i / 251 shifts the pattern: byte 0 is 0,
    // while byte 256 is 1792 + 1 = 1793, which is 1 as a byte. Lost or swapped pieces thus show in
    // the comparison.
    for (size_t i = 0; i < data.size(); ++i)
        data[i] = static_cast<uint8_t>(i * 7 + i / 251);
    std::vector<uint8_t> received;
    // The reader needs its own thread: SockSendAll returns only when everything is handed over,
    // which cannot happen while nobody empties the buffers.
    std::thread reader([&] {
        std::vector<uint8_t> buf(65536);
        for (;;) {
            const ssize_t n = SockRecv(pair.server, buf.data(), buf.size());
            if (n <= 0)
                break;
            received.insert(received.end(), buf.begin(), buf.begin() + n);
        }
    });
    EXPECT_EQ(SockSendAll(pair.client, data.data(), data.size()), 0);
    // The end of the stream is what stops the reader's loop; without it the join would wait
    // forever.
    EXPECT_EQ(SockShutdownSend(pair.client), 0);
    reader.join();
    // The vectors are compared as a plain bool, so a failure reports the byte count and does not
    // print the contents.
    EXPECT_TRUE(received == data) << received.size() << " bytes received";
}

TEST(SockStream, SendTimeOutEndsASendThePeerNeverReads)
{
    STREAM_PAIR pair = ConnectedPair(4096);
    ASSERT_EQ(SockSetSendTimeout(pair.client, 200), 0);
    // 64 MiB to a peer with a small receive buffer that never reads, so the send is bound to
    // stall.
    std::vector<uint8_t> data(64 * 1024 * 1024);
    const auto t0 = Clock::now();
    EXPECT_EQ(SockSendAll(pair.client, data.data(), data.size()), WSAETIMEDOUT);
    // The bound is far above the 200 ms time-out, because bytes accepted before the stall take
    // time too. It only shows that the send does end.
    EXPECT_LT(MsSince(t0), 30000);
}

TEST(SockStream, QuickAckAndNoDelayAreAccepted)
{
    STREAM_PAIR pair = ConnectedPair();
    EXPECT_EQ(SockSetQuickAck(pair.client), 0);
    EXPECT_EQ(SockSetNoDelay(pair.client, true), 0);
    // Still a working connection afterwards.
    ASSERT_EQ(SockSendAll(pair.client, "ab", 2), 0);
    char buf[2];
    ASSERT_EQ(SockWaitReadable(pair.server, 5000), 1);
    EXPECT_EQ(SockRecv(pair.server, buf, 2), 2);
}

TEST(SockStream, ReceiveNowNeverWaitsAndTellsDataEndAndNothing)
{
    STREAM_PAIR pair = ConnectedPair();
    char buf[8];
    // No time-out is set on this socket, so a plain receive would block here.
    EXPECT_EQ(SockRecvNow(pair.server, buf, sizeof(buf)), -1);
    EXPECT_EQ(SockLastError(), WSAEWOULDBLOCK);
    ASSERT_EQ(SockSendAll(pair.client, "xyz", 3), 0);
    ASSERT_EQ(SockWaitReadable(pair.server, 5000), 1);
    EXPECT_EQ(SockRecvNow(pair.server, buf, sizeof(buf)), 3);
    EXPECT_EQ(SockSendNow(pair.server, "k", 1), 1);
    EXPECT_EQ(SockShutdownSend(pair.client), 0);
    ASSERT_EQ(SockWaitReadable(pair.server, 5000), 1);
    // Zero for the ended stream, where the first call gave -1 for an open stream without data.
    // Callers can tell the two apart by this.
    EXPECT_EQ(SockRecvNow(pair.server, buf, sizeof(buf)), 0);
    // The socket stays blocking for the next plain receive (a time-out, not 10035).
    ASSERT_EQ(SockSetRecvTimeout(pair.client, 100), 0);
    // This is the byte that SockSendNow put on the way above. Once it is taken, the next receive
    // finds nothing and runs into its time-out.
    EXPECT_EQ(SockRecv(pair.client, buf, 1), 1);
    EXPECT_EQ(SockRecv(pair.client, buf, 1), -1);
    EXPECT_EQ(SockLastError(), WSAETIMEDOUT);
}

TEST(SockStream, ResetOnCloseResetsThePeer)
{
    STREAM_PAIR pair = ConnectedPair();
    // Set before the skip, so that under Wine it is still checked that the option is accepted.
    ASSERT_EQ(SockSetResetOnClose(pair.client), 0);
    if (RunningUnderWine())
        GTEST_SKIP() << "Wine's server closes a socket in order whatever its linger setting";
    pair.client.Close();
    char buf[4];
    ASSERT_EQ(SockWaitReadable(pair.server, 5000), 1);
    // A reset gives an error here; an ordinary close would give 0.
    EXPECT_EQ(SockRecv(pair.server, buf, sizeof(buf)), -1);
    EXPECT_EQ(SockLastError(), WSAECONNRESET);
}

TEST(SockStream, ShutdownBothWakesABlockedReceive)
{
    char buf[4];
    STREAM_PAIR other = ConnectedPair();
    // Starts at a value the receive cannot return for a four-byte buffer, and is read only after
    // the join, so there is no race on it.
    ssize_t n = 99;
    std::thread reader([&] { n = SockRecv(other.server, buf, sizeof(buf)); });
    // Gives the reader time to block in the receive. If it gets there later, the receive on the
    // shut socket still ends at once.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_EQ(SockShutdownBoth(other.server), 0);
    reader.join();
    // Both the end of the stream and an error are accepted; what matters is that the receive
    // returned.
    EXPECT_LE(n, 0);
}

TEST(SockWaitAny, TellsWhichSocketsAreReady)
{
    CSocket a = CSocket::Create(SOCK_DGRAM);
    CSocket b = CSocket::Create(SOCK_DGRAM);
    ASSERT_EQ(SockBind(a, "127.0.0.1", 0), 0);
    ASSERT_EQ(SockBind(b, "127.0.0.1", 0), 0);
    uint16_t wB = 0;
    ASSERT_EQ(SockLocalPort(b, &wB), 0);
    sockaddr_in toB;
    ASSERT_TRUE(MakeSockAddr("127.0.0.1", wB, &toB));
    // The third entry sets the flag that waits for writability, so the same socket is watched for
    // reading in one entry and for writing in another.
    SOCK_WAIT items[3] = {{&a}, {&b}, {&a, true}};
    // Nothing to read: only the writable one.
    EXPECT_EQ(SockWaitAny(items, 3, nullptr, 100), 1);
    EXPECT_FALSE(items[0].bReady);
    EXPECT_FALSE(items[1].bReady);
    EXPECT_TRUE(items[2].bReady);
    ASSERT_EQ(SockSendTo(a, "d", 1, toB), 1);
    EXPECT_EQ(SockWaitAny(items, 2, nullptr, 5000), 1);
    EXPECT_FALSE(items[0].bReady);
    EXPECT_TRUE(items[1].bReady);
    // A time-out with nothing ready.
    char c;
    // The datagram has to be taken out first, or b would still be ready and the next wait could
    // not time out.
    ASSERT_EQ(SockRecv(b, &c, 1), 1);
    const auto t0 = Clock::now();
    EXPECT_EQ(SockWaitAny(items, 2, nullptr, 100), 0);
    EXPECT_GE(MsSince(t0), 90);
}

TEST(SockWaitAny, AWakeUpFromAnotherThreadEndsAWaitWithoutLimitAndStaysUntilCleared)
{
    CWakeUp wake;
    ASSERT_EQ(wake.Open(), 0);
    CSocket a = CSocket::Create(SOCK_DGRAM);
    ASSERT_EQ(SockBind(a, "127.0.0.1", 0), 0);
    SOCK_WAIT item{&a};
    int rc = 99;
    // A limit of -1 means waiting without end, so only the wake-up can let this thread finish.
    std::thread waiter([&] { rc = SockWaitAny(&item, 1, &wake, -1); });
    // Gives the waiter time to block. If the wake-up comes first, the signal stays and the wait
    // ends just the same.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    wake.Wake();
    waiter.join();
    // The wake-up is not counted as a ready socket, so the result is the same 0 as for a time-out.
    EXPECT_EQ(rc, 0);
    EXPECT_FALSE(item.bReady);
    // Still signalled: every later wait returns at once, a sleep on the wake-up alone too.
    EXPECT_EQ(SockWaitAny(&item, 1, &wake, 60000), 0);
    EXPECT_EQ(SockWaitAny(nullptr, 0, &wake, 60000), 0);
    wake.Wake();   // twice is the same as once
    // One Clear takes away both wake-ups, as they are one state and not a count.
    wake.Clear();
    const auto t0 = Clock::now();
    EXPECT_EQ(SockWaitAny(&item, 1, &wake, 100), 0);
    EXPECT_GE(MsSince(t0), 90) << "a cleared wake-up no longer ends the wait";
}

TEST(SockWait, TimesOutWithZero)
{
    CSocket s = CSocket::Create(SOCK_DGRAM);
    ASSERT_EQ(SockBind(s, "127.0.0.1", 0), 0);
    auto t0 = Clock::now();
    EXPECT_EQ(SockWaitReadable(s, 100), 0);
    // Slightly less than the 100 ms asked for, to allow for the timer's resolution.
    EXPECT_GE(MsSince(t0), 90);
}

// What every wait counts down with: a negative wait or a deadline that has
// passed leaves nothing, and a far one never more than an int holds.
TEST(Deadline, CountsDownToZeroAndNeverPastWhatAnIntHolds)
{
    EXPECT_EQ(MsUntil(DeadlineAfterMs(-1000)), 0) << "a negative wait is no wait";
    EXPECT_EQ(MsUntil(0), 0) << "a deadline long past";
    // 2^40 ms is about 35 years and would not fit into an int, whose largest value is about 25
    // days in milliseconds. The result is held at INT_MAX instead of wrapping.
    EXPECT_EQ(MsUntil(TickCountMs() + (uint64_t{1} << 40)), INT_MAX);
    // Time passes between the two calls, so the rest is checked as a range and not as exactly
    // 60000.
    const int nLeft = MsUntil(DeadlineAfterMs(60000));
    EXPECT_GT(nLeft, 0);
    EXPECT_LE(nLeft, 60000);
}

TEST(Cancel, WakesABlockedReceiveAndAWait)
{
    CCancelToken token;
    Clock::time_point tRecvEnd{};
    int nWait = 99;
    std::thread worker([&] {
        // Makes the token the current one for this thread, for as long as the scope lives. The
        // sockets created below are then woken by its cancel without being given the token.
        CCancelScope scope(&token);
        CSocket a = CSocket::Create(SOCK_DGRAM);
        CSocket b = CSocket::Create(SOCK_DGRAM);
        SockBind(a, "127.0.0.1", 0);
        SockBind(b, "127.0.0.1", 0);
        char buf[4];
        SockRecv(a, buf, sizeof(buf));          // no time-out: only the cancel ends it
        tRecvEnd = Clock::now();
        // This wait begins after the cancel. It must return -1 at once and not run its 60 seconds,
        // although nothing had touched b before.
        nWait = SockWaitReadable(b, 60000);
    });
    // Gives the worker time to reach the blocking receive. The checks below also hold if it gets
    // there after the cancel.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    const auto tCancel = Clock::now();
    token.Cancel();
    worker.join();
    EXPECT_LT(MsSince(tCancel), 2000);
    // However late the worker reached the receive, it ended only through the cancel.
    EXPECT_GE(tRecvEnd, tCancel);
    EXPECT_EQ(nWait, -1);
    // The scope belonged to the worker thread, so this thread has no current token.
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
        // The raw accept bypasses the layer, so it is Adopt, called inside the scope, that puts
        // this connection under the token.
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
    // A cancelled stream receive may look like an ended stream or like an error; both are
    // accepted.
    EXPECT_LE(nRecv, 0);
}

TEST(Cancel, SocketsCreatedAfterTheCancelAreShutAtOnce)
{
    CCancelToken token;
    // The cancel comes before the scope and the socket, so there is no blocked call to wake: the
    // state of the token itself has to take effect.
    token.Cancel();
    CCancelScope scope(&token);
    CSocket s = CSocket::Create(SOCK_DGRAM);
    ASSERT_EQ(SockBind(s, "127.0.0.1", 0), 0);
    char buf[4];
    auto t0 = Clock::now();
    // No time-out is set, so without the cancelled token this receive would never return.
    EXPECT_LE(SockRecv(s, buf, sizeof(buf)), 0);
    EXPECT_LT(MsSince(t0), 1000);
    // False tells the caller that the sleep was cut short by the cancel.
    EXPECT_FALSE(CancellableSleep(5000));
}

// An operation with a token of its own (a search with its deadline) still stops
// when its caller's token is cancelled, for as long as it is linked to it.
TEST(Cancel, ALinkedTokenFollowsItsParentUntilUnlinked)
{
    CCancelToken parent;
    CCancelToken child;
    CCancelToken unlinked;
    parent.Link(&child);
    parent.Link(&unlinked);
    // Linked and then unlinked before the cancel, so this token must come out of the test
    // untouched.
    parent.Unlink(&unlinked);
    Clock::time_point tRecvEnd{};
    std::thread worker([&] {
        // The worker knows only the child. A cancel of the parent has to pass through the link to
        // reach the blocked socket.
        CCancelScope scope(&child);
        CSocket s = CSocket::Create(SOCK_DGRAM);
        SockBind(s, "127.0.0.1", 0);
        char buf[4];
        SockRecv(s, buf, sizeof(buf));   // no time-out: only the cancel ends it
        tRecvEnd = Clock::now();
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    const auto tCancel = Clock::now();
    parent.Cancel();
    worker.join();
    EXPECT_LT(MsSince(tCancel), 2000);
    EXPECT_GE(tRecvEnd, tCancel);
    EXPECT_TRUE(child.IsCancelled());
    EXPECT_FALSE(unlinked.IsCancelled());

    // Linked to a token already cancelled: cancelled at once.
    CCancelToken late;
    parent.Link(&late);
    EXPECT_TRUE(late.IsCancelled());
    // Link takes the child's address, and both children are destroyed before the parent, being
    // declared after it. The links are therefore taken off while they still exist.
    parent.Unlink(&late);
    parent.Unlink(&child);

    // The link goes one way: a child's cancel leaves its parent running.
    CCancelToken other;
    CCancelToken otherChild;
    other.Link(&otherChild);
    otherChild.Cancel();
    EXPECT_FALSE(other.IsCancelled());
    // Taken off here for the same reason: otherChild is destroyed before other.
    other.Unlink(&otherChild);
}

TEST(Cancel, SleepRunsItsCourseWithoutCancel)
{
    CCancelToken token;
    CCancelScope scope(&token);
    auto t0 = Clock::now();
    // True means that the full time has passed. With a token that is current but not cancelled,
    // the sleep must not end early.
    EXPECT_TRUE(CancellableSleep(50));
    EXPECT_GE(MsSince(t0), 45);
}

} // namespace
