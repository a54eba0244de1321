/*
 * Joins the three system tables on the interface index to list the local IPv4 addresses that can
 * face the units. EnumerateAdapters works on plain data, and ReadLocalAdapters hands it either the
 * caller's tables or freshly read ones. The result fills a caller-owned array, which needs room
 * for MAX_ADAPTERS entries, in the order of the address rows. The text functions then work on one
 * finished entry.
 */
#include "net/adapters.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "net/socket.h"
#include "net/text.h"


namespace {

constexpr uint32_t LOOPBACK_1 = 0x7F000001u; // 127.0.0.1, host order

struct QUALIFIED_IF {
    uint32_t dwIndex;
    char szDescription[ADAPTER_TEXT_SIZE];
};

// A speed of 0, meaning unknown, passes; a missing hardware address does not.
bool Qualifies(const IF_ROW& row)
{
    return (row.dwOperStatus == IF_OPER_STATUS_CONNECTED || row.dwOperStatus == IF_OPER_STATUS_OPERATIONAL)
        && row.dwPhysAddrLen != 0 && row.qwSpeed != EXCLUDED_IF_SPEED;
}

} // namespace

int EnumerateAdapters(const SYSTEM_TABLES& tables, LOCAL_ADAPTER* pAdapters, int* pnCount)
{
    *pnCount = 0;

    // Every interface row is probed by its own index: interface indexes on a
    // host are not 1..N, and probing only those would hide real adapters.
    std::vector<QUALIFIED_IF> working;
    // An unreadable interface table leaves working empty, so no address finds a match and the
    // count stays 0.
    if (tables.bIfTableOk) {
        for (const IF_ROW& row : tables.ifRows) {
            if (working.size() == MAX_ADAPTERS)
                break;
            if (!Qualifies(row))
                continue;
            QUALIFIED_IF& q = working.emplace_back();
            q.dwIndex = row.dwIndex;
            CopyTextCut(q.szDescription, ADAPTER_TEXT_SIZE, row.strDescription);
        }
    }

    if (tables.bAddrTableOk) {
        for (const IPADDR_ROW& row : tables.addrRows) {
            if (*pnCount == MAX_ADAPTERS)
                break;                          // the rest is ignored; the table never overflows
            // Swapped to host order to match the constant. Just this one address is dropped here,
            // not the whole 127.x.x.x range.
            if (ntohl(row.dwAddr) == LOOPBACK_1)
                continue;
            const QUALIFIED_IF* pIf = nullptr;
            for (const QUALIFIED_IF& q : working) {
                if (q.dwIndex == row.dwIndex) {
                    pIf = &q;
                    break;
                }
            }
            if (pIf == nullptr || pIf->szDescription[0] == '\0')
                continue;
            LOCAL_ADAPTER& a = pAdapters[*pnCount];
            // Leaves the friendly name empty for an adapter that has no record.
            std::memset(&a, 0, sizeof(a));
            a.dwIfIndex = row.dwIndex;
            std::memcpy(a.szDescription, pIf->szDescription, ADAPTER_TEXT_SIZE);
            a.dwAddress = row.dwAddr;
            a.dwMask = row.dwMask;
            ++*pnCount;
        }
    }

    // The entries and the count built so far stay in place on this return.
    if (!tables.bAdapterRecordsOk)
        return ENUM_RECORDS_UNREADABLE;
    // An empty friendly name simply leaves the field empty.
    for (const ADAPTER_RECORD& rec : tables.adapterRecords) {
        // No break on a match: an interface with two addresses has two entries, and both need the
        // name.
        for (int i = 0; i < *pnCount; ++i) {
            if (pAdapters[i].dwIfIndex == rec.dwIfIndex)
                CopyTextCut(pAdapters[i].szFriendlyName, ADAPTER_TEXT_SIZE, rec.strFriendlyName);
        }
    }
    return ENUM_OK;
}

int ReadLocalAdapters(LOCAL_ADAPTER* pAdapters, int* pnCount, const SYSTEM_TABLES* pTables)
{
    // Declared outside the if because pTables may point to it until the call below returns.
    SYSTEM_TABLES own;
    if (pTables == nullptr) {
        ReadSystemTables(&own);
        pTables = &own;
    }
    return EnumerateAdapters(*pTables, pAdapters, pnCount);
}

std::string FormatAdapterLine(const LOCAL_ADAPTER& adapter)
{
    char szAddr[16];
    AddrToText(adapter.dwAddress, szAddr);
    return std::string(szAddr) + " (" + adapter.szFriendlyName + ")";
}

std::string AdapterAddressText(const LOCAL_ADAPTER& adapter)
{
    char szAddr[16];
    AddrToText(adapter.dwAddress, szAddr);
    return szAddr;
}

std::string DescriptionBytes(const uint8_t* pBytes, size_t nArray)
{
    const auto* p = reinterpret_cast<const char*>(pBytes);
    const void* pNul = std::memchr(p, '\0', nArray);
    return std::string(p, pNul != nullptr ? static_cast<size_t>(static_cast<const char*>(pNul) - p) : nArray);
}
