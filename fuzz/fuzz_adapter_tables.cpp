// The adapter tables: the three system tables built from the fuzz bytes (long
// and non-UTF-8 names, hundreds of rows, repeated and missing indexes), run
// through the adapter selection and checked against a plain model of its
// rules: no entry lost or invented, at most 256, every text terminated and cut
// only at a character boundary. The input is text, one row per line (see
// BuildTables), so that seeds and findings can be read and written by hand.
#include <arpa/inet.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz_check.h"
#include "net/adapters.h"
#include "net/text.h"

namespace {

constexpr size_t MAX_ROWS = 3000;            // keeps one run short
constexpr uint32_t MAX_REPEAT = 400;         // one line can stand for many rows
constexpr uint32_t LOOPBACK_1 = 0x7F000001u;

// The next space-separated field of a line; the line keeps the rest.
std::string_view Field(std::string_view* pLine)
{
    const size_t nEnd = pLine->find(' ');
    const std::string_view field = pLine->substr(0, nEnd);
    pLine->remove_prefix(nEnd == std::string_view::npos ? pLine->size() : nEnd + 1);
    return field;
}

uint64_t Number(std::string_view* pLine)
{
    const std::string field(Field(pLine));
    return std::strtoull(field.c_str(), nullptr, 0);
}

uint32_t Address(std::string_view* pLine)
{
    const std::string field(Field(pLine));
    in_addr a{};
    if (inet_pton(AF_INET, field.c_str(), &a) != 1)
        a.s_addr = htonl(static_cast<uint32_t>(std::strtoul(field.c_str(), nullptr, 0)));
    return a.s_addr;
}

uint32_t Repeat(std::string_view* pLine)
{
    const uint64_t n = Number(pLine);
    return n == 0 ? 1 : static_cast<uint32_t>(n < MAX_REPEAT ? n : MAX_REPEAT);
}

// One row per line; a repeat count makes that many rows with rising indexes
// (and addresses), and the name is the rest of the line, any bytes but LF:
//   tables IAR                  which tables can be read (default: all three)
//   if INDEX STATUS PHYSLEN SPEED REPEAT DESCRIPTION
//   addr ADDRESS MASK INDEX REPEAT
//   rec INDEX REPEAT FRIENDLY NAME
void BuildTables(std::string_view input, SYSTEM_TABLES* pTables)
{
    pTables->bIfTableOk = pTables->bAddrTableOk = pTables->bAdapterRecordsOk = true;
    size_t nRows = 0;
    while (!input.empty() && nRows < MAX_ROWS) {
        const size_t nLf = input.find('\n');
        std::string_view line = input.substr(0, nLf);
        input.remove_prefix(nLf == std::string_view::npos ? input.size() : nLf + 1);
        const std::string_view kind = Field(&line);
        if (kind == "tables") {
            pTables->bIfTableOk = line.find('I') != std::string_view::npos;
            pTables->bAddrTableOk = line.find('A') != std::string_view::npos;
            pTables->bAdapterRecordsOk = line.find('R') != std::string_view::npos;
        } else if (kind == "if") {
            IF_ROW row{};
            row.dwIndex = static_cast<uint32_t>(Number(&line));
            row.dwOperStatus = static_cast<uint32_t>(Number(&line));
            row.dwPhysAddrLen = static_cast<uint32_t>(Number(&line));
            row.qwSpeed = Number(&line);
            const uint32_t nRepeat = Repeat(&line);
            row.strDescription = std::string(line);
            for (uint32_t i = 0; i < nRepeat && nRows < MAX_ROWS; ++i, ++nRows, ++row.dwIndex)
                pTables->ifRows.push_back(row);
        } else if (kind == "addr") {
            IPADDR_ROW row{};
            row.dwAddr = Address(&line);
            row.dwMask = Address(&line);
            row.dwIndex = static_cast<uint32_t>(Number(&line));
            const uint32_t nRepeat = Repeat(&line);
            for (uint32_t i = 0; i < nRepeat && nRows < MAX_ROWS; ++i, ++nRows, ++row.dwIndex) {
                pTables->addrRows.push_back(row);
                if (ntohl(row.dwAddr) != LOOPBACK_1)
                    row.dwAddr = htonl(ntohl(row.dwAddr) + 1);
            }
        } else if (kind == "rec") {
            ADAPTER_RECORD rec{};
            rec.dwIfIndex = static_cast<uint32_t>(Number(&line));
            const uint32_t nRepeat = Repeat(&line);
            rec.strFriendlyName = std::string(line);
            for (uint32_t i = 0; i < nRepeat && nRows < MAX_ROWS; ++i, ++nRows, ++rec.dwIfIndex)
                pTables->adapterRecords.push_back(rec);
        }
    }
}

// The text as a 256-byte field must hold it: whole when it fits, else the
// longest prefix that ends on a character boundary.
void CheckCut(const char* pszField, const std::string& original)
{
    FUZZ_CHECK(Terminated(pszField, ADAPTER_TEXT_SIZE));
    const size_t n = std::strlen(pszField);
    FUZZ_CHECK(std::memcmp(pszField, original.data(), n < original.size() ? n : original.size()) == 0);
    if (original.size() < ADAPTER_TEXT_SIZE) {
        // Whole (a zero byte inside the name ends the C text early).
        FUZZ_CHECK(n == strnlen(original.data(), original.size()));
        return;
    }
    FUZZ_CHECK(n < ADAPTER_TEXT_SIZE);
    if (Utf8Structured(original.data(), original.size())) {
        // Cut at a boundary, and no more than the last character that did not fit.
        FUZZ_CHECK(Utf8Structured(pszField, n));
        if (strnlen(original.data(), ADAPTER_TEXT_SIZE - 1) == ADAPTER_TEXT_SIZE - 1)
            FUZZ_CHECK(n >= ADAPTER_TEXT_SIZE - 4);
    }
}

struct QUALIFIED {
    uint32_t dwIndex;
    const std::string* pDescription;
};

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    SYSTEM_TABLES tables;
    BuildTables(std::string_view(reinterpret_cast<const char*>(data), size), &tables);

