/*
 * Runs work on short-lived threads: Kick starts them, and each takes pieces through m_take until
 * none is left, then ends. One mutex guards the running count and whatever m_take reads, and it is
 * released while a piece runs.
 */
#include "discovery/query_pool.h"

#include <chrono>
#include <system_error>

CQueryPool::CQueryPool(int nThreads, TAKE take)
    : m_nThreads(nThreads < 1 ? 1 : nThreads), m_take(std::move(take)), m_pToken(CurrentCancelToken())
{
}

CQueryPool::~CQueryPool()
{
    for (std::thread& t : m_threads) {
        if (t.joinable())
            t.join();
    }
}

void CQueryPool::Drain(std::unique_lock<std::mutex>& lock)
{
    std::function<void()> work;
    while (m_take(&work)) {
        lock.unlock();
        work();
        work = nullptr;
        lock.lock();
    }
}

void CQueryPool::Run()
{
    CCancelScope scope(m_pToken);
    std::unique_lock<std::mutex> lock(m_mutex);
    Drain(lock);
    // Still under the lock of the last empty take, so work added later finds the lowered count and
    // its Kick can start a thread.
    --m_nRunning;
    m_idle.notify_all();
}

void CQueryPool::Kick(int nThreads)
{
    std::unique_lock<std::mutex> lock(m_mutex);
    // At zero, each thread has finished its locked part, so joining with the lock held cannot
    // deadlock.
    if (m_nRunning == 0) {
        // Every thread started so far has ended: join them, so that their number stays bounded.
        for (std::thread& t : m_threads)
            t.join();
        m_threads.clear();
    }
    for (int k = 0; k < nThreads && m_nRunning < m_nThreads; ++k) {
        ++m_nRunning;
        try {
            m_threads.emplace_back([this] { Run(); });
        } catch (const std::system_error&) {
            // No thread to be had: the work runs here instead, one after another.
            Drain(lock);
            --m_nRunning;
            m_idle.notify_all();
            return;
        }
    }
}

int CQueryPool::Busy()
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_nRunning;
}

void CQueryPool::WaitIdle(int nMs)
{
    std::unique_lock<std::mutex> lock(m_mutex);
    m_idle.wait_for(lock, std::chrono::milliseconds(nMs), [this] { return m_nRunning == 0; });
}
