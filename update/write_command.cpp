#include "update/write_command.h"

#include "update/auth.h"
#include "update/firewall.h"
#include "update/write_rules.h"

namespace {

constexpr const char* TEXT_SELECT_DEVICE = "デバイスを選択してください";
constexpr const char* TEXT_WRONG_FILE = "ファームウェアファイルが異なります。";
constexpr const char* TEXT_CONFIRM_SUFFIX = " を書き込みます。";

void Show(const WRITE_PROMPTS& prompts, const std::string& text)
{
    if (prompts.message)
        prompts.message(text);
}

// 3. The unit's prefix and refusals. False when the unit is refused.
bool UnitMayBeWritten(const DEVICE_INFO& dev, const WRITE_PROMPTS& prompts, FIRMWARE_RULE* pRule)
{
    *pRule = FirmwareRuleFor(dev);
    if (pRule->pszRefusal != nullptr) {
        Show(prompts, pRule->pszRefusal);
        return false;
    }
    return true;
}

// 4.-9. The file choice, the name check and the confirmation.
int ChooseAndConfirm(const FIRMWARE_RULE& rule, bool bUnlocked, const WRITE_PROMPTS& prompts, std::string* pPath)
{
    // The file choice, on a clean log.
    const std::string filter = FirmwareFileFilter(rule.strPrefix, bUnlocked);
    if (prompts.clearLog)
        prompts.clearLog();
    std::string path;
    std::string name;
    if (!prompts.chooseFile || !prompts.chooseFile(filter, &path, &name))
        return WRITE_STOPPED;

    // The name check, locked state only.
    if (!bUnlocked && !FirmwareNameMatches(name, rule.strPrefix)) {
        Show(prompts, TEXT_WRONG_FILE);
        return WRITE_STOPPED;
    }

    // The path is kept even when the user then cancels.
    *pPath = path;
    if (!prompts.confirm || !prompts.confirm(path + TEXT_CONFIRM_SUFFIX))
        return WRITE_STOPPED;
    return WRITE_GO;
}

} // namespace

int PrepareWrite(const DEVICE_INFO* pTable, int nSelected, const char* pszLocalAddr, bool bUnlocked,
                 const WRITE_PROMPTS& prompts, std::string* pPath, std::string* pPassword, int* pnProbeError,
                 uint16_t wListenPort)
{
    pPassword->clear();
    // 1. A unit must be selected.
    if (nSelected < 0 || nSelected >= MAX_DEVICES) {
        Show(prompts, TEXT_SELECT_DEVICE);
        return WRITE_STOPPED;
    }

    // 2. A listener must be possible on the local address (and on a fixed port, that port).
    int nProbeError = 0;
    if (CheckFirewall(pszLocalAddr, prompts.log, &nProbeError, wListenPort) < 0) {
        if (pnProbeError != nullptr)
            *pnProbeError = nProbeError;
        Show(prompts, ProbeFailureMessage(wListenPort, nProbeError));
        return WRITE_STOPPED;
    }

    FIRMWARE_RULE rule;
    if (!UnitMayBeWritten(pTable[nSelected], prompts, &rule))
        return WRITE_STOPPED;

    // The password, read here once for this write and handed to the upload: a
    // file that others can read is refused before the user chooses a file, and a
    // change after this point cannot reach the challenge.
    std::string error;
    if (!LoadAuthPassword(pPassword, &error)) {
        pPassword->clear();
        Show(prompts, error);
        return WRITE_STOPPED;
    }
    const int rc = ChooseAndConfirm(rule, bUnlocked, prompts, pPath);
    if (rc != WRITE_GO)
        pPassword->clear();
    return rc;
}

int CheckWriteTarget(const DEVICE_INFO& dev, bool bUnlocked, const WRITE_PROMPTS& prompts, std::string* pPath)
{
    FIRMWARE_RULE rule;
    if (!UnitMayBeWritten(dev, prompts, &rule))
        return WRITE_STOPPED;
    return ChooseAndConfirm(rule, bUnlocked, prompts, pPath);
}
