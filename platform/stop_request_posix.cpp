// The stop request on POSIX systems: SIGINT, SIGTERM and SIGHUP, blocked in
// every thread and taken by sigwait.
#include <pthread.h>
#include <signal.h>

#include <atomic>
#include <system_error>
#include <thread>

#include "platform/stop_request.h"

namespace {

sigset_t StopSignals()
{
    sigset_t signals;
    sigemptyset(&signals);
    sigaddset(&signals, SIGINT);
    sigaddset(&signals, SIGTERM);
    sigaddset(&signals, SIGHUP);
    return signals;
}

STOP_EVENT EventOf(int nSignal)
{
    switch (nSignal) {
    case SIGINT: return {"SIGINT", STOP_EXIT_SIGINT};
    case SIGHUP: return {"SIGHUP", STOP_EXIT_SIGHUP};
    default: return {"SIGTERM", STOP_EXIT_SIGTERM};
    }
}

int WaitForSignal()
{
    const sigset_t signals = StopSignals();
    int nSignal = 0;
    while (sigwait(&signals, &nSignal) != 0) {
    }
    return nSignal;
}

} // namespace

struct CStopRequest::STATE {
    sigset_t previous;               // the mask of the thread that made the request
    std::thread watch;
    std::atomic<bool> bEnding{false};
};

CStopRequest::CStopRequest() : m_pState(std::make_unique<STATE>())
{
    // Threads started later inherit the blocked signals; only a wait sees them.
    const sigset_t signals = StopSignals();
    pthread_sigmask(SIG_BLOCK, &signals, &m_pState->previous);
}

CStopRequest::~CStopRequest()
{
    if (m_pState->watch.joinable()) {
        // The watch wakes on a signal sent to its own thread, and sees that it is to end.
        m_pState->bEnding.store(true);
        pthread_kill(m_pState->watch.native_handle(), SIGHUP);
        m_pState->watch.join();
    }
    pthread_sigmask(SIG_SETMASK, &m_pState->previous, nullptr);
}

STOP_EVENT CStopRequest::WaitEvent()
{
    return EventOf(WaitForSignal());
}

bool CStopRequest::Watch(std::function<void(const STOP_EVENT& event)> onStop)
{
    if (m_pState->watch.joinable())
        return false;
    STATE* const p = m_pState.get();
    try {
        m_pState->watch = std::thread([p, onStop = std::move(onStop)] {
            for (;;) {
                const int nSignal = WaitForSignal();
                if (p->bEnding.load())
                    return;
                onStop(EventOf(nSignal));
            }
        });
    } catch (const std::system_error&) {
        return false;
    }
    return true;
}

void CStopRequest::Done() {}
