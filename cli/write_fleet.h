#pragma once
// Writing one image into several units: the uploads run side by side, each on a
// thread of its own with its own listener and sockets, and with verification
// the units are searched until each written one answers again.
#include <cstdint>
#include <string>
#include <vector>

#include "discovery/device_table.h"
#include "discovery/discovery.h"
#include "discovery/segment.h"
#include "update/recorded_upload.h"
#include "update/upload.h"

class CProgressBoard;

constexpr int FLEET_PARALLEL_MAX = 32;
constexpr int VERIFY_TIMEOUT_DEFAULT_S = 60;
// A unit answers for a moment after its closing answer, before it restarts: the
// first search waits this long after the upload so that it sees the restarted unit.
constexpr int VERIFY_SETTLE_MS = 1000;
// Searches follow each other at least this far apart.
constexpr int VERIFY_RETRY_MS = 1000;

enum FLEET_OUTCOME : int {
    FLEET_WAITING = 0,       // to be written
    FLEET_REFUSED,           // refused before the upload: not found, a refusal, the file name
    FLEET_WRITING,
    FLEET_FAILED,            // the upload ended with a result other than 0
    FLEET_WRITTEN,           // the upload succeeded (no verification asked)
    FLEET_VERIFYING,         // written; waiting for the unit to answer a search again
    FLEET_BACK,              // written, and answered a search again
    FLEET_NOT_BACK,          // written, but did not answer a search before the time-out
};

struct FLEET_UNIT {
    std::string strAddr;
    bool bFound = false;
    DEVICE_INFO device{};            // as the search found it
    std::string strModel;
    int eOutcome = FLEET_WAITING;
    int nResult = -1;                // the upload's result code
    std::string strDetail;           // the refusal, or what the verification saw
    std::string log;                 // the upload's operation log
    uint16_t wListenPort = 0;        // the fixed port its listener took (0: the system chose)
    int32_t nNewVersion = -1;        // the version it answered with after the write
    uint64_t qwVerifyFrom = 0;       // tick count: the first search that may count
    uint64_t qwVerifyUntil = 0;      // tick count: the verification's deadline
    uint64_t qwBytesSent = 0;        // image bytes handed to the unit's connection
    double dSeconds = 0;             // the upload's wall time
    RECORDED_UPLOAD recorded;        // the upload's record in the history of writes
};

struct FLEET_OPTIONS {
    int nParallel = 1;
    // 0: every listener takes a port the system chooses; else upload slot k
    // (0 .. nParallel-1) listens on wFirstListenPort + k.
    uint16_t wFirstListenPort = 0;
    UPLOAD_OPTIONS upload;
    bool bVerify = false;
    int nVerifyTimeoutMs = VERIFY_TIMEOUT_DEFAULT_S * 1000;
    // Each search of the verification ends by then; the units it accepted count,
    // also when the verification's time-out passes meanwhile.
    int nSearchDeadlineMs = SEARCH_DEADLINE_DEFAULT_MS;
    SEGMENT segment;                 // the local address and where the units are reached
    std::string strPassword;         // the update password, read once for the whole run
    // Each upload leaves its record in the history of writes (with bVerify once
    // the verification has ended), before its result is shown.
    bool bRecord = true;
    RECORD_OPTIONS record;
};

// Writes the image into every unit still FLEET_WAITING, at most nParallel at
// once, from the segment's local address. A unit that stalls holds its own slot
// only. Row i of the board shows units[i]. With bVerify the units written are
// searched for, into a table of the verification's own. Returns when every
// unit has its final outcome.
void RunFleet(std::vector<FLEET_UNIT>* pUnits, const std::string& path, const FLEET_OPTIONS& options,
              CProgressBoard* pBoard);

// The exit status that the unit's outcome stands for.
int FleetExitStatus(const FLEET_UNIT& unit);

// The text the board and the summary show for the outcome.
std::string FleetResultText(const FLEET_UNIT& unit, int nVerifyTimeoutMs);
