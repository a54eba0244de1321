#include "cli/write_fleet.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <system_error>
#include <thread>

#include "cli/cli_support.h"
#include "cli/progress_board.h"
#include "discovery/discovery.h"
#include "net/socket.h"
#include "net/text.h"
#include "update/firewall.h"
#include "update/result_codes.h"

namespace {

constexpr const char* STATUS_WAITING = "waiting";
constexpr const char* STATUS_WRITING = "writing";
constexpr const char* WRITE_AGAIN_TEXT = "write it again";

std::string Seconds(int nMs)
{
    return std::to_string((nMs + 999) / 1000) + " s";
}

// Everything the upload threads and the verifier share.
class CFleetRun {
public:
    CFleetRun(std::vector<FLEET_UNIT>* pUnits, const std::string& path, const FLEET_OPTIONS& options,
              CProgressBoard* pBoard)
        : m_units(*pUnits), m_path(path), m_options(options), m_pBoard(pBoard)
    {
        for (size_t i = 0; i < m_units.size(); ++i) {
            if (m_units[i].eOutcome == FLEET_WAITING)
                m_queue.push_back(i);
        }
    }

    void Run();

private:
    void UploadSlot(int nSlot);
    void Verify();
    // From the stop's thread: the verification's search under way ends, and
    // every wait of the run wakes.
    void Interrupt();
    bool Stopping() const { return m_options.pStop != nullptr && m_options.pStop->Stopped(); }
    // One search of the segment, within its deadline, that a stop ends at once.
    // The number of units found, or -1 (failed or stopped).
    int VerificationSearch();
    void Status(size_t i, const std::string& text, bool bAnnounce)
    {
        if (m_pBoard != nullptr)
            m_pBoard->Status(i, text, bAnnounce);
    }

    std::vector<FLEET_UNIT>& m_units;
    const std::string& m_path;
    const FLEET_OPTIONS& m_options;
    CProgressBoard* m_pBoard;
    std::vector<size_t> m_queue;               // indexes of the units to write, in order
    std::atomic<size_t> m_nNext{0};            // the next entry of m_queue to take

