/*
 * Turns a unit's type, mode and model into a firmware name prefix or a refusal, and judges a write
 * by them. JudgeWrite gets the rule from FirmwareRuleFor, builds the filter from its prefix, and
 * compares a file name with that prefix only when the unit is not refused. No state is kept
 * between calls.
 */
#include "update/write_rules.h"

#include "discovery/unit_kinds.h"

namespace {

constexpr const char* FILTER_LOCKED_HEAD = "Firmware file (";
constexpr const char* FILTER_LOCKED_MIDDLE = "*.bin)|";
constexpr const char* FILTER_LOCKED_TAIL = "*.bin||";
constexpr const char* FILTER_UNLOCKED = "Firmware file (*.bin)|*.bin|all files(*.*)|*.*||";
constexpr const char* CONFIRM_SUFFIX = " を書き込みます。";

bool Refuses(const REFUSAL& r, int32_t nMode)
{
    switch (r.eTest) {
    case REFUSE_MODE_IS:
        return nMode == r.nValue;
    // One shared bit is enough: nValue 6 refuses nMode 2.
    case REFUSE_MODE_HAS_BIT:
        return (nMode & r.nValue) != 0;
    default:
        return false;
    }
}

} // namespace

FIRMWARE_RULE FirmwareRuleFor(const DEVICE_INFO& dev)
{
    const UNIT_KIND* pKind = UnitKindOf(dev.nType);
    // An unknown type is not refused, and its empty prefix matches every file name.
    if (pKind == nullptr)
        return {std::string(), nullptr};
    // The refusals come first: a refused unit is refused whatever its model.
    for (const REFUSAL& r : pKind->aRefusals) {
        // The first REFUSE_NONE ends the list; entries after it are not examined.
        if (r.eTest == REFUSE_NONE)
            break;
        if (Refuses(r, dev.nMode))
            return {pKind->pszPrefix, r.pszText};
    }
    for (const MODEL_PREFIX& mp : pKind->aModelPrefixes) {
        if (mp.pszPrefix == nullptr)
            break;
        if (dev.nModel == mp.nModel)
            return {mp.pszPrefix, nullptr};
    }
    // No model entry matched, so the kind's general prefix applies.
    return {pKind->pszPrefix, nullptr};
}

std::string FirmwareFileFilter(const std::string& prefix, bool bUnlocked)
{
    if (bUnlocked)
        return FILTER_UNLOCKED;
    // With prefix "AB" this gives "Firmware file (AB*.bin)|AB*.bin||".
    return FILTER_LOCKED_HEAD + prefix + FILTER_LOCKED_MIDDLE + prefix + FILTER_LOCKED_TAIL;
}

bool FirmwareNameMatches(const std::string& fileName, const std::string& prefix)
{
    // A name shorter than the prefix differs; the prefixes are ASCII, so a byte
    // comparison is a character comparison.
    return fileName.size() >= prefix.size() && fileName.compare(0, prefix.size(), prefix) == 0;
}

WRITE_VERDICT JudgeWrite(const DEVICE_INFO& dev, bool bUnlocked, const std::string* pFileName)
{
    const FIRMWARE_RULE rule = FirmwareRuleFor(dev);
    WRITE_VERDICT verdict;
    verdict.strPrefix = rule.strPrefix;
    verdict.strFilter = FirmwareFileFilter(rule.strPrefix, bUnlocked);
    // A refusal outranks a wrong file and holds in the unlocked state too; prefix and filter are
    // filled in either way.
    if (rule.pszRefusal != nullptr) {
        verdict.eCode = VERDICT_REFUSED_UNIT;
        verdict.strText = rule.pszRefusal;
    } else if (pFileName != nullptr && !bUnlocked && !FirmwareNameMatches(*pFileName, rule.strPrefix)) {
        verdict.eCode = VERDICT_WRONG_FILE;
        verdict.strText = WRONG_FILE_TEXT;
    }
    return verdict;
}

std::string WriteConfirmText(const std::string& path)
{
    return path + CONFIRM_SUFFIX;
}
