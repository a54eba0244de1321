#pragma once
// Which firmware files belong to a unit, and which units must not be written:
// the unit kinds' rules as one pure verdict, shared by the window and quivo write.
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

// The question before a write: "%s を書き込みます。" with the image's path.
std::string WriteConfirmText(const std::string& path);

// The message for a file whose name does not carry the unit's prefix.
constexpr const char* WRONG_FILE_TEXT = "ファームウェアファイルが異なります。";

enum WRITE_VERDICT_CODE : int {
    VERDICT_ACCEPTED = 0,             // may be written (with the file, when one was judged)
    VERDICT_REFUSED_UNIT,             // the unit's state forbids a write: strText says why
    VERDICT_WRONG_FILE,               // the file's name does not carry the prefix: strText says so
};

struct WRITE_VERDICT {
    int eCode = VERDICT_ACCEPTED;
    std::string strPrefix;            // the firmware prefix of the unit
    std::string strFilter;            // the file choice's filter
    std::string strText;              // the message for a refusal or a wrong file; empty when accepted
};

// Judges a write of the unit, and with a file name (name and extension, no
// folder) also the file. bUnlocked: the relaxed file choice, where any name is
// accepted (the unit's refusals still apply).
WRITE_VERDICT JudgeWrite(const DEVICE_INFO& dev, bool bUnlocked, const std::string* pFileName = nullptr);