    std::mutex m_mutex;                        // outcomes after the upload, m_bUploadsDone, m_pSearchToken
    std::condition_variable m_cv;
    bool m_bUploadsDone = false;
    CCancelToken* m_pSearchToken = nullptr;    // the verification's search under way
    // The verification's searches: used by the verifier thread alone.
    std::unique_ptr<DEVICE_INFO[]> m_verifyTable = std::make_unique<DEVICE_INFO[]>(MAX_DEVICES);
};

void CFleetRun::UploadSlot(int nSlot)
{
    // A stop shuts this slot's sockets: the upload under way ends at once.
    CCancelScope scope(m_options.pStop != nullptr ? m_options.pStop->UploadToken() : CurrentCancelToken());
    for (;;) {
        // After a stop no further upload begins; the units left stay waiting.
        if (Stopping())
            return;
        const size_t k = m_nNext.fetch_add(1);
        if (k >= m_queue.size() || Stopping())
            return;
        const size_t i = m_queue[k];
        FLEET_UNIT& unit = m_units[i];
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            unit.eOutcome = FLEET_WRITING;
        }
        // Besides the outcome, only this thread touches the unit until the upload has ended.
        unit.wListenPort =
            m_options.wFirstListenPort == 0 ? 0 : static_cast<uint16_t>(m_options.wFirstListenPort + nSlot);
        Status(i, STATUS_WRITING, false);

        UPLOAD_SINK sink;
        sink.log = [&unit](const std::string& text) { unit.log += text; };
        // The log goes to a terminal (--verbose): what the unit chose is shown, not acted on.
        sink.logUnitText = [&unit](const std::string& before, const std::string& unitText, const std::string& after) {
            unit.log += before + EscapeControls(unitText) + after;
        };
        sink.progress = [this, i](int nPercent) {
            if (m_pBoard != nullptr)
                m_pBoard->Progress(i, nPercent);
        };
        UPLOAD_OPTIONS options = m_options.upload;
        options.wListenPort = unit.wListenPort;
        const WRITE_TARGET target{m_options.segment, unit.strAddr, m_options.strPassword};
        int nResult = RESULT_INTERNAL_ERROR;
        double dSeconds = 0;
        uint64_t qwSent = 0;
        if (m_options.bRecord) {
            RECORD_OPTIONS record = m_options.record;
            record.bVerifyLater = m_options.bVerify;
            record.bRecordInterrupted = m_options.pStop != nullptr;
            RECORDED_UPLOAD recorded = UploadAndRecord(target, m_path, sink, options, unit.device, record);
            nResult = recorded.nResult;
            dSeconds = recorded.record.dDurationS;
            qwSent = recorded.qwBytesSent;
            std::lock_guard<std::mutex> lock(m_mutex);
            unit.recorded = std::move(recorded);
        } else {
            const auto start = std::chrono::steady_clock::now();
            UPLOAD_REPORT report;
            nResult = UploadFirmware(target, m_path.c_str(), sink, options, &report);
            dSeconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
            qwSent = report.qwBytesSent;
        }
        // Cut off by a stop (an upload that had succeeded first stays a success).
        const bool bInterrupted = m_options.pStop != nullptr && nResult != RESULT_OK && OperationCancelled();
        if (bInterrupted)
            nResult = WSAEINTR;

        std::string text;
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            unit.nResult = nResult;
            unit.qwBytesSent = qwSent;
            unit.dSeconds = dSeconds;
            if (bInterrupted) {
                unit.eOutcome = FLEET_INTERRUPTED;
                unit.nStopStatus = m_options.pStop->ExitStatus();
            } else if (nResult != RESULT_OK) {
                unit.eOutcome = FLEET_FAILED;
            } else if (m_options.bVerify) {
                unit.eOutcome = FLEET_VERIFYING;
                unit.qwVerifyFrom = TickCountMs() + VERIFY_SETTLE_MS;
                unit.qwVerifyUntil = TickCountMs() + static_cast<uint64_t>(m_options.nVerifyTimeoutMs);
            } else {
                unit.eOutcome = FLEET_WRITTEN;
            }
            text = FleetResultText(unit, m_options.nVerifyTimeoutMs);
            m_cv.notify_all();
        }
        Status(i, text, true);
    }
}

