// The answer to "DUMP": any byte stream from the unit, read as the query reads
// it (byte by byte until the end mark, at most 4096 bytes) and decoded into an entry.
#include <cstdint>
#include <cstring>

#include "discovery/answer_decode.h"
#include "discovery/device_lines.h"
#include "discovery/device_table.h"
#include "fuzz_check.h"

namespace {

void Prepare(DEVICE_INFO* pEntry)
{
    std::memset(pEntry, 0x5A, sizeof(*pEntry));
    std::memcpy(pEntry->szAddr, "127.0.0.11", 11);
    pEntry->nType = DEVTYPE_N;
    pEntry->nVersion = 103;
    pEntry->nTextVersion = 1;
    pEntry->nModel = -1;
    pEntry->nMode = -1;
}

void DecodeAndCheck(const char* p, size_t n, DEVICE_INFO* pEntry, int* pnResult)
{
    Prepare(pEntry);
    const DEVICE_INFO before = *pEntry;
    *pnResult = ParseDumpAnswer(p, n, pEntry);
    FUZZ_CHECK(*pnResult == 0 || *pnResult == 1);

    // Only the model and the mode change.
    DEVICE_INFO a = before;
    DEVICE_INFO b = *pEntry;
    a.nModel = b.nModel = a.nMode = b.nMode = 0;
    FUZZ_CHECK(std::memcmp(&a, &b, sizeof(a)) == 0);

    const size_t nText = strnlen(p, n < DUMP_ANSWER_SIZE ? n : DUMP_ANSWER_SIZE);
    const bool bKeys = memmem(p, nText, "MODEL", 5) != nullptr && memmem(p, nText, "ID", 2) != nullptr;
    const bool bCr = std::memchr(p, '\r', nText) != nullptr;
    if (*pnResult == 0)
        FUZZ_CHECK(pEntry->nModel == 0 && pEntry->nMode == 0);
    else
        FUZZ_CHECK(bKeys && bCr);   // both values need a CR behind them
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const char* p = reinterpret_cast<const char*>(data);

    DEVICE_INFO raw;
    int nRaw = 0;
    DecodeAndCheck(p, size, &raw, &nRaw);

    const size_t nText = strnlen(p, size);
    if (nText < size) {
        DEVICE_INFO cut;
        int nCut = 0;
        DecodeAndCheck(p, nText, &cut, &nCut);
        FUZZ_CHECK(nCut == nRaw && std::memcmp(&cut, &raw, sizeof(cut)) == 0);
    }

    // What the query stores: up to the end mark (counted from the fifth byte on),
    // or 4096 bytes; a stream that ends before either makes the query fail.
    size_t nStored = 0;
    bool bEnded = false;
    while (nStored < size && nStored < DUMP_ANSWER_SIZE) {
        ++nStored;
        FUZZ_CHECK(nStored >= 5 || !DumpAnswerEnds(p, nStored));
        if (DumpAnswerEnds(p, nStored)) {
            bEnded = true;
            break;
        }
    }
    if (bEnded || nStored == DUMP_ANSWER_SIZE) {
        auto* pEntry = new DEVICE_INFO;   // alone on the heap: an overrun is caught
        int nResult = 0;
        DecodeAndCheck(p, nStored, pEntry, &nResult);
        const std::string line = FormatDeviceLine(*pEntry, 0);
        FUZZ_CHECK(!line.empty());
        delete pEntry;
    }
    return 0;
}
