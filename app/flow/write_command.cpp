#include "app/flow/write_command.h"

#include "update/auth.h"
#include "update/firewall.h"
#include "update/write_rules.h"

namespace {

void Show(const WRITE_PROMPTS& prompts, const std::string& text)
{
    if (prompts.message)
        prompts.message(text);
}

} // namespace

int PrepareWrite(const DEVICE_INFO* pTable, int nSelected, const char* pszLocalAddr, bool bUnlocked,
                 const WRITE_PROMPTS& prompts, std::string* pPath, std::string* pPassword, int* pnProbeError,
                 uint16_t wListenPort, const std::string* pFixedPassword)
{
    pPassword->clear();
    // A unit must be selected.
    if (nSelected < 0 || nSelected >= MAX_DEVICES) {
        Show(prompts, SELECT_DEVICE_TEXT);
        return WRITE_STOPPED;
    }

    // A listener must be possible on the local address (and on a fixed port, that port).
    int nProbeError = 0;
    if (CheckFirewall(pszLocalAddr, prompts.log, &nProbeError, wListenPort) < 0) {
        if (pnProbeError != nullptr)
            *pnProbeError = nProbeError;
        Show(prompts, ProbeFailureMessage(wListenPort, nProbeError));
        return WRITE_STOPPED;
    }

    // The unit's refusals.
    const DEVICE_INFO& dev = pTable[nSelected];
    const WRITE_VERDICT unit = JudgeWrite(dev, bUnlocked);
    if (unit.eCode != VERDICT_ACCEPTED) {
        Show(prompts, unit.strText);
        return WRITE_STOPPED;
    }

    // The password, read here once for this write and handed to the upload: a
    // file that others can read is refused before the user chooses a file, and a
    // change after this point cannot reach the challenge.
    if (pFixedPassword != nullptr) {
        *pPassword = *pFixedPassword;
    } else {
        std::string error;
        if (!LoadAuthPassword(pPassword, &error)) {
            pPassword->clear();
            Show(prompts, error);
            return WRITE_STOPPED;
        }
    }

    // The file choice, on a clean log.
    if (prompts.clearLog)
        prompts.clearLog();
    std::string path;
    std::string name;
    if (!prompts.chooseFile || !prompts.chooseFile(unit.strFilter, &path, &name)) {
        pPassword->clear();
        return WRITE_STOPPED;
    }

    // The name check (locked state only).
    const WRITE_VERDICT file = JudgeWrite(dev, bUnlocked, &name);
    if (file.eCode != VERDICT_ACCEPTED) {
        pPassword->clear();
        Show(prompts, file.strText);
        return WRITE_STOPPED;
    }

    // The question; the path is kept even when the user then cancels.
    *pPath = path;
    if (!prompts.confirm || !prompts.confirm(WriteConfirmText(path))) {
        pPassword->clear();
        return WRITE_STOPPED;
    }
    return WRITE_GO;
}
