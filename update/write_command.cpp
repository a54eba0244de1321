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

} // namespace

int PrepareWrite(const DEVICE_INFO* pTable, int nSelected, const char* pszLocalAddr, bool bUnlocked,
                 const WRITE_PROMPTS& prompts, std::string* pPath, int* pnProbeError, uint16_t wListenPort)
{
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
    return CheckWriteTarget(pTable[nSelected], bUnlocked, prompts, pPath);
}

int CheckWriteTarget(const DEVICE_INFO& dev, bool bUnlocked, const WRITE_PROMPTS& prompts, std::string* pPath)
{
    // 3. The unit's prefix and refusals.
    const FIRMWARE_RULE rule = FirmwareRuleFor(dev);
    if (rule.pszRefusal != nullptr) {
        Show(prompts, rule.pszRefusal);
        return WRITE_STOPPED;
    }

    // A password file that others can read is refused here, before the user
    // chooses a file: the write would otherwise go on with no password.
    std::string password;
    std::string error;
    if (!LoadAuthPassword(&password, &error)) {
        Show(prompts, error);
        return WRITE_STOPPED;
    }

    // 4.-6. The file choice, on a clean log.
    const std::string filter = FirmwareFileFilter(rule.strPrefix, bUnlocked);
    if (prompts.clearLog)
        prompts.clearLog();
    std::string path;
    std::string name;
    if (!prompts.chooseFile || !prompts.chooseFile(filter, &path, &name))
        return WRITE_STOPPED;

    // 7. The name check, locked state only.
    if (!bUnlocked && !FirmwareNameMatches(name, rule.strPrefix)) {
        Show(prompts, TEXT_WRONG_FILE);
        return WRITE_STOPPED;
    }

    // 8.-9. The path is kept even when the user then cancels.
    *pPath = path;
    if (!prompts.confirm || !prompts.confirm(path + TEXT_CONFIRM_SUFFIX))
        return WRITE_STOPPED;
    return WRITE_GO;
}
