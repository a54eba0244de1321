#pragma once
// Decoding a discovery reply apart from receiving it: a pure function over the
// received bytes, so that the decoding can be tested and fuzzed without a socket.
#include "net/sockaddr.h"

#include <cstddef>
#include <cstdint>

#include "discovery/device_table.h"

// Decodes the n bytes of one reply datagram sent by `from` into *pEntry.
// Returns 1 when the reply is accepted, 0 when it is rejected. A datagram that
// is not exactly DISCOVERY_REPLY_SIZE bytes stores nothing; any other stores
// the sender, the MAC, the address text and the four reply bytes (with type -1)
// before the marker is checked, as the search relies on.
int DecodeDiscoveryReply(const uint8_t* p, size_t n, const sockaddr_in& from, DEVICE_INFO* pEntry);
