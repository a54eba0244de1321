// The hand-over between the window's UI thread and its worker threads, without
// Qt, so that the thread sanitizer sees every access: the write's busy flag and
// result, the table removal after a success, and the gate that holds an
// operation back while a search job still runs.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <mutex>
#include <string>
#include <thread>

#include "app/flow/handover.h"
#include "app/flow/operation_gate.h"
#include "update/result_codes.h"

namespace {

void FillTable(DEVICE_INFO* p, int n)
{
    std::memset(p, 0, sizeof(DEVICE_INFO) * MAX_DEVICES);
    for (int i = 0; i < n; ++i) {
        std::snprintf(p[i].szAddr, sizeof(p[i].szAddr), "127.9.9.%d", (11 + i) & 0xFF);
        p[i].nType = DEVTYPE_D;
        p[i].nModel = 34;
    }
}

void SleepMs(int n)
{
    std::this_thread::sleep_for(std::chrono::milliseconds(n));
}

// What the window's timer does every 10 ms, with the table removal right after
// the result was seen and before the thread is joined, so that only the
// hand-over itself orders the upload's reads before the removal.
struct WRITE_CASE {
    int nResult;
    bool bRemoved;
};

class WriteHandOver : public ::testing::TestWithParam<WRITE_CASE> {};

TEST_P(WriteHandOver, TimerSeesTheStoredResultAndRemovesOnlyAfterSuccess)
{
    static DEVICE_INFO table[MAX_DEVICES];
    for (int round = 0; round < 20; ++round) {
        FillTable(table, 3);
        std::string path = "/firmware/QUIVO_D_" + std::to_string(round) + ".bin";
        CWriteHandOver h;
        h.Begin();
        ASSERT_EQ(h.Busy(), 1);
        ASSERT_EQ(h.Result(), RESULT_OK);

        std::atomic<bool> bGo{false};
        std::string seenAddr;
        std::string seenPath;
        std::thread upload([&] {
            // What an upload reads: the unit's entry and the path, both settled before it started.
            seenAddr = table[1].szAddr;
            seenPath = path;
            while (!bGo.load(std::memory_order_acquire))
                SleepMs(1);
            h.Finish(GetParam().nResult);
        });

        int nResult = -12345;
        for (int tick = 0; tick < 3; ++tick) {
            EXPECT_FALSE(h.Ended(&nResult)) << "a running write reported an end";
            SleepMs(2);
        }
        bGo.store(true, std::memory_order_release);
        while (!h.Ended(&nResult))
            SleepMs(10);
        EXPECT_EQ(nResult, GetParam().nResult);
        EXPECT_EQ(RemoveWrittenUnit(nResult, 1, table), GetParam().bRemoved);
        path.clear();   // the next write chooses another file
        upload.join();

        EXPECT_EQ(seenAddr, "127.9.9.12");
        EXPECT_EQ(seenPath, "/firmware/QUIVO_D_" + std::to_string(round) + ".bin");
        EXPECT_STREQ(table[0].szAddr, "127.9.9.11");
        EXPECT_STREQ(table[1].szAddr, GetParam().bRemoved ? "127.9.9.13" : "127.9.9.12");
    }
}

INSTANTIATE_TEST_SUITE_P(ResultCodes, WriteHandOver,
                         ::testing::Values(WRITE_CASE{RESULT_OK, true}, WRITE_CASE{RESULT_COMM_ERROR, false},
                                           WRITE_CASE{RESULT_FILE_ERROR, false},
                                           WRITE_CASE{RESULT_INTERNAL_ERROR, false},
                                           WRITE_CASE{RESULT_TIMEOUT, false}, WRITE_CASE{10060, false},
                                           WRITE_CASE{-7, false}));

TEST(WriteHandOverStates, ProbeFailureAndAbandonLeaveTheFlagClear)
{
    CWriteHandOver h;
    int nResult = 0;
    EXPECT_TRUE(h.Ended(&nResult)) << "nothing runs at start";

    h.Begin();
    h.ProbeFailed(10049);
    ASSERT_TRUE(h.Ended(&nResult));
    EXPECT_EQ(nResult, 10049);

    // The next write overwrites both.
    h.Begin();
    EXPECT_FALSE(h.Ended(&nResult));
    EXPECT_EQ(h.Result(), RESULT_OK);
    h.Abandon();
    ASSERT_TRUE(h.Ended(&nResult));
    EXPECT_EQ(nResult, RESULT_OK);
}

TEST(RemoveWrittenUnit, OnlyASuccessWithASelectionRemoves)
{
    static DEVICE_INFO table[MAX_DEVICES];
    FillTable(table, 3);
    EXPECT_FALSE(RemoveWrittenUnit(RESULT_OK, -1, table));
    EXPECT_FALSE(RemoveWrittenUnit(RESULT_OK, MAX_DEVICES, table));
    EXPECT_FALSE(RemoveWrittenUnit(10060, 0, table));
    EXPECT_STREQ(table[0].szAddr, "127.9.9.11");
    EXPECT_TRUE(RemoveWrittenUnit(RESULT_OK, 0, table));
    EXPECT_STREQ(table[0].szAddr, "127.9.9.12");
    EXPECT_STREQ(table[1].szAddr, "127.9.9.13");
}

TEST(OperationGate, HoldsBackWhatIsAskedWhileASearchJobRuns)
{
    COperationGate gate;
    EXPECT_EQ(gate.Request(OP_SEARCH), GATE_GO);
    gate.Begin(OP_SEARCH);
    EXPECT_EQ(gate.Request(OP_WRITE), GATE_DEFERRED);
    EXPECT_EQ(gate.Request(OP_SEARCH), GATE_REFUSED) << "one operation waits, not a queue of them";
    EXPECT_FALSE(gate.MayChangeAdapter());
    gate.Leave();

    bool bAdapter = false;
    EXPECT_EQ(gate.TakeDeferred(&bAdapter), OP_WRITE);
    EXPECT_TRUE(bAdapter);
    EXPECT_EQ(gate.TakeDeferred(&bAdapter), OP_NONE);
    EXPECT_FALSE(bAdapter);
    EXPECT_EQ(gate.Request(OP_WRITE), GATE_GO);
    EXPECT_TRUE(gate.MayChangeAdapter());

    // A request that goes ahead once the job has left supersedes the one that waited.
    gate.Begin(OP_SEARCH);
    EXPECT_EQ(gate.Request(OP_WRITE), GATE_DEFERRED);
    gate.Leave();
    EXPECT_EQ(gate.Request(OP_SEARCH), GATE_GO);
    EXPECT_EQ(gate.TakeDeferred(&bAdapter), OP_NONE);
}

TEST(OperationGate, RefusesEverythingWhileAnUploadRunsAndForgetsOnClose)
{
    COperationGate gate;
    gate.Begin(OP_WRITE);
    EXPECT_EQ(gate.Request(OP_WRITE), GATE_REFUSED);
    EXPECT_EQ(gate.Request(OP_SEARCH), GATE_REFUSED);
    gate.Leave();
    bool bAdapter = true;
    EXPECT_EQ(gate.TakeDeferred(&bAdapter), OP_NONE);

    gate.Begin(OP_SEARCH);
    EXPECT_EQ(gate.Request(OP_SEARCH), GATE_DEFERRED);
    EXPECT_FALSE(gate.MayChangeAdapter());
    gate.Drop();
    gate.Leave();
    EXPECT_EQ(gate.TakeDeferred(&bAdapter), OP_NONE);
    EXPECT_FALSE(bAdapter);
}

// A search job whose tail (signals and lines, after the controls are enabled
// again) still writes the table: a write asked for in that stretch starts only
// once the job has left, and then reads what the job wrote. The "UI thread"
// reads the table as soon as the gate lets it, without joining the job first.
TEST(OperationGate, AWriteAskedInTheSearchTailReadsTheTableOnlyAfterTheJob)
{
    static DEVICE_INFO table[MAX_DEVICES];
    for (int round = 0; round < 20; ++round) {
        FillTable(table, 0);
        COperationGate gate;
        ASSERT_EQ(gate.Request(OP_SEARCH), GATE_GO);
        gate.Begin(OP_SEARCH);

        std::atomic<bool> bIdle{false};
        std::mutex m;
        std::condition_variable cv;
        std::deque<int> posted;   // what the worker posts to the UI thread
        std::thread job([&] {
            // Discovery: the entries.
            FillTable(table, 4);
            bIdle.store(true, std::memory_order_release);   // the controls are enabled again
            // The tail: the job still writes entries (a model without a name turns invalid).
            for (int i = 0; i < 4; ++i) {
                SleepMs(1);
                table[i].nType = DEVTYPE_INVALID;
                table[i].nMode = 100 + i;
            }
            gate.Leave();
            std::lock_guard<std::mutex> lock(m);
            posted.push_back(1);
            cv.notify_one();
        });

        while (!bIdle.load(std::memory_order_acquire))
            SleepMs(1);
        // The user presses Write in the tail.
        int nAnswer = gate.Request(OP_WRITE);
        if (nAnswer != GATE_GO) {   // GO only when the job was already over
            EXPECT_EQ(nAnswer, GATE_DEFERRED);
            // The UI thread polls for the chance to start, as a click would.
            while (gate.Request(OP_WRITE) != GATE_GO)
                SleepMs(1);
        }
        // Running the write: it reads the selected entry.
        for (int i = 0; i < 4; ++i) {
            EXPECT_EQ(table[i].nType, DEVTYPE_INVALID);
            EXPECT_EQ(table[i].nMode, 100 + i);
        }
        {
            std::unique_lock<std::mutex> lock(m);
            cv.wait(lock, [&] { return !posted.empty(); });
        }
        // The write that started supersedes the one that waited: it must not run twice.
        bool bAdapter = false;
        EXPECT_EQ(gate.TakeDeferred(&bAdapter), OP_NONE);
        job.join();
    }
}

} // namespace
