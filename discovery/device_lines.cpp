/*
 * Turns a device table entry into the text shown for it and settles whether its type is kept.
 * KnownModelText is the shared test for a recognised unit: ClassifyEntry, ModelText and
 * FormatDeviceLine all act on its nullptr. WantsRssi reads the type that ClassifyEntry may
 * overwrite, so it has to be asked first.
 */
#include "discovery/device_lines.h"

#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <vector>

namespace {

constexpr const char* MODEL_ID_FORMAT = "(model id:%d)";
constexpr const char* LINE_FORMAT = "%s / %02X-%02X-%02X-%02X-%02X-%02X / %s / ver. %1.2f";
constexpr const char* SIGNAL_FORMAT = " (%d dBm)";
constexpr const char* NORMAL_TAG = " / NORMAL";
constexpr const char* UPDATE_TAG = " / UPDATE";
constexpr const char* PASSWORD_TAG = " / PASSWORD";

std::string Format(const char* pszFormat, ...) __attribute__((format(printf, 1, 2)));

std::string Format(const char* pszFormat, ...)
{
    va_list args;
    va_start(args, pszFormat);
    va_list copy;
    // The measuring pass uses up the list it is given, so it gets a copy and args stays fresh for
    // the writing pass.
    va_copy(copy, args);
    int n = std::vsnprintf(nullptr, 0, pszFormat, copy);
    va_end(copy);
    std::string out;
    // The count leaves out the terminator, hence the extra byte in the buffer; a count of zero or
    // below gives an empty string.
    if (n > 0) {
        std::vector<char> buf(static_cast<size_t>(n) + 1);
        std::vsnprintf(buf.data(), buf.size(), pszFormat, args);
        out.assign(buf.data(), static_cast<size_t>(n));
    }
    va_end(args);
    return out;
}

// The kind's model text for the entry, or nullptr when it has none.
const char* KnownModelText(const DEVICE_INFO& dev)
{
    const UNIT_KIND* pKind = UnitKindOf(dev.nType);
    if (pKind == nullptr)
        return nullptr;
    // A fixed text wins, so for such a kind the model id is not looked at and even -1 counts as
    // known.
    if (pKind->pszModelText != nullptr)
        return pKind->pszModelText;
    return ModelNameOf(*pKind, dev.nModel);
}

} // namespace

bool WantsRssi(const DEVICE_INFO& dev)
{
    const UNIT_KIND* pKind = UnitKindOf(dev.nType);
    if (pKind == nullptr)
        return false;
    switch (pKind->eSignal) {
    case SIGNAL_ALWAYS:
        return true;
    case SIGNAL_FROM_VERSION:
        return dev.nVersion >= pKind->nSignalFromVersion;
    default:
        return false;
    }
}

void ClassifyEntry(DEVICE_INFO* pDev)
{
    if (KnownModelText(*pDev) == nullptr)
        pDev->nType = DEVTYPE_INVALID;
}

std::string ModelText(const DEVICE_INFO& dev)
{
    const char* pszName = KnownModelText(dev);
    return pszName != nullptr ? std::string(pszName) : Format(MODEL_ID_FORMAT, dev.nModel);
}

std::string MacText(const uint8_t* pMac)
{
    return Format("%02X-%02X-%02X-%02X-%02X-%02X", pMac[0], pMac[1], pMac[2], pMac[3], pMac[4], pMac[5]);
}

std::string FirmwareVersionText(int32_t nVersion)
{
    // The list line's own conversion, so that both show the same digits.
    return Format("%1.2f", static_cast<double>(static_cast<float>(nVersion) / 100.0f));
}

std::string FormatDeviceLine(const DEVICE_INFO& dev, int32_t nSignal)
{
    const char* pszKnown = KnownModelText(dev);
    const std::string strModel = pszKnown != nullptr ? std::string(pszKnown) : Format(MODEL_ID_FORMAT, dev.nModel);
    const float fVersion = static_cast<float>(dev.nVersion) / 100.0f;
    const uint8_t* m = dev.abMac;
    // The address field is read within its bounds even if it was never terminated.
    const std::string strAddr(dev.szAddr, strnlen(dev.szAddr, sizeof(dev.szAddr)));
    std::string strLine = Format(LINE_FORMAT, strAddr.c_str(), m[0], m[1], m[2], m[3], m[4], m[5], strModel.c_str(),
                                 static_cast<double>(fVersion));
    // A signal of -67 adds " (-67 dBm)", while 0 leaves the line as it is.
    if (nSignal != 0)
        strLine += Format(SIGNAL_FORMAT, nSignal);
    // An entry without a known model is shown as an unknown unit: no tags.
    const UNIT_KIND* pKind = UnitKindOf(dev.nType);
    // A known text implies a kind, because KnownModelText returns nullptr without one, so pKind
    // can be dereferenced here.
    if (pszKnown != nullptr && pKind->bModeTags) {
        // 0x81 and 0x82 both show PASSWORD, which hides the mode beneath; 0x80 alone or -1 gets no
        // tag.
        switch (dev.nMode) {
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
