// The window's worker thread: cancel token, end notice, failed start.
#include <gtest/gtest.h>

#include <sys/socket.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "app/flow/worker_thread.h"
#include "net/socket.h"

namespace {

using Clock = std::chrono::steady_clock;

// Runs CWorkerThread through a normal end, a cancel during a socket wait and a start that fails.
// The work runs on the worker while the test polls atomics with WaitFor, which returns false on
// time-out, and joins before it reads the final results.
bool WaitFor(const std::function<bool()>& pred, int nMs)
{
    auto end = Clock::now() + std::chrono::milliseconds(nMs);
    while (!pred()) {
        if (Clock::now() > end)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return true;
}

TEST(WorkerThread, RunsUnderItsOwnTokenAndTellsItsEndLast)
{
    CWorkerThread w;
    EXPECT_FALSE(w.Running());
    std::atomic<bool> bHadToken{false};
    std::atomic<bool> bEndedSeenInOnEnd{false};
    std::atomic<int> nEnds{0};
    ASSERT_TRUE(w.Start([&] { bHadToken = CurrentCancelToken() != nullptr; },
                        [&] {
                            bEndedSeenInOnEnd = w.Ended();
                            ++nEnds;
                        }));
    EXPECT_TRUE(w.Running());
    // Waits for the notice's counter, not for Ended(), which is already true before the notice
    // runs. The flag is stored before the counter rises, so it is settled here.
    ASSERT_TRUE(WaitFor([&] { return nEnds.load() == 1; }, 10000));
    w.Join();
    EXPECT_FALSE(w.Running());
    EXPECT_TRUE(bHadToken);
    EXPECT_TRUE(bEndedSeenInOnEnd) << "the end notice must come after Ended() reads true";

    // The next operation gets a fresh token: the last one's cancel does not carry over.
    w.Cancel();
    // Starts as true, so the check below also fails if the work never ran.
    std::atomic<bool> bCancelled{true};
    ASSERT_TRUE(w.Start([&] { bCancelled = OperationCancelled(); }, {}));
    w.Join();
    EXPECT_FALSE(bCancelled);
}

TEST(WorkerThread, CancelEndsAWorkerWaitingOnASocketPromptly)
{
    CWorkerThread w;
    std::atomic<int> nWait{99};
    std::atomic<bool> bWaiting{false};
    ASSERT_TRUE(w.Start(
        [&] {
            CSocket s = CSocket::Create(SOCK_DGRAM);
            ASSERT_TRUE(s.Valid());
            ASSERT_EQ(SockBind(s, "127.0.0.1", 0), 0);
            // Set just before the wait, so the cancel may arrive before or during it; both must
            // give -1.
            bWaiting = true;
            nWait = SockWaitReadable(s, 60000);
        },
        {}));
    ASSERT_TRUE(WaitFor([&] { return bWaiting.load(); }, 10000));
    auto start = Clock::now();
    w.Cancel();
    EXPECT_TRUE(WaitFor([&] { return w.Ended(); }, 10000)) << "the wait did not end on cancel";
    w.Join();
    // The wait itself would last 60 seconds, so ending within 10 shows that the cancel ended it.
    EXPECT_LT(Clock::now() - start, std::chrono::seconds(10));
    EXPECT_EQ(nWait.load(), -1);
}

TEST(WorkerThread, AThreadThatCannotStartLeavesNothingRunning)
{
    CWorkerThread w;
    SetWorkerStartFaultForTest(true);
    bool bRan = false;
    EXPECT_FALSE(w.Start([&] { bRan = true; }, [&] { bRan = true; }));
    // The fault must be off again before the second Start, which shows that the same object is
    // still usable after a failure.
    SetWorkerStartFaultForTest(false);
    EXPECT_FALSE(w.Running());
    EXPECT_TRUE(w.Ended());
    EXPECT_FALSE(bRan);
    ASSERT_TRUE(w.Start([&] { bRan = true; }, {}));
    w.Join();
    EXPECT_TRUE(bRan);
}

} // namespace
