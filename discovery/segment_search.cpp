/*
 * Runs one search per segment side by side and gathers each one's devices, lines and signals.
 * SearchSegments sizes the result vector before RunSideBySide starts a thread, so each job writes
 * only to its own element and no lock is needed. The joins at the end make the results complete
 * when the call returns.
 */
#include "discovery/segment_search.h"

#include <memory>
#include <new>
#include <system_error>
#include <thread>

#include "net/socket.h"

void RunSideBySide(size_t nCount, const std::function<void(size_t nIndex)>& job)
{
    // A stop of the caller (a window closing) reaches every job's sockets.
    CCancelToken* const pToken = CurrentCancelToken();
    std::vector<std::thread> threads;
    size_t nStarted = 0;
    try {
        threads.reserve(nCount);
        // nStarted rises only after a thread exists, so after a throw it is the first job without
        // one. With 5 jobs and a failure at the fourth thread it stays 3, and jobs 3 and 4 run
        // below.
        for (; nStarted < nCount; ++nStarted) {
            threads.emplace_back([&job, pToken, nStarted] {
                CCancelScope scope(pToken);
                job(nStarted);
            });
        }
    } catch (const std::system_error&) {
        // Fewer threads than jobs: the rest run here.
    } catch (const std::bad_alloc&) {
    }
    for (size_t i = nStarted; i < nCount; ++i)
        job(i);
    for (std::thread& t : threads)
        t.join();
}

void SearchSegments(const std::vector<SEGMENT>& segments, const SEARCH_OPTIONS& options,
                    std::vector<SEGMENT_FINDINGS>* pFindings)
{
    pFindings->assign(segments.size(), SEGMENT_FINDINGS{});
    RunSideBySide(segments.size(), [&segments, &options, pFindings](size_t k) {
        SEGMENT_FINDINGS& found = (*pFindings)[k];
        auto pTable = std::make_unique<DEVICE_INFO[]>(MAX_DEVICES);
        std::vector<int32_t> signals(MAX_DEVICES, 0);
        SEARCH_SINK sink;
        sink.addLine = [&found](const std::string& line) { found.lines.push_back(line); };
        sink.noteSignal = [&signals](int nIndex, int32_t nSignal) {
            if (nIndex >= 0 && nIndex < MAX_DEVICES)
                signals[static_cast<size_t>(nIndex)] = nSignal;
        };
        const int nCount = RunSearchJob(segments[k], pTable.get(), sink, options, &found.report);
        for (int i = 0; i < nCount && i < MAX_DEVICES && static_cast<size_t>(i) < found.lines.size(); ++i) {
            found.devices.push_back(pTable[static_cast<size_t>(i)]);
            found.signals.push_back(signals[static_cast<size_t>(i)]);
        }
        // Keeps lines, devices and signals equally long, so that one index fits all three.
        found.lines.resize(found.devices.size());
    });
}
