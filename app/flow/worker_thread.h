#pragma once
// The window's worker thread: one search or upload at a time, run under a
// cancel token so that closing the window shuts its sockets down.
#include <atomic>
#include <functional>
#include <memory>
#include <thread>

#include "net/socket.h"

class CWorkerThread {
public:
    CWorkerThread() = default;
    // Last resort: cancels and joins a thread that is still there.
    ~CWorkerThread();
    CWorkerThread(const CWorkerThread&) = delete;
    CWorkerThread& operator=(const CWorkerThread&) = delete;

    // Runs body on a new thread under a fresh cancel token, then onEnd on the
    // same thread once Ended() reads true. A previous thread must have ended.
    // False when the thread could not be started (nothing runs then).
    bool Start(std::function<void()> body, std::function<void()> onEnd);
    // A thread has been started and not yet joined.
    bool Running() const { return m_thread.joinable(); }
    // The body has returned.
    bool Ended() const { return m_bEnded.load(std::memory_order_acquire); }
    // Shuts the worker's sockets down and wakes its sleeps; its operation ends promptly.
    void Cancel();
    void Join();

private:
    std::thread m_thread;
    std::unique_ptr<CCancelToken> m_pToken;
    std::atomic<bool> m_bEnded{true};
};

// Test seam: the next starts fail as if the system had no thread to give.
void SetWorkerStartFaultForTest(bool bFail);