// One search serves every unit that waits: the units answer the broadcast, so a
// search "for one unit" would be the same broadcast anyway. A unit counts as
// back when a search that began after its settling time saw it.
void CFleetRun::Verify()
{
    uint64_t qwLastSearch = 0;
    for (;;) {
        std::vector<size_t> checking;
        uint64_t qwStart = 0;
        {
            std::unique_lock<std::mutex> lock(m_mutex);
            for (;;) {
                if (Stopping()) {
                    // Written units keep their success; their verification cannot end now.
                    std::vector<size_t> finished;
                    for (size_t i = 0; i < m_units.size(); ++i) {
                        if (m_units[i].eOutcome != FLEET_VERIFYING)
                            continue;
                        m_units[i].eOutcome = FLEET_WRITTEN;
                        m_units[i].bVerifyStopped = true;
                        finished.push_back(i);
                    }
                    const bool bDone = m_bUploadsDone;
                    lock.unlock();
                    for (size_t i : finished) {
                        FinishUploadRecordUnverified(&m_units[i].recorded);
                        Status(i, FleetResultText(m_units[i], m_options.nVerifyTimeoutMs), true);
                    }
                    if (bDone)
                        return;
                    lock.lock();
                    if (!m_bUploadsDone)
                        m_cv.wait(lock);
                    continue;
                }
                const uint64_t qwNow = TickCountMs();
                uint64_t qwNext = UINT64_MAX;
                for (const FLEET_UNIT& u : m_units) {
                    if (u.eOutcome == FLEET_VERIFYING)
                        qwNext = std::min(qwNext, std::max(u.qwVerifyFrom, qwLastSearch + VERIFY_RETRY_MS));
                }
                if (qwNext == UINT64_MAX) {
                    if (m_bUploadsDone)
                        return;
                    m_cv.wait(lock);
                    continue;
                }
                if (qwNext <= qwNow)
                    break;
                m_cv.wait_for(lock, std::chrono::milliseconds(qwNext - qwNow));
            }
            qwStart = TickCountMs();
            for (size_t i = 0; i < m_units.size(); ++i) {
                if (m_units[i].eOutcome == FLEET_VERIFYING && m_units[i].qwVerifyFrom <= qwStart)
                    checking.push_back(i);
            }
        }

        // The window's search, with the same decoding (and the command port for
        // units whose reply lacks the model), into the verification's own table.
        // Its own deadline bounds it: a search under way when a unit's time is up
        // still counts, so a slow unit elsewhere on the segment cannot make a
        // unit that answered look lost.
        qwLastSearch = qwStart;
        const int nCount = std::max(VerificationSearch(), 0);
        const uint64_t qwEnd = TickCountMs();
        if (Stopping())
            continue;   // a search cut short by the stop tells nothing of the units

        for (size_t i : checking) {
            FLEET_UNIT& unit = m_units[i];
            int nFound = -1;
            for (int k = 0; k < nCount; ++k) {
                if (unit.strAddr == m_verifyTable[static_cast<size_t>(k)].szAddr) {
                    nFound = k;
                    break;
                }
            }
            std::string text;
            RECORDED_UPLOAD* pRecorded = nullptr;
            int32_t nVersionAfter = -1;
            {
                std::lock_guard<std::mutex> lock(m_mutex);
                if (nFound >= 0) {
                    unit.eOutcome = FLEET_BACK;
                    unit.nNewVersion = m_verifyTable[static_cast<size_t>(nFound)].nVersion;
                    nVersionAfter = unit.nNewVersion;
                } else if (qwEnd >= unit.qwVerifyUntil) {
                    unit.eOutcome = FLEET_NOT_BACK;
                } else {
                    continue;
                }
                text = FleetResultText(unit, m_options.nVerifyTimeoutMs);
                pRecorded = &unit.recorded;
            }
            // The upload thread is done with the record: the verifier alone finishes it.
            FinishUploadRecord(pRecorded, nVersionAfter);
            Status(i, text, true);
        }
    }
}

int CFleetRun::VerificationSearch()
{
    CCancelToken token;
    {
        std::unique_lock<std::mutex> runLock(m_mutex);
        if (Stopping())
            token.Cancel();
        m_pSearchToken = &token;
    }
    int nCount = -1;
    {
        CCancelScope scope(&token);
        DISCOVERY_OPTIONS search;
        search.nDeadlineMs = m_options.nSearchDeadlineMs;
        nCount = DiscoverDevices(m_options.segment, m_verifyTable.get(), search);
    }
    {
        std::lock_guard<std::mutex> runLock(m_mutex);
        m_pSearchToken = nullptr;
    }
    return token.IsCancelled() ? -1 : nCount;
}

void CFleetRun::Interrupt()
{
    std::lock_guard<std::mutex> lock(m_mutex);
    if (m_pSearchToken != nullptr)
        m_pSearchToken->Cancel();
    m_cv.notify_all();
}

