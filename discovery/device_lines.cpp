#include "discovery/device_lines.h"

#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <iterator>
#include <vector>

// An empty name means the id has no model.
const char* const g_pszModelsN24[8] = {"VR-A24", "VR-A25", "VR-A26", "VR-A27", "VR-A28", "", "", ""};
const char* const g_pszModelsN40[8] = {"VR-B40", "VR-B41", "VR-B42", "VR-B43", "VR-B44", "", "", ""};
const char* const g_pszModelsD0[16] = {
    "VR-C00", "VR-C01", "VR-C02", "VR-C03", "VR-C04", "VR-C05", "VR-C06", "",
    "",       "",       "VR-C10", "",       "",       "VR-C13", "",       "",
};
const char* const g_pszModelsD32[7] = {"", "", "VR-D34", "VR-D35", "VR-D36", "VR-D37", "VR-D38"};
const char* const g_pszModelsS[8] = {"", "QZ-M01", "QZ-M02", "", "", "", "", ""};

namespace {

constexpr int32_t WIFI_RSSI_MIN_VERSION = 123;   // Wi-Fi units answer "RSSI" from 1.23 on

constexpr const char* MODEL_ID_FORMAT = "(model id:%d)";
constexpr const char* WIFI_MODEL_TEXT = "WiFi";
constexpr const char* T_MODEL_TEXT = "JX";
constexpr const char* LINE_FORMAT = "%s / %02X-%02X-%02X-%02X-%02X-%02X / %s / ver. %1.2f";
constexpr const char* SIGNAL_FORMAT = " (%d dBm)";
constexpr const char* NORMAL_TAG = " / NORMAL";
constexpr const char* UPDATE_TAG = " / UPDATE";
constexpr const char* PASSWORD_TAG = " / PASSWORD";

struct MODEL_RANGE {
    uint32_t dwFirst;
    uint32_t dwCount;
    const char* const* ppszNames;
};

std::string Format(const char* pszFormat, ...) __attribute__((format(printf, 1, 2)));

std::string Format(const char* pszFormat, ...)
{
    va_list args;
    va_start(args, pszFormat);
    va_list copy;
    va_copy(copy, args);
    int n = std::vsnprintf(nullptr, 0, pszFormat, copy);
    va_end(copy);
    std::string out;
    if (n > 0) {
        std::vector<char> buf(static_cast<size_t>(n) + 1);
        std::vsnprintf(buf.data(), buf.size(), pszFormat, args);
        out.assign(buf.data(), static_cast<size_t>(n));
    }
    va_end(args);
    return out;
}

// The name of nModel in one of the ranges, or nullptr. The id is tested as an
// unsigned number, so negative ids fall outside every range.
const char* LookUp(int32_t nModel, const MODEL_RANGE* pRanges, size_t nRanges)
{
    const uint32_t dwModel = static_cast<uint32_t>(nModel);
    for (size_t i = 0; i < nRanges; ++i) {
        const MODEL_RANGE& r = pRanges[i];
        if (dwModel - r.dwFirst < r.dwCount) {
            const char* pszName = r.ppszNames[dwModel - r.dwFirst];
            return pszName[0] != '\0' ? pszName : nullptr;
        }
    }
    return nullptr;
}

const MODEL_RANGE N_RANGES[] = {{24, 8, g_pszModelsN24}, {40, 8, g_pszModelsN40}};
const MODEL_RANGE D_RANGES[] = {{0, 16, g_pszModelsD0}, {32, 7, g_pszModelsD32}};
const MODEL_RANGE S_RANGES[] = {{0, 8, g_pszModelsS}};

} // namespace

bool WantsRssi(const DEVICE_INFO& dev)
{
    return (dev.nType == DEVTYPE_WIFI && dev.nVersion >= WIFI_RSSI_MIN_VERSION) || dev.nType == DEVTYPE_D;
}

std::string ModelText(DEVICE_INFO* pDev)
{
    const char* pszName = nullptr;
    switch (pDev->nType) {
    case DEVTYPE_WIFI:
        return WIFI_MODEL_TEXT;
    case DEVTYPE_T:
        return T_MODEL_TEXT;
    case DEVTYPE_N:
        pszName = LookUp(pDev->nModel, N_RANGES, std::size(N_RANGES));
        break;
    case DEVTYPE_S:
        pszName = LookUp(pDev->nModel, S_RANGES, std::size(S_RANGES));
        break;
    case DEVTYPE_D:
        pszName = LookUp(pDev->nModel, D_RANGES, std::size(D_RANGES));
        break;
    default:
        break;
    }
    if (pszName != nullptr)
        return pszName;
    // No name: the unit stays listed, but a write treats it as unknown.
    pDev->nType = DEVTYPE_INVALID;
    return Format(MODEL_ID_FORMAT, pDev->nModel);
}

std::string FormatDeviceLine(DEVICE_INFO* pDev, int32_t nSignal)
{
    const std::string strModel = ModelText(pDev);
    const float fVersion = static_cast<float>(pDev->nVersion) / 100.0f;
    const uint8_t* m = pDev->abMac;
    // The address field is read within its bounds even if it was never terminated.
    const std::string strAddr(pDev->szAddr, strnlen(pDev->szAddr, sizeof(pDev->szAddr)));
    std::string strLine = Format(LINE_FORMAT, strAddr.c_str(), m[0], m[1], m[2], m[3], m[4], m[5], strModel.c_str(),
                                 static_cast<double>(fVersion));
    if (nSignal != 0)
        strLine += Format(SIGNAL_FORMAT, nSignal);
    if (pDev->nType == DEVTYPE_S) {
        switch (pDev->nMode) {
        case MODE_NORMAL:
            strLine += NORMAL_TAG;
            break;
        case MODE_UPDATE:
            strLine += UPDATE_TAG;
            break;
        case MODE_PASSWORD | MODE_NORMAL:
        case MODE_PASSWORD | MODE_UPDATE:
            strLine += PASSWORD_TAG;
            break;
        default:
            break;
        }
    }
    return strLine;
}
