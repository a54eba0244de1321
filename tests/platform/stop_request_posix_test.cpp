// The stop request on Linux: each of SIGINT, SIGTERM and SIGHUP reaches the
// watch on its own thread with the status a shell shows for it, the watch ends
// when the request does, and the thread's signals are as they were after it.
#include <gtest/gtest.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

#include "platform/stop_request.h"

namespace {

constexpr int GUARD_MS = 10000;

struct STOP_ROW {
    int nSignal;
    const char* pszName;
    int nExitStatus;
};

TEST(StopRequest, EachSignalReachesTheWatchWithItsExitStatus)
{
    const STOP_ROW rows[] = {{SIGINT, "SIGINT", 130}, {SIGTERM, "SIGTERM", 143}, {SIGHUP, "SIGHUP", 129}};
    std::mutex mutex;
    std::condition_variable cv;
    std::vector<STOP_EVENT> seen;
    std::thread::id watchThread;
    {
        CStopRequest request;
        ASSERT_TRUE(request.Watch([&](const STOP_EVENT& event) {
            std::lock_guard<std::mutex> lock(mutex);
            seen.push_back(event);
            watchThread = std::this_thread::get_id();
            cv.notify_all();
        }));
        EXPECT_FALSE(request.Watch([](const STOP_EVENT&) {})) << "one watch at a time";
        for (size_t i = 0; i < std::size(rows); ++i) {
            SCOPED_TRACE(rows[i].pszName);
            // To the process, as a shell or a service manager sends it.
            ASSERT_EQ(kill(getpid(), rows[i].nSignal), 0);
            std::unique_lock<std::mutex> lock(mutex);
            ASSERT_TRUE(cv.wait_for(lock, std::chrono::milliseconds(GUARD_MS), [&] { return seen.size() > i; }));
            EXPECT_EQ(seen[i].strName, rows[i].pszName);
            EXPECT_EQ(seen[i].nExitStatus, rows[i].nExitStatus);
            EXPECT_NE(watchThread, std::this_thread::get_id());
        }
    }
    // The watch has ended with the request, and nothing it saw is left over.
    EXPECT_EQ(seen.size(), std::size(rows));
    sigset_t now;
    ASSERT_EQ(pthread_sigmask(SIG_BLOCK, nullptr, &now), 0);
    for (const STOP_ROW& row : rows)
        EXPECT_EQ(sigismember(&now, row.nSignal), 0) << row.pszName << " is still blocked";
}

} // namespace