void CFleetRun::Run()
{
    for (size_t i : m_queue)
        Status(i, STATUS_WAITING, false);
    if (m_options.pStop != nullptr)
        m_options.pStop->SetWake([this] { Interrupt(); });

    const int nSlots = std::max(1, std::min(m_options.nParallel, static_cast<int>(m_queue.size())));
    std::vector<std::thread> slots;
    std::thread verifier;
    try {
        if (m_options.bVerify)
            verifier = std::thread([this] { Verify(); });
        for (int k = 0; k < nSlots; ++k)
            slots.emplace_back([this, k] { UploadSlot(k); });
    } catch (const std::system_error&) {
        // Fewer threads than asked for: those that run take the whole queue between them.
    }
    if (slots.empty())
        UploadSlot(0);
    for (std::thread& t : slots)
        t.join();
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_bUploadsDone = true;
        m_cv.notify_all();
    }
    if (verifier.joinable())
        verifier.join();
    else if (m_options.bVerify)
        Verify();
    if (m_options.pStop == nullptr)
        return;
    // Waits for a stop that is waking the run at this moment, before the run goes away.
    m_options.pStop->SetWake({});
    if (!m_options.pStop->Stopped())
        return;
    for (size_t i : m_queue) {
        FLEET_UNIT& unit = m_units[i];
        if (unit.eOutcome != FLEET_WAITING)
            continue;
        unit.eOutcome = FLEET_NOT_STARTED;
        unit.nStopStatus = m_options.pStop->ExitStatus();
        Status(i, FleetResultText(unit, m_options.nVerifyTimeoutMs), true);
    }
}

} // namespace

void CFleetStop::Stop(int nExitStatus)
{
    int nNone = 0;
    m_nExitStatus.compare_exchange_strong(nNone, nExitStatus);
    m_bStopped.store(true);
    m_uploads.Cancel();
    std::lock_guard<std::mutex> lock(m_mutex);
    if (m_wake)
        m_wake();
}

void CFleetStop::SetWake(std::function<void()> wake)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_wake = std::move(wake);
}

void RunFleet(std::vector<FLEET_UNIT>* pUnits, const std::string& path, const FLEET_OPTIONS& options,
              CProgressBoard* pBoard)
{
    CFleetRun run(pUnits, path, options, pBoard);
    run.Run();
}

int FleetExitStatus(const FLEET_UNIT& unit)
{
    switch (unit.eOutcome) {
    case FLEET_REFUSED:
        return EXIT_REFUSED;
    case FLEET_FAILED:
        return ExitStatusFor(unit.nResult);
    case FLEET_NOT_BACK:
        return EXIT_NOT_BACK;
    case FLEET_WRITTEN:
    case FLEET_BACK:
        return EXIT_OK;
    case FLEET_INTERRUPTED:
    case FLEET_NOT_STARTED:
        return unit.nStopStatus;
    default:
        // Not run to its end: cannot happen once RunFleet has returned.
        return EXIT_REFUSED;
    }
}

std::string FleetResultText(const FLEET_UNIT& unit, int nVerifyTimeoutMs)
{
    const std::string result = std::to_string(unit.nResult) + " " + OneLine(ResultMessage(unit.nResult));
    switch (unit.eOutcome) {
    case FLEET_REFUSED:
        return "refused: " + OneLine(unit.strDetail);
    case FLEET_FAILED: {
        const std::string note = ListenPortNote(unit.wListenPort, unit.nResult);
        return note.empty() ? result : result + " " + note;
    }
    case FLEET_WRITTEN:
        return unit.bVerifyStopped ? result + "; stopped before the unit answered again" : result;
    case FLEET_INTERRUPTED:
        return "interrupted during the write (" + std::to_string(unit.nResult) + "): " + WRITE_AGAIN_TEXT;
    case FLEET_NOT_STARTED:
        return std::string("interrupted before the write began: ") + WRITE_AGAIN_TEXT;
    case FLEET_VERIFYING:
        return result + "; waiting up to " + Seconds(nVerifyTimeoutMs) + " for the unit to answer again";
    case FLEET_BACK:
        if (unit.bFound && unit.nNewVersion == unit.device.nVersion)
            return result + "; answers again, version unchanged";
        return result + "; answers again with version " + VersionText(unit.nNewVersion);
    case FLEET_NOT_BACK:
        return result + "; did not answer a search within " + Seconds(nVerifyTimeoutMs) + " after the write";
    default:
        return STATUS_WAITING;
    }
}
