/*
 * Runs one body at a time on a thread, with a cancel token that lives until the next start
 * replaces it.
 */
#include "app/flow/worker_thread.h"

#include <system_error>
#include <utility>

namespace {
std::atomic<bool> g_bStartFault{false};
}

void SetWorkerStartFaultForTest(bool bFail)
{
    g_bStartFault.store(bFail, std::memory_order_relaxed);
}

CWorkerThread::~CWorkerThread()
{
    Cancel();
    Join();
}

bool CWorkerThread::Start(std::function<void()> body, std::function<void()> onEnd)
{
    // Assigning to a joinable std::thread terminates the program, and a body still running would
    // use the token replaced below.
    Join();
    if (g_bStartFault.load(std::memory_order_relaxed))
        return false;
    m_pToken = std::make_unique<CCancelToken>();
    // Cleared before the thread exists, or a quick body's true could be overwritten.
    m_bEnded.store(false, std::memory_order_release);
    CCancelToken* pToken = m_pToken.get();
    try {
        m_thread = std::thread([this, pToken, body = std::move(body), onEnd = std::move(onEnd)] {
            {
                CCancelScope scope(pToken);
                body();
            }
            m_bEnded.store(true, std::memory_order_release);
            if (onEnd)
                onEnd();
        });
    } catch (const std::system_error&) {
        // No thread exists to set this.
        m_bEnded.store(true, std::memory_order_release);
        return false;
    }
    return true;
}

void CWorkerThread::Cancel()
{
    if (m_thread.joinable() && m_pToken)
        m_pToken->Cancel();
}

void CWorkerThread::Join()
{
    if (m_thread.joinable())
        m_thread.join();
}
