#pragma once
// The deadline of one search: a cancel token of the search's own, cancelled
// when the deadline passes, and linked to the caller's token so that the
// caller (the window closing) still stops everything. Sockets made under it
// are shut down at the deadline, so that queries still open end at once.
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <thread>

#include "net/socket.h"

class CSearchDeadline {
public:
    // Counts nMs from now; nMs <= 0: no deadline, the token follows the caller's alone.
    // The caller's token is the current thread's.
    explicit CSearchDeadline(int nMs);
    // Stops the watch and leaves the caller's token.
    ~CSearchDeadline();
    CSearchDeadline(const CSearchDeadline&) = delete;
    CSearchDeadline& operator=(const CSearchDeadline&) = delete;

    // Run the search under this (CCancelScope).
    CCancelToken* Token() { return &m_token; }
    // The deadline has passed and cancelled the search.
    bool Passed() const { return m_bPassed.load(std::memory_order_acquire); }
    // The caller's token was cancelled: nobody waits for the search's result.
    bool CallerCancelled() const { return m_pCaller != nullptr && m_pCaller->IsCancelled(); }

private:
    void Watch(uint64_t qwAt);

    CCancelToken m_token;
    CCancelToken* const m_pCaller;
    std::atomic<bool> m_bPassed{false};
    std::mutex m_mutex;
    std::condition_variable m_cv;
    bool m_bDone = false;              // guarded by m_mutex
    std::thread m_watch;
};
