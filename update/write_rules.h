#pragma once
// Which firmware files belong to a unit, and which units must not be written.
#include <string>

#include "discovery/device_table.h"

struct FIRMWARE_RULE {
    std::string strPrefix;            // the file-name prefix; empty for unknown types
    const char* pszRefusal;           // the refusal message, or nullptr when the unit may be written
};

FIRMWARE_RULE FirmwareRuleFor(const DEVICE_INFO& dev);
// The file dialog's filter ("Firmware file (%s*.bin)|%s*.bin||" or the unlocked one).
std::string FirmwareFileFilter(const std::string& prefix, bool bUnlocked);
// The exact, case-sensitive comparison of a file name (no folder) with the prefix.
bool FirmwareNameMatches(const std::string& fileName, const std::string& prefix);
