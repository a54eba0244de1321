#pragma once
// A small, bounded pool of threads for the command-port queries of a search:
// a unit that answers slowly holds only its own thread, while the others go on.
// The threads run under the cancel token of the thread that made the pool, so
// that stopping a search (the window closing) stops their sockets too.
#include <condition_variable>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

#include "net/socket.h"

class CQueryPool {
public:
    // Takes the next piece of work, or returns false when there is none right
    // now. Called with the pool's lock held; the work runs without it.
    using TAKE = std::function<bool(std::function<void()>* pWork)>;

    CQueryPool(int nThreads, TAKE take);
    // Waits for every thread.
    ~CQueryPool();
    CQueryPool(const CQueryPool&) = delete;
    CQueryPool& operator=(const CQueryPool&) = delete;

    // The lock that guards whatever TAKE looks at; hold it while changing that.
    std::mutex& Mutex() { return m_mutex; }
    // Call after new work became available (the lock not held): starts up to
    // nThreads threads for it, as long as fewer than the pool's size run. When no
    // thread can be started the work runs on the calling thread.
    void Kick(int nThreads = 1);
    // Threads running or about to.
    int Busy();
    // Waits until no thread runs work, or until the wait has lasted nMs.
    void WaitIdle(int nMs);

private:
    void Run();
    // With the lock held: runs pieces of work on this thread until TAKE has none.
    void Drain(std::unique_lock<std::mutex>& lock);

    const int m_nThreads;
    TAKE m_take;
    CCancelToken* const m_pToken;
    std::mutex m_mutex;
    std::condition_variable m_idle;
    int m_nRunning = 0;
    std::vector<std::thread> m_threads;
};
