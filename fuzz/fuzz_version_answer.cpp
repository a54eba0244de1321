// The answer to "VER": any byte stream from the unit, read as the query reads it
// (byte by byte until the second LF, at most 256 bytes) and decoded into an entry.
#include <cstdint>
#include <cstring>

#include "discovery/answer_decode.h"
#include "discovery/device_lines.h"
#include "discovery/device_table.h"
#include "fuzz_check.h"

namespace {

constexpr int32_t PRESET_VERSION = 99;
constexpr int32_t PRESET_TEXT_VERSION = 9;

void Prepare(DEVICE_INFO* pEntry)
{
    std::memset(pEntry, 0x5A, sizeof(*pEntry));
    std::memcpy(pEntry->szAddr, "127.0.0.11", 11);
    pEntry->nType = DEVTYPE_WIFI;
    pEntry->nVersion = PRESET_VERSION;
    pEntry->nTextVersion = PRESET_TEXT_VERSION;
    pEntry->nModel = -1;
    pEntry->nMode = -1;
}

// Everything but the two version fields stays as the discovery left it.
bool OnlyVersionsChanged(const DEVICE_INFO& before, const DEVICE_INFO& after)
{
    DEVICE_INFO a = before;
    DEVICE_INFO b = after;
    a.nVersion = b.nVersion = 0;
    a.nTextVersion = b.nTextVersion = 0;
    return std::memcmp(&a, &b, sizeof(a)) == 0;
}

// Decodes n bytes into a fresh entry and checks what must hold whatever they are.
void DecodeAndCheck(const char* p, size_t n, DEVICE_INFO* pEntry, int* pnResult)
{
    Prepare(pEntry);
    const DEVICE_INFO before = *pEntry;
    *pnResult = ParseVersionAnswer(p, n, pEntry);
    FUZZ_CHECK(*pnResult == 0 || *pnResult == 1);
    FUZZ_CHECK(OnlyVersionsChanged(before, *pEntry));
    if (*pnResult == 0)
        FUZZ_CHECK(std::memcmp(&before, pEntry, sizeof(before)) == 0);

    // The text the decoder sees: at most 256 bytes, up to the first zero byte.
    const size_t nText = strnlen(p, n < LINE_ANSWER_SIZE ? n : LINE_ANSWER_SIZE);
    const char* pCr1 = static_cast<const char*>(std::memchr(p, '\r', nText));
    const bool bTwoCrs = pCr1 != nullptr && std::memchr(pCr1 + 1, '\r', nText - static_cast<size_t>(pCr1 + 1 - p));
    FUZZ_CHECK(*pnResult == (bTwoCrs ? 1 : 0));
    if (memmem(p, nText, "SKETCH VER", 10) == nullptr)
        FUZZ_CHECK(pEntry->nVersion == PRESET_VERSION);
    if (memmem(p, nText, "TEXT VER", 8) == nullptr)
        FUZZ_CHECK(pEntry->nTextVersion == PRESET_TEXT_VERSION);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const char* p = reinterpret_cast<const char*>(data);

    // Any bytes at all, also more than the reads would ever store.
    DEVICE_INFO raw;
    int nRaw = 0;
    DecodeAndCheck(p, size, &raw, &nRaw);

    // A zero byte ends the text: what follows it changes nothing.
    const size_t nText = strnlen(p, size);
    if (nText < size) {
        DEVICE_INFO cut;
        int nCut = 0;
        DecodeAndCheck(p, nText, &cut, &nCut);
        FUZZ_CHECK(nCut == nRaw && std::memcmp(&cut, &raw, sizeof(cut)) == 0);
    }

    // What the query itself stores: up to the second LF within 256 bytes, or it fails.
    size_t nStored = 0;
    int nLineFeeds = 0;
    while (nStored < size && nStored < LINE_ANSWER_SIZE && nLineFeeds < 2) {
        if (p[nStored++] == '\n')
            ++nLineFeeds;
    }
    if (nLineFeeds == 2) {
        auto* pEntry = new DEVICE_INFO;   // alone on the heap: an overrun is caught
        int nResult = 0;
        DecodeAndCheck(p, nStored, pEntry, &nResult);
        if (nResult == 1) {
            // The query goes on with the dump; the line is formed from what it learnt.
            pEntry->nModel = 24;
            const std::string line = FormatDeviceLine(*pEntry, 0);
            FUZZ_CHECK(!line.empty());
        }
        delete pEntry;
    }
    return 0;
}
