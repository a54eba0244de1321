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
#include "discovery/segment_search.h"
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
    CFleetRun(std::vector<FLEET_UNIT>* pUnits, const FLEET_OPTIONS& options, CProgressBoard* pBoard)
        : m_units(*pUnits), m_options(options), m_pBoard(pBoard)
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
    // One search of each segment that a unit in checking is on, side by side,
    // each within its deadline, that a stop ends at once. False when stopped.
    // *pVersions gets, per unit in checking, the version it answered with (-1: it did not answer).
    bool VerificationSearch(const std::vector<size_t>& checking, std::vector<int32_t>* pVersions);
    void Status(size_t i, const std::string& text, bool bAnnounce)
    {
        if (m_pBoard != nullptr)
            m_pBoard->Status(i, text, bAnnounce);
    }

    std::vector<FLEET_UNIT>& m_units;
    const FLEET_OPTIONS& m_options;
    CProgressBoard* m_pBoard;
    std::vector<size_t> m_queue;               // indexes of the units to write, in order
    std::atomic<size_t> m_nNext{0};            // the next entry of m_queue to take

    std::mutex m_mutex;                        // outcomes after the upload, m_bUploadsDone, m_pSearchToken
    std::condition_variable m_cv;
    bool m_bUploadsDone = false;
    CCancelToken* m_pSearchToken = nullptr;    // the verification's search under way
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
        options.strExpectedSha256 = unit.image.strSha256;
        const WRITE_TARGET target{unit.segment, unit.strAddr, m_options.strPassword};
        int nResult = RESULT_INTERNAL_ERROR;
        double dSeconds = 0;
        uint64_t qwSent = 0;
        if (m_options.bRecord) {
            RECORD_OPTIONS record = m_options.record;
            record.bVerifyLater = m_options.bVerify;
            record.bRecordInterrupted = m_options.pStop != nullptr;
            RECORDED_UPLOAD recorded = UploadAndRecord(target, unit.image.strPath, sink, options, unit.device, record);
            nResult = recorded.nResult;
            dSeconds = recorded.record.dDurationS;
            qwSent = recorded.qwBytesSent;
            std::lock_guard<std::mutex> lock(m_mutex);
            unit.recorded = std::move(recorded);
        } else {
            const auto start = std::chrono::steady_clock::now();
            UPLOAD_REPORT report;
            nResult = UploadFirmware(target, unit.image.strPath.c_str(), sink, options, &report);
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
        // units whose reply lacks the model), into the verification's own tables.
        // Its own deadline bounds it: a search under way when a unit's time is up
        // still counts, so a slow unit elsewhere on the segment cannot make a
        // unit that answered look lost.
        qwLastSearch = qwStart;
        std::vector<int32_t> versions;
        const bool bSearched = VerificationSearch(checking, &versions);
        const uint64_t qwEnd = TickCountMs();
        if (!bSearched || Stopping())
            continue;   // a search cut short by the stop tells nothing of the units

        for (size_t c = 0; c < checking.size(); ++c) {
            const size_t i = checking[c];
            FLEET_UNIT& unit = m_units[i];
            std::string text;
            RECORDED_UPLOAD* pRecorded = nullptr;
            int32_t nVersionAfter = -1;
            {
                std::lock_guard<std::mutex> lock(m_mutex);
                if (versions[c] >= 0) {
                    unit.nNewVersion = versions[c];
                    // A unit that came back with another version than its image's did not take it as planned.
                    unit.eOutcome = unit.image.nVersion >= 0 && unit.nNewVersion != unit.image.nVersion
                                        ? FLEET_WRONG_VERSION
                                        : FLEET_BACK;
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

bool CFleetRun::VerificationSearch(const std::vector<size_t>& checking, std::vector<int32_t>* pVersions)
{
    // The segments to search: each local address once, in the order of the units.
    std::vector<SEGMENT> segments;
    std::vector<size_t> segmentOf(checking.size());
    for (size_t c = 0; c < checking.size(); ++c) {
        const SEGMENT& segment = m_units[checking[c]].segment;
        size_t k = 0;
        while (k < segments.size() && segments[k].strLocalAddr != segment.strLocalAddr)
            ++k;
        if (k == segments.size())
            segments.push_back(segment);
        segmentOf[c] = k;
    }
    CCancelToken token;
    {
        std::unique_lock<std::mutex> runLock(m_mutex);
        if (Stopping())
            token.Cancel();
        m_pSearchToken = &token;
    }
    std::vector<std::vector<DEVICE_INFO>> tables(segments.size());
    {
        CCancelScope scope(&token);
        RunSideBySide(segments.size(), [this, &segments, &tables](size_t k) {
            auto pTable = std::make_unique<DEVICE_INFO[]>(MAX_DEVICES);
            DISCOVERY_OPTIONS search;
            search.nDeadlineMs = m_options.nSearchDeadlineMs;
            const int nCount = DiscoverDevices(segments[k], pTable.get(), search);
            tables[k].assign(pTable.get(), pTable.get() + std::max(nCount, 0));
        });
    }
    {
        std::lock_guard<std::mutex> runLock(m_mutex);
        m_pSearchToken = nullptr;
    }
    if (token.IsCancelled())
        return false;
    pVersions->assign(checking.size(), -1);
    for (size_t c = 0; c < checking.size(); ++c) {
        for (const DEVICE_INFO& dev : tables[segmentOf[c]]) {
            if (m_units[checking[c]].strAddr == dev.szAddr) {
                (*pVersions)[c] = dev.nVersion;
                break;
            }
        }
    }
    return true;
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

void RunFleet(std::vector<FLEET_UNIT>* pUnits, const FLEET_OPTIONS& options, CProgressBoard* pBoard)
{
    CFleetRun run(pUnits, options, pBoard);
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
    case FLEET_UP_TO_DATE:
    case FLEET_PLANNED:
        return EXIT_OK;
    case FLEET_NEWER:
    case FLEET_NO_IMAGE:
        // Left alone as the catalog says; a unit named by address was not done as asked.
        return unit.bNamed ? EXIT_REFUSED : EXIT_OK;
    case FLEET_WRONG_VERSION:
        return EXIT_NOT_BACK;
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
    case FLEET_WRONG_VERSION:
        return result + "; answers again with version " + VersionText(unit.nNewVersion) + ", not the image's " +
               VersionText(unit.image.nVersion);
    case FLEET_UP_TO_DATE:
        return "runs " + VersionText(unit.device.nVersion) + ", the version of " + EscapeControls(unit.image.strFile);
    case FLEET_NEWER:
        return "runs " + VersionText(unit.device.nVersion) + ", newer than " + EscapeControls(unit.image.strFile) +
               " (" + VersionText(unit.image.nVersion) + "); --allow-older writes it";
    case FLEET_NO_IMAGE:
        return OneLine(unit.strDetail);
    case FLEET_PLANNED:
        if (unit.image.nVersion < 0)
            return "to be written with " + EscapeControls(unit.image.strFile);
        return "to be written with " + EscapeControls(unit.image.strFile) + " (" + VersionText(unit.device.nVersion) +
               " -> " + VersionText(unit.image.nVersion) + ")";
    default:
        return STATUS_WAITING;
    }
}
