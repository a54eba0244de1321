// Searches of several segments at once: each segment's units come back under
// it exactly as a search of that segment alone finds them, the jobs run side
// by side (a silent segment's wait does not add to the others'), and a stop of
// the caller reaches every job.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "discovery/segment_search.h"
#include "net/socket.h"
#include "support/sim_segment.h"

namespace {

// Two segments of simulated units and one where nobody answers.
class SegmentSearchTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        SIM_CONFIG config;
        config.onEvent = [this](const std::string& text) {
            if (text.rfind("discovery request from ", 0) != 0)
                return;
            std::lock_guard<std::mutex> lock(m_mutex);
            ++m_nRequests;
            m_cv.notify_all();
        };
        ASSERT_TRUE(m_a.Start({"type=S ver=210 model=1 mode=1", "type=D ver=105 model=34 mode=3 delay=150"}, {},
                              config));
        ASSERT_TRUE(m_b.Start({"type=S ver=220 model=2 mode=1"}, {}, config));
        ASSERT_TRUE(m_silent.Start({}, {}, config));
        m_segments = {SEGMENT{m_a.LocalAddr(), m_a.Endpoints()}, SEGMENT{m_silent.LocalAddr(), m_silent.Endpoints()},
                      SEGMENT{m_b.LocalAddr(), m_b.Endpoints()}};
    }

    // Waits until the simulators have had nCount discovery requests between them.
    bool WaitForRequests(int nCount)
    {
        std::unique_lock<std::mutex> lock(m_mutex);
        return m_cv.wait_for(lock, std::chrono::seconds(30), [&] { return m_nRequests >= nCount; });
    }

    std::mutex m_mutex;
    std::condition_variable m_cv;
    int m_nRequests = 0;
    CSimSegment m_a;
    CSimSegment m_b;
    CSimSegment m_silent;
    std::vector<SEGMENT> m_segments;
};

TEST_F(SegmentSearchTest, EachSegmentsUnitsAsItsOwnSearchFindsThem)
{
    std::vector<SEGMENT_FINDINGS> findings;
    SearchSegments(m_segments, SEARCH_OPTIONS{}, &findings);
    ASSERT_EQ(findings.size(), 3u);

    for (size_t k : {0u, 2u}) {
        auto pTable = std::make_unique<DEVICE_INFO[]>(MAX_DEVICES);
        std::vector<std::string> lines;
        SEARCH_SINK sink;
        sink.addLine = [&lines](const std::string& line) { lines.push_back(line); };
        const int nCount = RunSearchJob(m_segments[k], pTable.get(), sink);
        EXPECT_EQ(findings[k].lines, lines) << "segment " << k;
        ASSERT_EQ(findings[k].devices.size(), static_cast<size_t>(nCount));
        ASSERT_EQ(findings[k].signals.size(), findings[k].devices.size());
        for (int i = 0; i < nCount; ++i)
            EXPECT_STREQ(findings[k].devices[static_cast<size_t>(i)].szAddr, pTable[static_cast<size_t>(i)].szAddr);
    }
    EXPECT_EQ(findings[0].lines.size(), 2u);
    EXPECT_EQ(findings[0].lines[0].rfind(m_a.UnitAddr(0) + " / ", 0), 0u);
    EXPECT_EQ(findings[0].lines[1].rfind(m_a.UnitAddr(1) + " / ", 0), 0u);
    // The D unit was asked for its signal; the S unit never is.
    EXPECT_EQ(findings[0].signals[0], 0);
    EXPECT_EQ(findings[0].signals[1], -61);
    EXPECT_TRUE(findings[1].devices.empty());
    EXPECT_TRUE(findings[1].lines.empty());
    EXPECT_EQ(findings[2].lines.size(), 1u);
    EXPECT_EQ(findings[2].lines[0].rfind(m_b.UnitAddr(0) + " / ", 0), 0u);
}

TEST(RunSideBySide, EveryJobRunsAtTheSameTimeUnderTheCallersToken)
{
    constexpr size_t JOBS = 6;
    CCancelToken token;
    CCancelScope scope(&token);
    std::atomic<size_t> nArrived{0};
    std::atomic<size_t> nWithToken{0};
    std::mutex mutex;
    std::condition_variable cv;
    RunSideBySide(JOBS, [&](size_t) {
        if (CurrentCancelToken() == &token)
            ++nWithToken;
        // Each job waits for all the others: one after another, none would get past here.
        std::unique_lock<std::mutex> lock(mutex);
        ++nArrived;
        cv.notify_all();
        EXPECT_TRUE(cv.wait_for(lock, std::chrono::seconds(30), [&] { return nArrived.load() == JOBS; }));
    });
    EXPECT_EQ(nArrived.load(), JOBS);
    EXPECT_EQ(nWithToken.load(), JOBS);
}

// A stop of the caller (a window closing) ends every segment's search, the
// silent one's wait included.
TEST_F(SegmentSearchTest, TheCallersStopEndsEverySegmentsSearch)
{
    CCancelToken token;
    std::vector<SEGMENT_FINDINGS> findings;
    std::thread search([&] {
        CCancelScope scope(&token);
        SearchSegments(m_segments, SEARCH_OPTIONS{}, &findings);
    });
    // Once every segment has had its request, the searches are listening: the
    // silent one for 3 s.
    const bool bListening = WaitForRequests(3);
    const auto tCancel = std::chrono::steady_clock::now();
    token.Cancel();
    search.join();
    ASSERT_TRUE(bListening);
    EXPECT_LT(std::chrono::duration<double>(std::chrono::steady_clock::now() - tCancel).count(), 2.0)
        << "a segment's search went on after the stop";
    EXPECT_EQ(findings.size(), 3u);
}

} // namespace
