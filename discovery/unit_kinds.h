#pragma once
// What each kind of unit is, in one place: how its discovery reply is read and
// whether the search then asks it over the command port, its model names,
// whether it is asked for its signal, the tags of its list line, the prefix of
// its firmware files and the states in which it must not be written.
//
// The reply decoder (discovery.cpp), the list lines (device_lines.cpp), the
// write rules (update/write_rules.cpp) and the demo (sim/demo_units.cpp) read
// these tables. Two places keep their own, independent idea of the kinds on
// purpose, so that a mistake made here cannot pass every test: the simulated
// units (sim/discovery_responder.cpp and sim/command_server.cpp build their
// replies and answers from the bytes and numbers of a unit line) and the discovery
// fuzzer (fuzz/fuzz_discovery_reply.cpp checks the decoder against its own
// model). A new kind goes into this table, its tests, and both of those.
#include <cstddef>
#include <cstdint>

#include "discovery/device_table.h"

// A run of model ids with a name each; an empty name means the id has no model.
struct MODEL_RANGE {
    uint32_t dwFirst;
    uint32_t dwCount;
    const char* const* ppszNames;
};

// Where a reply keeps the model id (byte 6).
enum REPLY_MODEL : int {
    REPLY_MODEL_NONE = 0,         // not in the reply: the search asks the unit's command port
    REPLY_MODEL_FROM_VERSION,     // from version byte byModelFromVersion on; before it as NONE
    REPLY_MODEL_NAMED,            // always, and it must name a model, else the reply is rejected
    REPLY_MODEL_ALWAYS,           // always, as it stands
};

// What a reply says about the mode (byte 7, and byte 10 for the password).
enum REPLY_MODE : int {
    REPLY_MODE_NONE = 0,          // nothing: -1 until the command port names it
    REPLY_MODE_STATE,             // 0 normal, 1 update mode, else -1; byte 10 == 1 adds MODE_PASSWORD
    REPLY_MODE_SWITCH,            // the position of the rotary switch, as it stands
};

// One form of discovery reply: a type letter, from a version byte on.
struct REPLY_FORM {
    char chLetter;                // byte 9
    uint8_t byFromVersion;        // the form applies from this version byte (byte 4) on
    REPLY_MODEL eModel;
    uint8_t byModelFromVersion;   // REPLY_MODEL_FROM_VERSION only
    REPLY_MODE eMode;
};

enum SIGNAL_RULE : int {
    SIGNAL_NEVER = 0,
    SIGNAL_ALWAYS,
    SIGNAL_FROM_VERSION,          // from nSignalFromVersion (version times 100) on
};

enum REFUSAL_TEST : int {
    REFUSE_NONE = 0,
    REFUSE_MODE_IS,               // nMode == nValue
    REFUSE_MODE_HAS_BIT,          // nMode has the bit nValue (a mode of -1 has every bit)
};

struct REFUSAL {
    REFUSAL_TEST eTest;
    int32_t nValue;
    const char* pszText;          // the message the user sees
};

// A firmware prefix of its own for one model id.
struct MODEL_PREFIX {
    int32_t nModel;
    const char* pszPrefix;
};

constexpr size_t KIND_MAX_FORMS = 2;
constexpr size_t KIND_MAX_RANGES = 2;
constexpr size_t KIND_MAX_MODEL_PREFIXES = 2;
constexpr size_t KIND_MAX_REFUSALS = 2;

struct UNIT_KIND {
    int32_t nType;                                 // DEVTYPE_*
    const char* pszName;                           // what the kind is, for people
    REPLY_FORM aForms[KIND_MAX_FORMS];             // chLetter 0 ends the list
    const char* pszModelText;                      // a fixed model text, or nullptr: the name of the id
    MODEL_RANGE aRanges[KIND_MAX_RANGES];          // ppszNames nullptr ends the list
    SIGNAL_RULE eSignal;
    int32_t nSignalFromVersion;
    bool bModeTags;                                // the line shows NORMAL / UPDATE / PASSWORD
    const char* pszPrefix;                         // firmware file names begin with it
    MODEL_PREFIX aModelPrefixes[KIND_MAX_MODEL_PREFIXES];   // pszPrefix nullptr ends the list
    REFUSAL aRefusals[KIND_MAX_REFUSALS];          // tested in order; REFUSE_NONE ends the list
};

// Model names, indexed by id minus the range's first id.
extern const char* const g_pszModelsN24[8];    // DEVTYPE_N, ids 24..31
extern const char* const g_pszModelsN40[8];    // DEVTYPE_N, ids 40..47
extern const char* const g_pszModelsD0[16];    // DEVTYPE_D, ids 0..15
extern const char* const g_pszModelsD32[7];    // DEVTYPE_D, ids 32..38
extern const char* const g_pszModelsS[8];      // DEVTYPE_S, ids 0..7

extern const UNIT_KIND g_UnitKinds[];
extern const size_t g_nUnitKinds;

// The kind of a type code, or nullptr (DEVTYPE_INVALID and unknown codes).
const UNIT_KIND* UnitKindOf(int32_t nType);

// The reply form of a type letter and version byte: among the forms with this
// letter that apply from this version on, the one from the highest version.
// nullptr for an unknown letter. *ppKind receives its kind.
const REPLY_FORM* ReplyFormOf(char chLetter, uint8_t byVersion, const UNIT_KIND** ppKind);

// The name of nModel in the kind's ranges, or nullptr. The id is tested as an
// unsigned number, so negative ids fall outside every range.
const char* ModelNameOf(const UNIT_KIND& kind, int32_t nModel);

// Every firmware prefix the kinds know, each once, in table order.
size_t AllFirmwarePrefixes(const char** apszOut, size_t nMax);
