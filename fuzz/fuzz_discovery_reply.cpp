// The discovery reply: any datagram from any sender, decoded into an entry.
// Input: 4 bytes of the sender's IPv4 address and 2 of its port (network order),
// then the datagram.
#include <arpa/inet.h>

#include <cstdint>
#include <cstring>

#include "discovery/device_lines.h"
#include "discovery/device_table.h"
#include "discovery/discovery.h"
#include "discovery/reply_decode.h"
#include "fuzz_check.h"

namespace {

constexpr size_t SENDER_SIZE = 6;
constexpr uint8_t UNTOUCHED = 0xAB;

bool IsKnownType(int32_t nType)
{
    switch (nType) {
    case DEVTYPE_INVALID:
    case DEVTYPE_WIFI:
    case DEVTYPE_N:
    case DEVTYPE_T:
    case DEVTYPE_S:
    case DEVTYPE_D:
        return true;
    default:
        return false;
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size < SENDER_SIZE)
        return 0;
    sockaddr_in from{};
    from.sin_family = AF_INET;
    std::memcpy(&from.sin_addr.s_addr, data, 4);
    std::memcpy(&from.sin_port, data + 4, 2);
    const uint8_t* p = data + SENDER_SIZE;
    const size_t n = size - SENDER_SIZE;

    // The entry on the heap, alone, so that a write past it is caught.
    auto* pEntry = new DEVICE_INFO;
    std::memset(pEntry, UNTOUCHED, sizeof(*pEntry));
    const int nResult = DecodeDiscoveryReply(p, n, from, pEntry);
    FUZZ_CHECK(nResult == 0 || nResult == 1);

    if (n != DISCOVERY_REPLY_SIZE) {
        // Too short or too long: rejected, and nothing stored.
        FUZZ_CHECK(nResult == 0);
        DEVICE_INFO untouched;
        std::memset(&untouched, UNTOUCHED, sizeof(untouched));
        FUZZ_CHECK(std::memcmp(pEntry, &untouched, sizeof(untouched)) == 0);
        delete pEntry;
        return 0;
    }

    // What is stored before the marker check, accepted or not.
    FUZZ_CHECK(Terminated(pEntry->szAddr, sizeof(pEntry->szAddr)));
    char szExpected[INET_ADDRSTRLEN];
    FUZZ_CHECK(inet_ntop(AF_INET, &from.sin_addr, szExpected, sizeof(szExpected)) != nullptr);
    FUZZ_CHECK(std::strcmp(pEntry->szAddr, szExpected) == 0);
    FUZZ_CHECK(pEntry->saFrom.sin_addr.s_addr == from.sin_addr.s_addr && pEntry->saFrom.sin_port == from.sin_port);
    FUZZ_CHECK(std::memcmp(pEntry->abMac, p + 24, 6) == 0);
    FUZZ_CHECK(pEntry->abReply[0] == p[4] && pEntry->abReply[1] == p[5] && pEntry->abReply[2] == p[8] &&
               pEntry->abReply[3] == p[9]);
    FUZZ_CHECK(IsKnownType(pEntry->nType));

    if (p[8] != '_') {
        FUZZ_CHECK(nResult == 0);
        FUZZ_CHECK(pEntry->nType == DEVTYPE_INVALID);
        delete pEntry;
        return 0;
    }
    FUZZ_CHECK(pEntry->nVersion == p[4] && pEntry->nTextVersion == p[5]);

    if (nResult == 1) {
        switch (pEntry->nType) {
        case DEVTYPE_S:
            // Accepted only with a model that has a name; the mode is one of the known ones.
            FUZZ_CHECK(pEntry->nModel >= 0 && pEntry->nModel < 8 && g_pszModelsS[pEntry->nModel][0] != '\0');
            FUZZ_CHECK(pEntry->nMode == -1 || pEntry->nMode == MODE_NORMAL || pEntry->nMode == MODE_UPDATE ||
                       pEntry->nMode == (MODE_NORMAL | MODE_PASSWORD) ||
                       pEntry->nMode == (MODE_UPDATE | MODE_PASSWORD));
            break;
        case DEVTYPE_D:
            FUZZ_CHECK(p[9] == 'L' || (pEntry->nModel == p[6] && pEntry->nMode == p[7]));
            break;
        case DEVTYPE_N:
            FUZZ_CHECK(pEntry->nModel == (p[4] >= 104 ? p[6] : -1) && pEntry->nMode == -1);
            break;
        default:
            // 'L', 'T' and unknown letters learn model and mode over the command port.
            FUZZ_CHECK(pEntry->nModel == -1 && pEntry->nMode == -1);
            break;
        }
        // The decoded entry goes straight into a list line.
        WantsRssi(*pEntry);
        const std::string line = FormatDeviceLine(*pEntry, static_cast<int32_t>(static_cast<int8_t>(p[0])));
        FUZZ_CHECK(!line.empty());
        FUZZ_CHECK(IsKnownType(pEntry->nType));
    } else {
        // Only an 'S' reply with an unnamed model is rejected after the marker.
        FUZZ_CHECK(p[9] == 'S' && pEntry->nType == DEVTYPE_S);
    }
    delete pEntry;
    return 0;
}
