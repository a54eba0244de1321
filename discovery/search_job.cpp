#include "discovery/search_job.h"

#include <condition_variable>
#include <memory>
#include <mutex>
#include <vector>

#include "discovery/command_port.h"
#include "discovery/device_lines.h"
#include "discovery/discovery.h"
#include "discovery/query_pool.h"
#include "discovery/search_deadline.h"
#include "net/socket.h"

namespace {

// The signal queries of the entries that are asked, side by side on a pool of
// the discovery's size; the lines still go out in table order, each once its
// own entry's answer is in.
class CSignalQueries {
public:
    CSignalQueries(const SEGMENT& segment, const DEVICE_INFO* pTable, int nCount, int nPool)
        : m_segment(segment), m_pTable(pTable), m_signals(static_cast<size_t>(nCount), 0),
          m_done(static_cast<size_t>(nCount), false), m_cut(static_cast<size_t>(nCount), false),
          m_pool(nPool, [this](std::function<void()>* pWork) { return Take(pWork); })
    {
        for (int i = 0; i < nCount; ++i) {
            if (!WantsRssi(pTable[i]))
                m_done[static_cast<size_t>(i)] = true;
        }
        m_pool.Kick(nPool);
    }

    // Waits for entry i's answer (0: none). False, with no signal, when the
    // search is being stopped before the answer is in.
    bool Signal(int i, int32_t* pnSignal)
    {
        std::unique_lock<std::mutex> lock(m_pool.Mutex());
        while (!m_done[static_cast<size_t>(i)]) {
            if (OperationCancelled()) {
                *pnSignal = 0;
                return false;
            }
            m_changed.wait_for(lock, std::chrono::milliseconds(LOOK_MS));
        }
        *pnSignal = m_signals[static_cast<size_t>(i)];
        return !m_cut[static_cast<size_t>(i)];
    }

private:
    static constexpr int LOOK_MS = 50;

    bool Take(std::function<void()>* pWork)
    {
        if (OperationCancelled())
            return false;   // the search is being stopped: nothing new starts
        while (m_nNext < m_done.size() && m_done[m_nNext])
            ++m_nNext;
        if (m_nNext >= m_done.size())
            return false;
        const size_t i = m_nNext++;
        *pWork = [this, i] {
            int32_t nSignal = 0;
            // Asked with the type the discovery stored.
            const bool bRead = QueryRssi(m_segment, m_pTable, static_cast<int>(i), &nSignal) != 0;
            const bool bCut = !bRead && OperationCancelled();
            std::lock_guard<std::mutex> lock(m_pool.Mutex());
            m_signals[i] = nSignal;
            m_cut[i] = bCut;
            m_done[i] = true;
            m_changed.notify_all();
        };
        // Each query in flight may take the next one's thread: keep the pool full.
        return true;
    }

    const SEGMENT& m_segment;
    const DEVICE_INFO* m_pTable;
    std::vector<int32_t> m_signals;
    std::vector<bool> m_done;
    std::vector<bool> m_cut;         // its query was stopped with the search
    size_t m_nNext = 0;
    std::condition_variable m_changed;
    CQueryPool m_pool;   // last: its threads end before the rest goes
};

} // namespace

int RunSearchJob(const SEGMENT& segment, DEVICE_INFO* pTable, const SEARCH_SINK& sink, const SEARCH_OPTIONS& options,
                 SEARCH_REPORT* pReport)
{
    if (sink.clearList)
        sink.clearList();
    SEARCH_REPORT report;
    // Everything below runs under the deadline's token; the caller's token stops it too.
    CSearchDeadline deadline(options.nDeadlineMs);
    CCancelScope scope(deadline.Token());
    const int nCount = DiscoverDevices(segment, pTable, DISCOVERY_OPTIONS{options.nQueryPool, 0}, &report);

    // The signal queries see the table as the discovery left it; each entry is
    // classified only once its own answer is in. With a pool of one, each unit
    // is asked just before its line is added.
    std::unique_ptr<CSignalQueries> pSignals;
    if (nCount > 0 && options.nQueryPool > 1 && !OperationCancelled())
        pSignals = std::make_unique<CSignalQueries>(segment, pTable, nCount, options.nQueryPool);
    int nLines = 0;
    for (int i = 0; i < nCount; ++i) {
        if (deadline.CallerCancelled())
            break;   // the window is closing: nobody will see further lines
        DEVICE_INFO& dev = pTable[i];
        int32_t nSignal = 0;
        bool bAnswered = true;
        if (pSignals)
            bAnswered = pSignals->Signal(i, &nSignal);
        else if (WantsRssi(dev))
            bAnswered = QueryRssi(segment, pTable, i, &nSignal) != 0 || !OperationCancelled();
        if (deadline.CallerCancelled())
            break;
        // A signal query cut short by the deadline gives no signal, as a failed one does.
        if (!bAnswered)
            ++report.nSignalsCut;
        ClassifyEntry(&dev);
        const std::string strLine = FormatDeviceLine(dev, nSignal);
        if (sink.noteSignal)
            sink.noteSignal(i, nSignal);
        if (sink.addLine)
            sink.addLine(strLine);
        ++nLines;
    }
    pSignals.reset();   // its threads end under the deadline's token
    if (pReport != nullptr && !deadline.CallerCancelled()) {
        report.bDeadlineCut = deadline.Passed();
        *pReport = std::move(report);
    }
    return nLines;
}
