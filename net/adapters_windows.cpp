// The three system tables of a Windows host, from IP Helper: the interface
// table with one GetIfEntry per row, the IPv4 address table, and the adapter
// records for the friendly names (UTF-16, kept as UTF-8).
#include "net/adapters.h"   // before IP Helper's header, which defines the state names as macros

#include <winsock2.h>
#include <iphlpapi.h>
#include <windows.h>

// iprtrmib.h names a MIB table id IF_ROW; here the name is the program's row type.
#undef IF_ROW

#include <cstring>
#include <memory>
#include <new>
#include <string>

#include "platform/utf16_windows.h"

namespace {

// A table may grow between the size query and the fetch (an adapter coming
// up); the fetch is then asked again with the new size, a few times at most.
constexpr int TABLE_FETCH_TRIES = 3;

// The description bytes of an interface row, up to the first NUL within the
// array (a row whose dwDescrLen is short or 0 still has its description), in the
// ANSI code page; kept as UTF-8 like every other text of the program.
std::string DescriptionOf(const MIB_IFROW& row)
{
    const std::string bytes = DescriptionBytes(row.bDescr, sizeof(row.bDescr));
    if (bytes.empty())
        return std::string();
    const int n = static_cast<int>(bytes.size());
    int nWide = MultiByteToWideChar(CP_ACP, 0, bytes.data(), n, nullptr, 0);
    if (nWide <= 0)
        return bytes;
    std::u16string wide(static_cast<size_t>(nWide), u'\0');
    MultiByteToWideChar(CP_ACP, 0, bytes.data(), n, reinterpret_cast<wchar_t*>(wide.data()), nWide);
    return Utf16ToUtf8(wide);
}

// Sizes and fetches one of the MIB tables (GetIfTable, GetIpAddrTable): the
// size query must answer ERROR_INSUFFICIENT_BUFFER, the fetch NO_ERROR.
template <typename TABLE, typename FETCH>
std::unique_ptr<uint8_t[]> FetchTable(FETCH pfnFetch)
{
    ULONG nSize = 0;
    if (pfnFetch(nullptr, &nSize, FALSE) != ERROR_INSUFFICIENT_BUFFER || nSize < sizeof(TABLE))
        return nullptr;
    for (int i = 0; i < TABLE_FETCH_TRIES; ++i) {
        std::unique_ptr<uint8_t[]> buffer(new (std::nothrow) uint8_t[nSize]);
        if (!buffer)
            return nullptr;
        DWORD rc = pfnFetch(reinterpret_cast<TABLE*>(buffer.get()), &nSize, FALSE);
        if (rc == NO_ERROR)
            return buffer;
        if (rc != ERROR_INSUFFICIENT_BUFFER)
            return nullptr;
    }
    return nullptr;
}

void ReadInterfaceRows(SYSTEM_TABLES* pTables)
{
    std::unique_ptr<uint8_t[]> buffer = FetchTable<MIB_IFTABLE>(
        [](MIB_IFTABLE* p, ULONG* pn, BOOL bOrder) { return GetIfTable(p, pn, bOrder); });
    if (!buffer)
        return;
    pTables->bIfTableOk = true;
    const auto* pTable = reinterpret_cast<const MIB_IFTABLE*>(buffer.get());
    for (DWORD i = 0; i < pTable->dwNumEntries; ++i) {
        // Each row is asked for by its own index: indexes are not 1..N.
        MIB_IFROW row;
        std::memset(&row, 0, sizeof(row));
        row.dwIndex = pTable->table[i].dwIndex;
        if (GetIfEntry(&row) != NO_ERROR)
            continue;
        pTables->ifRows.push_back(IF_ROW{row.dwIndex, DescriptionOf(row), row.dwOperStatus, row.dwPhysAddrLen,
                                         static_cast<uint64_t>(row.dwSpeed)});
    }
}

void ReadAddressRows(SYSTEM_TABLES* pTables)
{
    std::unique_ptr<uint8_t[]> buffer = FetchTable<MIB_IPADDRTABLE>(
        [](MIB_IPADDRTABLE* p, ULONG* pn, BOOL bOrder) { return GetIpAddrTable(p, pn, bOrder); });
    if (!buffer)
        return;
    pTables->bAddrTableOk = true;
    const auto* pTable = reinterpret_cast<const MIB_IPADDRTABLE*>(buffer.get());
    for (DWORD i = 0; i < pTable->dwNumEntries; ++i) {
        const MIB_IPADDRROW& r = pTable->table[i];
        pTables->addrRows.push_back(IPADDR_ROW{r.dwAddr, r.dwMask, r.dwIndex});
    }
}

void ReadAdapterRecords(SYSTEM_TABLES* pTables)
{
    constexpr ULONG FAMILY = AF_UNSPEC;
    constexpr ULONG FLAGS = GAA_FLAG_INCLUDE_PREFIX;
    ULONG nSize = 0;
    if (GetAdaptersAddresses(FAMILY, FLAGS, nullptr, nullptr, &nSize) != ERROR_BUFFER_OVERFLOW)
        return;
    std::unique_ptr<uint8_t[]> buffer;
    ULONG rc = ERROR_BUFFER_OVERFLOW;
    for (int i = 0; i < TABLE_FETCH_TRIES && rc == ERROR_BUFFER_OVERFLOW; ++i) {
        buffer.reset(new (std::nothrow) uint8_t[nSize]);
        if (!buffer)
            return;
        rc = GetAdaptersAddresses(FAMILY, FLAGS, nullptr, reinterpret_cast<IP_ADAPTER_ADDRESSES*>(buffer.get()),
                                  &nSize);
    }
    if (rc != NO_ERROR)
        return;
    pTables->bAdapterRecordsOk = true;
    for (const auto* p = reinterpret_cast<const IP_ADAPTER_ADDRESSES*>(buffer.get()); p != nullptr; p = p->Next) {
        std::string name;
        if (p->FriendlyName != nullptr)
            name = WideToUtf8(p->FriendlyName);
        // An empty friendly name stays empty: the address is still usable.
        pTables->adapterRecords.push_back(ADAPTER_RECORD{p->IfIndex, std::move(name)});
    }
}

} // namespace

void ReadSystemTables(SYSTEM_TABLES* pTables)
{
    *pTables = SYSTEM_TABLES{};
    ReadInterfaceRows(pTables);
    ReadAddressRows(pTables);
    ReadAdapterRecords(pTables);
}
