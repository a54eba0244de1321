#pragma once
// The table of local IPv4 addresses that can face the units.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

constexpr int MAX_ADAPTERS = 256;
constexpr int ADAPTER_TEXT_SIZE = 256;

struct LOCAL_ADAPTER {
    uint32_t dwIfIndex;                        // IPv4 interface index of the address
    char szDescription[ADAPTER_TEXT_SIZE];     // the interface's description
    char szFriendlyName[ADAPTER_TEXT_SIZE];    // the adapter's friendly name, or empty
    uint32_t dwAddress;                        // network byte order
    uint32_t dwMask;                           // network byte order
};

// Operational states of an interface row (IP Helper's header defines the same
// names with the same values).
#ifndef IF_OPER_STATUS_OPERATIONAL
enum : uint32_t {
    IF_OPER_STATUS_NON_OPERATIONAL = 0,
    IF_OPER_STATUS_UNREACHABLE = 1,
    IF_OPER_STATUS_DISCONNECTED = 2,
    IF_OPER_STATUS_CONNECTING = 3,
    IF_OPER_STATUS_CONNECTED = 4,
    IF_OPER_STATUS_OPERATIONAL = 5,
};
#endif

// An interface reporting exactly this speed is a virtual adapter and never faces units.
constexpr uint64_t EXCLUDED_IF_SPEED = 1073741824ull;

// The three system tables as plain data, so that the selection runs on fixtures too.
struct IF_ROW {
    uint32_t dwIndex;
    std::string strDescription;
    uint32_t dwOperStatus;
    uint32_t dwPhysAddrLen;
    uint64_t qwSpeed;                          // bits per second, 0 when unknown
};

struct IPADDR_ROW {
    uint32_t dwAddr;                           // network byte order
    uint32_t dwMask;                           // network byte order
    uint32_t dwIndex;                          // interface index
};

struct ADAPTER_RECORD {
    uint32_t dwIfIndex;
    std::string strFriendlyName;
};

struct SYSTEM_TABLES {
    bool bIfTableOk = false;
    std::vector<IF_ROW> ifRows;
    bool bAddrTableOk = false;
    std::vector<IPADDR_ROW> addrRows;
    bool bAdapterRecordsOk = false;
    std::vector<ADAPTER_RECORD> adapterRecords;
};

enum : int {
    ENUM_OK = 0,
    ENUM_RECORDS_UNREADABLE = 1,               // the process has to end with exit code 1
};

// Rebuilds the table from the system tables; sets *pnCount (0 to MAX_ADAPTERS).
// Returns ENUM_RECORDS_UNREADABLE when the adapter records cannot be read.
int EnumerateAdapters(const SYSTEM_TABLES& tables, LOCAL_ADAPTER* pAdapters, int* pnCount);

// Reads the three tables of this machine.
void ReadSystemTables(SYSTEM_TABLES* pTables);

// Builds the table from this machine's tables (or the given ones). Returns
// ENUM_RECORDS_UNREADABLE when the adapter records cannot be read: the program
// then ends with exit code 1 and ADAPTER_RECORDS_UNREADABLE_TEXT on standard error.
int ReadLocalAdapters(LOCAL_ADAPTER* pAdapters, int* pnCount, const SYSTEM_TABLES* pTables = nullptr);
constexpr const char* ADAPTER_RECORDS_UNREADABLE_TEXT = "the network adapter records cannot be read";
constexpr int ADAPTER_RECORDS_UNREADABLE_EXIT = 1;

// The selector line of an entry: "address (friendly name)".
std::string FormatAdapterLine(const LOCAL_ADAPTER& adapter);
// The entry's address as dotted-decimal text.
std::string AdapterAddressText(const LOCAL_ADAPTER& adapter);

// An interface description as the system's row holds it: the bytes of the array
// up to its first zero byte (the whole array when there is none), whatever
// length the row gives beside them.
std::string DescriptionBytes(const uint8_t* pBytes, size_t nArray);
