// The answer to "RSSI": any byte stream from the unit, read as the query reads it
// (byte by byte until the first LF, at most 256 bytes) and decoded into a signal.
#include <cstdint>
#include <cstring>

#include "discovery/answer_decode.h"
#include "discovery/device_lines.h"
#include "discovery/device_table.h"
#include "fuzz_check.h"

namespace {

constexpr int32_t PRESET_SIGNAL = 0x5A5A5A5A;

void DecodeAndCheck(const char* p, size_t n, int32_t* pnSignal, int* pnResult)
{
    *pnSignal = PRESET_SIGNAL;
    *pnResult = ParseRssiAnswer(p, n, pnSignal);
    FUZZ_CHECK(*pnResult == 0 || *pnResult == 1);

    const size_t nText = strnlen(p, n < LINE_ANSWER_SIZE ? n : LINE_ANSWER_SIZE);
    const char* pCr = static_cast<const char*>(std::memchr(p, '\r', nText));
    FUZZ_CHECK(*pnResult == (pCr != nullptr ? 1 : 0));
    // The signal is written only when the line before the CR carries the key.
    if (pCr == nullptr || memmem(p, static_cast<size_t>(pCr - p), "RSSI : ", 7) == nullptr)
        FUZZ_CHECK(*pnSignal == PRESET_SIGNAL);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const char* p = reinterpret_cast<const char*>(data);

    int32_t nRaw = 0;
    int nRawResult = 0;
    DecodeAndCheck(p, size, &nRaw, &nRawResult);

    const size_t nText = strnlen(p, size);
    if (nText < size) {
        int32_t nCut = 0;
        int nCutResult = 0;
        DecodeAndCheck(p, nText, &nCut, &nCutResult);
        FUZZ_CHECK(nCut == nRaw && nCutResult == nRawResult);
    }

    // What the query stores: up to the first LF within 256 bytes, or it fails.
    const size_t nCap = size < LINE_ANSWER_SIZE ? size : LINE_ANSWER_SIZE;
    const char* pLf = static_cast<const char*>(std::memchr(p, '\n', nCap));
    if (pLf != nullptr) {
        const size_t nStored = static_cast<size_t>(pLf - p) + 1;
        char* pCopy = new char[nStored];   // exactly the stored bytes: an over-read is caught
        std::memcpy(pCopy, p, nStored);
        int32_t nSignal = 0;
        int nResult = 0;
        DecodeAndCheck(pCopy, nStored, &nSignal, &nResult);
        delete[] pCopy;

        // The signal goes into the list line of a type-D unit.
        DEVICE_INFO dev{};
        std::memcpy(dev.szAddr, "127.0.0.11", 11);
        dev.nType = DEVTYPE_D;
        dev.nModel = 35;
        dev.nVersion = 105;
        const std::string line = FormatDeviceLine(dev, nSignal == PRESET_SIGNAL ? 0 : nSignal);
        FUZZ_CHECK(!line.empty());
    }
    return 0;
}
