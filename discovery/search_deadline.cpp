#include "discovery/search_deadline.h"

#include <chrono>
#include <system_error>

CSearchDeadline::CSearchDeadline(int nMs) : m_pCaller(CurrentCancelToken())
{
    if (m_pCaller != nullptr)
        m_pCaller->Link(&m_token);
    if (nMs <= 0)
        return;
    const uint64_t qwAt = TickCountMs() + static_cast<uint64_t>(nMs);
    try {
        m_watch = std::thread([this, qwAt] { Watch(qwAt); });
    } catch (const std::system_error&) {
        // No thread to be had: the search keeps its other bounds (the reply
        // phase and each answer's own deadline), as it had before.
    }
}

CSearchDeadline::~CSearchDeadline()
{
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_bDone = true;
    }
    m_cv.notify_all();
    if (m_watch.joinable())
        m_watch.join();
    if (m_pCaller != nullptr)
        m_pCaller->Unlink(&m_token);
}

void CSearchDeadline::Watch(uint64_t qwAt)
{
    std::unique_lock<std::mutex> lock(m_mutex);
    for (;;) {
        if (m_bDone)
            return;
        const uint64_t qwNow = TickCountMs();
        if (qwNow >= qwAt)
            break;
        m_cv.wait_for(lock, std::chrono::milliseconds(qwAt - qwNow));
    }
    lock.unlock();
    m_bPassed.store(true, std::memory_order_release);
    m_token.Cancel();
}
