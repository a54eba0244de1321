#pragma once
// Writing images into several units: the uploads run side by side, each on a
// thread of its own with its own listener and sockets, each unit from the
// adapter that found it and with the image chosen for it, and with verification
// the units' segments are searched until each written one answers again.
#include <atomic>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "discovery/device_table.h"
#include "discovery/discovery.h"
#include "discovery/segment.h"
#include "net/socket.h"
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
    FLEET_INTERRUPTED,       // the run was stopped during its upload: to be written again
    FLEET_NOT_STARTED,       // the run was stopped before its upload began: to be written
    // With a catalog, units left alone (their image chosen, not written):
    FLEET_UP_TO_DATE,        // runs the catalog's version already
    FLEET_NEWER,             // runs a newer version than the catalog's (written only with --allow-older)
    FLEET_NO_IMAGE,          // no image of the catalog fits it: strDetail says why
    FLEET_PLANNED,           // --plan: would be written, nothing was sent
    FLEET_WRONG_VERSION,     // written, and answered a search again with another version than the image's
};

// The image a unit gets: the one file of --file, or its catalog's choice.
struct FLEET_IMAGE {
    std::string strPath;             // as the upload opens it
    std::string strFile;             // as the user named it: the catalog's entry, or --file as given
    int32_t nVersion = -1;           // the version it carries (times 100); -1: not known (--file)
    // The SHA-256 checked before the write (64 lowercase hex digits); the upload
    // sends nothing else. Empty: no check beyond the announced MD5 (--file).
    std::string strSha256;
};

struct FLEET_UNIT {
    std::string strAddr;
    // Named with --unit or --units (not --all): a unit left without an image, or
    // with a newer one, was not done as asked.
    bool bNamed = true;
    SEGMENT segment;                 // the adapter it is written from, and where the units are reached
    FLEET_IMAGE image;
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
    bool bVerifyStopped = false;     // written; the run was stopped before its verification ended
    int nStopStatus = 0;             // FLEET_INTERRUPTED, FLEET_NOT_STARTED: the stop's exit status
};

// Stops a fleet run from another thread (a stop request): the uploads under way
// are cancelled, no unit still waiting starts, and the verification ends
// without waiting on. Stop may come before, during or after the run.
class CFleetStop {
public:
    // The first stop's exit status is the one the stopped units take.
    void Stop(int nExitStatus);
    bool Stopped() const { return m_bStopped.load(); }
    int ExitStatus() const { return m_nExitStatus.load(); }

    // For the run: the token its uploads run under, and what wakes it while it
    // runs (cleared again before it returns).
    CCancelToken* UploadToken() { return &m_uploads; }
    void SetWake(std::function<void()> wake);

private:
    std::mutex m_mutex;                // m_wake, against a run that ends meanwhile
    std::atomic<bool> m_bStopped{false};
    std::atomic<int> m_nExitStatus{0};
    CCancelToken m_uploads;
    std::function<void()> m_wake;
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
    std::string strPassword;         // the update password, read once for the whole run
    // Each upload leaves its record in the history of writes (with bVerify once
    // the verification has ended), before its result is shown.
    bool bRecord = true;
    RECORD_OPTIONS record;
    CFleetStop* pStop = nullptr;     // when set, the run can be stopped through it
};

// Writes its image into every unit still FLEET_WAITING, at most nParallel at
// once, each from its segment's local address. A unit that stalls holds its own
// slot only. Row i of the board shows units[i]. With bVerify the segments of the
// units written are searched for them (side by side), into tables of the
// verification's own; a unit whose image's version is known and that answers
// with another is FLEET_WRONG_VERSION. Returns when every unit has its final
// outcome; after a stop, units whose upload was cut off are FLEET_INTERRUPTED,
// those not begun FLEET_NOT_STARTED, and those written whose verification had
// not ended FLEET_WRITTEN with bVerifyStopped.
void RunFleet(std::vector<FLEET_UNIT>* pUnits, const FLEET_OPTIONS& options, CProgressBoard* pBoard);

// The exit status that the unit's outcome stands for.
int FleetExitStatus(const FLEET_UNIT& unit);

// The text the board and the summary show for the outcome.
std::string FleetResultText(const FLEET_UNIT& unit, int nVerifyTimeoutMs);
