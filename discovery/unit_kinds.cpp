/*
 * Holds the constant table of unit kinds and the lookups over it. A discovery reply enters through
 * ReplyFormOf, which finds both the form and its kind, while a stored type code enters through
 * UnitKindOf. ModelNameOf then turns a model id into a name within that kind. The lookups keep no
 * state, and the pointers they return lead to static data that the caller must not free.
 */
#include "discovery/unit_kinds.h"

#include <cstring>
#include <iterator>

// An empty name means the id has no model.
const char* const g_pszModelsN24[8] = {"VR-A24", "VR-A25", "VR-A26", "VR-A27", "VR-A28", "", "", ""};
const char* const g_pszModelsN40[8] = {"VR-B40", "VR-B41", "VR-B42", "VR-B43", "VR-B44", "", "", ""};
const char* const g_pszModelsD0[16] = {
    "VR-C00", "VR-C01", "VR-C02", "VR-C03", "VR-C04", "VR-C05", "VR-C06", "",
    "",       "",       "VR-C10", "",       "",       "VR-C13", "",       "",
};
// The first element is id 32, so "VR-D34" at index 2 belongs to id 34, and ids 32 and 33 have no
// model.
const char* const g_pszModelsD32[7] = {"", "", "VR-D34", "VR-D35", "VR-D36", "VR-D37", "VR-D38"};
const char* const g_pszModelsS[8] = {"", "QZ-M01", "QZ-M02", "", "", "", "", ""};

namespace {

constexpr uint8_t WIFI_AS_D_VERSION = 200;       // 'L' replies from this version byte on are type-D units
constexpr uint8_t N_MODEL_IN_REPLY_VERSION = 104;// 'W' replies from this version byte on carry the model id
constexpr int32_t WIFI_SIGNAL_VERSION = 123;     // Wi-Fi units answer "RSSI" from 1.23 on
// The same number as MODE_SWITCH_F below: a mode means something only together with the unit's
// type.
constexpr int32_t MODE_TMODE = 15;               // type N: the unit is in TMODE
constexpr int32_t MODE_SWITCH_F = 15;            // type D: the rotary switch stands at F

constexpr const char* REFUSAL_N_TMODE =
    "TMODE状態でのファームウェア更新はできません。\nTMODEを解除してください。";
constexpr const char* REFUSAL_S_PASSWORD =
    "設定パスワード有効状態ではファームウェア更新はできません。\n設定ツールでパスワードを削除してください。";
constexpr const char* REFUSAL_S_NORMAL =
    "通常動作状態でファームウェア更新はできません。\nファームウェアアップデートモードに切り替えてください。";
constexpr const char* REFUSAL_D_SWITCH_F =
    "ロータリSWがFの状態でファームウェア更新はできません。\nF以外にして再起動してください。";

} // namespace

