#include "update/write_rules.h"

namespace {

constexpr const char* PREFIX_WIFI = "QUIVOWiFi";
constexpr const char* PREFIX_N = "VR_N";
constexpr const char* PREFIX_T = "JX";
constexpr const char* PREFIX_S = "QZ";
constexpr const char* PREFIX_D = "QUIVO_D";
constexpr const char* PREFIX_D_MODEL13 = "QUIVO_C13";
constexpr const char* PREFIX_D_MODEL10 = "QUIVO_C10";

constexpr int32_t MODE_TMODE = 15;          // type N: the unit is in TMODE
constexpr int32_t MODE_SWITCH_F = 15;       // type D: the rotary switch stands at F
constexpr int32_t MODEL_D_C13 = 13;
constexpr int32_t MODEL_D_C10 = 10;

constexpr const char* REFUSAL_N_TMODE =
    "TMODE状態でのファームウェア更新はできません。\nTMODEを解除してください。";
constexpr const char* REFUSAL_S_PASSWORD =
    "設定パスワード有効状態ではファームウェア更新はできません。\n設定ツールでパスワードを削除してください。";
constexpr const char* REFUSAL_S_NORMAL =
    "通常動作状態でファームウェア更新はできません。\nファームウェアアップデートモードに切り替えてください。";
constexpr const char* REFUSAL_D_SWITCH_F =
    "ロータリSWがFの状態でファームウェア更新はできません。\nF以外にして再起動してください。";

constexpr const char* FILTER_LOCKED_HEAD = "Firmware file (";
constexpr const char* FILTER_LOCKED_MIDDLE = "*.bin)|";
constexpr const char* FILTER_LOCKED_TAIL = "*.bin||";
constexpr const char* FILTER_UNLOCKED = "Firmware file (*.bin)|*.bin|all files(*.*)|*.*||";

} // namespace

FIRMWARE_RULE FirmwareRuleFor(const DEVICE_INFO& dev)
{
    switch (dev.nType) {
    case DEVTYPE_WIFI:
        return {PREFIX_WIFI, nullptr};
    case DEVTYPE_N:
        return {PREFIX_N, dev.nMode == MODE_TMODE ? REFUSAL_N_TMODE : nullptr};
    case DEVTYPE_T:
        return {PREFIX_T, nullptr};
    case DEVTYPE_S:
        // The password bit alone decides, so a mode of -1 counts as password-protected.
        if ((dev.nMode & MODE_PASSWORD) != 0)
            return {PREFIX_S, REFUSAL_S_PASSWORD};
        return {PREFIX_S, dev.nMode == MODE_NORMAL ? REFUSAL_S_NORMAL : nullptr};
    case DEVTYPE_D:
        // The switch is looked at before the model: a refused unit is refused whatever it is.
        if (dev.nMode == MODE_SWITCH_F)
            return {PREFIX_D, REFUSAL_D_SWITCH_F};
        if (dev.nModel == MODEL_D_C13)
            return {PREFIX_D_MODEL13, nullptr};
        if (dev.nModel == MODEL_D_C10)
            return {PREFIX_D_MODEL10, nullptr};
        return {PREFIX_D, nullptr};
    default:
        return {std::string(), nullptr};
    }
}

std::string FirmwareFileFilter(const std::string& prefix, bool bUnlocked)
{
    if (bUnlocked)
        return FILTER_UNLOCKED;
    return FILTER_LOCKED_HEAD + prefix + FILTER_LOCKED_MIDDLE + prefix + FILTER_LOCKED_TAIL;
}

bool FirmwareNameMatches(const std::string& fileName, const std::string& prefix)
{
    // A name shorter than the prefix differs; the prefixes are ASCII, so a byte
    // comparison is a character comparison.
    return fileName.size() >= prefix.size() && fileName.compare(0, prefix.size(), prefix) == 0;
}
