#pragma once
// The platform's socket headers, for code that only needs the IPv4 socket
// address, the address texts (inet_addr), the socket constants (SOCK_DGRAM,
// MSG_TRUNC, TCP_NODELAY, ...) and the type of a socket handle: a descriptor on
// Linux, a SOCKET on Windows, and the socket library's error numbers. The one
// place where net/ picks its declarations by platform.
#ifdef _WIN32
#include <winsock2.h>
#include <ws2tcpip.h>

#include <sys/types.h>

using SOCKET_HANDLE = SOCKET;
constexpr SOCKET_HANDLE INVALID_SOCKET_HANDLE = INVALID_SOCKET;

// Winsock never sends a signal, and reports a cut datagram with 10040; the
// socket layer takes these flags and gives them their Linux meaning.
#ifndef MSG_NOSIGNAL
#define MSG_NOSIGNAL 0
#endif
#ifndef MSG_TRUNC
#define MSG_TRUNC 0x0100
#endif
#else
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <sys/types.h>

using SOCKET_HANDLE = int;
constexpr SOCKET_HANDLE INVALID_SOCKET_HANDLE = -1;

// Error numbers as the units' socket library reports them. Result codes 1 to 4
// of an upload never collide with these, and "ネットワークエラー:10060" reads
// the same everywhere. On Windows, winsock2.h above gives these very names.
enum : int {
    WSAEINTR = 10004,
    WSAEBADF = 10009,
    WSAEACCES = 10013,
    WSAEFAULT = 10014,
    WSAEINVAL = 10022,
    WSAEMFILE = 10024,
    WSAEWOULDBLOCK = 10035,
    WSAEINPROGRESS = 10036,
    WSAEALREADY = 10037,
    WSAENOTSOCK = 10038,
    WSAEDESTADDRREQ = 10039,
    WSAEMSGSIZE = 10040,
    WSAEPROTOTYPE = 10041,
    WSAENOPROTOOPT = 10042,
    WSAEPROTONOSUPPORT = 10043,
    WSAEOPNOTSUPP = 10045,
    WSAEAFNOSUPPORT = 10047,
    WSAEADDRINUSE = 10048,
    WSAEADDRNOTAVAIL = 10049,
    WSAENETDOWN = 10050,
    WSAENETUNREACH = 10051,
    WSAENETRESET = 10052,
    WSAECONNABORTED = 10053,
    WSAECONNRESET = 10054,
    WSAENOBUFS = 10055,
    WSAEISCONN = 10056,
    WSAENOTCONN = 10057,
    WSAESHUTDOWN = 10058,
    WSAETIMEDOUT = 10060,
    WSAECONNREFUSED = 10061,
    WSAEHOSTDOWN = 10064,
    WSAEHOSTUNREACH = 10065,
};

// Maps an errno value to the socket library's number. Unknown values map to
// 10000 + errno, which still never collides with result codes 1 to 4.
int SockErrorFromErrno(int nErrno);
#endif