    // Exactly the table's size on the heap: a write past its end is caught.
    std::vector<LOCAL_ADAPTER> adapters(MAX_ADAPTERS);
    int nCount = -1;
    const int rc = EnumerateAdapters(tables, adapters.data(), &nCount);
    FUZZ_CHECK(rc == (tables.bAdapterRecordsOk ? ENUM_OK : ENUM_RECORDS_UNREADABLE));
    FUZZ_CHECK(nCount >= 0 && nCount <= MAX_ADAPTERS);

    // The model: the first 256 qualifying interfaces, then every address row of
    // one of them (first match by index) that is not 127.0.0.1 and whose
    // interface has a description, up to 256 entries.
    std::vector<QUALIFIED> working;
    if (tables.bIfTableOk) {
        for (const IF_ROW& row : tables.ifRows) {
            if (working.size() == MAX_ADAPTERS)
                break;
            if ((row.dwOperStatus == IF_OPER_STATUS_CONNECTED || row.dwOperStatus == IF_OPER_STATUS_OPERATIONAL) &&
                row.dwPhysAddrLen != 0 && row.qwSpeed != EXCLUDED_IF_SPEED)
                working.push_back({row.dwIndex, &row.strDescription});
        }
    }
    int nExpected = 0;
    if (tables.bAddrTableOk) {
        for (const IPADDR_ROW& row : tables.addrRows) {
            if (nExpected == MAX_ADAPTERS)
                break;
            if (ntohl(row.dwAddr) == LOOPBACK_1)
                continue;
            const QUALIFIED* pIf = nullptr;
            for (const QUALIFIED& q : working) {
                if (q.dwIndex == row.dwIndex) {
                    pIf = &q;
                    break;
                }
            }
            if (pIf == nullptr)
                continue;
            // An interface whose description comes out empty in the field is skipped.
            char szCut[ADAPTER_TEXT_SIZE];
            CopyTextCut(szCut, sizeof(szCut), *pIf->pDescription);
            if (szCut[0] == '\0')
                continue;
            FUZZ_CHECK(nExpected < nCount);
            const LOCAL_ADAPTER& a = adapters[static_cast<size_t>(nExpected)];
            FUZZ_CHECK(a.dwIfIndex == row.dwIndex && a.dwAddress == row.dwAddr && a.dwMask == row.dwMask);
            CheckCut(a.szDescription, *pIf->pDescription);
            FUZZ_CHECK(a.szDescription[0] != '\0');
            ++nExpected;
        }
    }
    FUZZ_CHECK(nCount == nExpected);

    for (int i = 0; i < nCount; ++i) {
        const LOCAL_ADAPTER& a = adapters[static_cast<size_t>(i)];
        // The friendly name comes from the last record of the interface, or stays empty.
        const ADAPTER_RECORD* pRec = nullptr;
        if (tables.bAdapterRecordsOk) {
            for (const ADAPTER_RECORD& rec : tables.adapterRecords) {
                if (rec.dwIfIndex == a.dwIfIndex)
                    pRec = &rec;
            }
        }
        if (pRec != nullptr)
            CheckCut(a.szFriendlyName, pRec->strFriendlyName);
        else
            FUZZ_CHECK(a.szFriendlyName[0] == '\0');

        // The selector line and the address the selection takes.
        const std::string line = FormatAdapterLine(a);
        FUZZ_CHECK(line.size() <= 15 + 3 + ADAPTER_TEXT_SIZE);
        char szAddr[INET_ADDRSTRLEN];
        FUZZ_CHECK(inet_ntop(AF_INET, &a.dwAddress, szAddr, sizeof(szAddr)) != nullptr);
        FUZZ_CHECK(AdapterAddressText(a) == szAddr);
    }
    return 0;
}