// Elements left out of the inner lists are zeroed, and that zero is the end mark the loops stop
// at. A full list, such as the two forms of type D, has no end mark and ends with its array.
const UNIT_KIND g_UnitKinds[] = {
    {DEVTYPE_WIFI, "QUIVO Wi-Fi",
     {{'L', 0, REPLY_MODEL_NONE, 0, REPLY_MODE_NONE}},
     "WiFi", {}, SIGNAL_FROM_VERSION, WIFI_SIGNAL_VERSION, false,
     "QUIVOWiFi", {}, {}},
    {DEVTYPE_N, "QUIVO type N",
     {{'W', 0, REPLY_MODEL_FROM_VERSION, N_MODEL_IN_REPLY_VERSION, REPLY_MODE_NONE}},
     nullptr, {{24, 8, g_pszModelsN24}, {40, 8, g_pszModelsN40}}, SIGNAL_NEVER, 0, false,
     "VR_N", {}, {{REFUSE_MODE_IS, MODE_TMODE, REFUSAL_N_TMODE}}},
    {DEVTYPE_T, "JX",
     {{'T', 0, REPLY_MODEL_NONE, 0, REPLY_MODE_NONE}},
     "JX", {}, SIGNAL_NEVER, 0, false,
     "JX", {}, {}},
    // The password bit alone refuses, so a mode of -1 counts as password-protected.
    {DEVTYPE_S, "QZ",
     {{'S', 0, REPLY_MODEL_NAMED, 0, REPLY_MODE_STATE}},
     nullptr, {{0, 8, g_pszModelsS}}, SIGNAL_NEVER, 0, true,
     "QZ", {},
     {{REFUSE_MODE_HAS_BIT, MODE_PASSWORD, REFUSAL_S_PASSWORD}, {REFUSE_MODE_IS, MODE_NORMAL, REFUSAL_S_NORMAL}}},
    // The switch is looked at before the model: a refused unit is refused whatever it is.
    {DEVTYPE_D, "QUIVO type D",
     {{'D', 0, REPLY_MODEL_ALWAYS, 0, REPLY_MODE_SWITCH}, {'L', WIFI_AS_D_VERSION, REPLY_MODEL_NONE, 0, REPLY_MODE_NONE}},
     nullptr, {{0, 16, g_pszModelsD0}, {32, 7, g_pszModelsD32}}, SIGNAL_ALWAYS, 0, false,
     "QUIVO_D", {{13, "QUIVO_C13"}, {10, "QUIVO_C10"}},
     {{REFUSE_MODE_IS, MODE_SWITCH_F, REFUSAL_D_SWITCH_F}}},
};
// The header declares the table without a bound, so other files need this count to walk it.
const size_t g_nUnitKinds = std::size(g_UnitKinds);

const UNIT_KIND* UnitKindOf(int32_t nType)
{
    for (const UNIT_KIND& kind : g_UnitKinds) {
        if (kind.nType == nType)
            return &kind;
    }
    return nullptr;
}

// *ppKind is written only on a match; when the result is nullptr it keeps what the caller put
// there.
const REPLY_FORM* ReplyFormOf(char chLetter, uint8_t byVersion, const UNIT_KIND** ppKind)
{
    const REPLY_FORM* pBest = nullptr;
    for (const UNIT_KIND& kind : g_UnitKinds) {
        for (const REPLY_FORM& form : kind.aForms) {
            if (form.chLetter == '\0')
                break;
            if (form.chLetter != chLetter || byVersion < form.byFromVersion)
                continue;
            // 'L' with version 210 fits both the Wi-Fi form (from 0) and the type D form (from
            // 200), and the higher start wins whatever the table order. With version 199 only the
            // Wi-Fi form fits.
            if (pBest == nullptr || form.byFromVersion > pBest->byFromVersion) {
                pBest = &form;
                *ppKind = &kind;
            }
        }
    }
    return pBest;
}

const char* ModelNameOf(const UNIT_KIND& kind, int32_t nModel)
{
    const uint32_t dwModel = static_cast<uint32_t>(nModel);
    for (const MODEL_RANGE& r : kind.aRanges) {
        if (r.ppszNames == nullptr)
            break;
        // One unsigned comparison tests both ends of the range. For the range from 32 with 7
        // names, id 34 gives 2 and is inside, while id 10 wraps to a huge number and is outside.
        if (dwModel - r.dwFirst < r.dwCount) {
            const char* pszName = r.ppszNames[dwModel - r.dwFirst];
            // An id inside a range but without a name gives the same nullptr as an id outside
            // every range.
            return pszName[0] != '\0' ? pszName : nullptr;
        }
    }
    return nullptr;
}

size_t AllFirmwarePrefixes(const char** apszOut, size_t nMax)
{
    size_t n = 0;
    // Compares the texts, not the pointers, and keeps the first of equal ones. Once nMax entries
    // are stored, further prefixes are dropped without notice, so the count returned cannot tell a
    // full list from a cut one.
    auto add = [&](const char* pszPrefix) {
        for (size_t i = 0; i < n; ++i) {
            if (std::strcmp(apszOut[i], pszPrefix) == 0)
                return;
        }
        if (n < nMax)
            apszOut[n++] = pszPrefix;
    };
    for (const UNIT_KIND& kind : g_UnitKinds) {
        add(kind.pszPrefix);
        for (const MODEL_PREFIX& mp : kind.aModelPrefixes) {
            if (mp.pszPrefix == nullptr)
                break;
            add(mp.pszPrefix);
        }
    }
    return n;
}
