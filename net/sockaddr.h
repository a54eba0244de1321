#pragma once
// The platform's socket headers, for code that only needs the IPv4 socket
// address, the address texts (inet_addr), the socket constants (SOCK_DGRAM,
// MSG_TRUNC, TCP_NODELAY, ...) and the type of a socket handle: a descriptor on
// Linux, a SOCKET on Windows. The one place where net/ picks its headers by platform.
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
#endif
