#include "platform/stop_request.h"

#ifdef _WIN32
#include <windows.h>

#include <atomic>
#else
#include <pthread.h>
#include <signal.h>
#endif

#ifdef _WIN32

namespace {

HANDLE g_hRequested = nullptr;   // set when the request comes
HANDLE g_hDone = nullptr;        // set when main has cleaned up
std::atomic<DWORD> g_dwEvent{0};

BOOL WINAPI OnConsoleControl(DWORD dwEvent)
{
    g_dwEvent.store(dwEvent);
    SetEvent(g_hRequested);
    // Closing, logging off, shutting down: the process ends when this returns,
    // so it waits (the system allows a few seconds) for main's clean-up.
    if (dwEvent != CTRL_C_EVENT && dwEvent != CTRL_BREAK_EVENT)
        WaitForSingleObject(g_hDone, 4000);
    return TRUE;
}

} // namespace

CStopRequest::CStopRequest()
{
    g_hRequested = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    g_hDone = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    SetConsoleCtrlHandler(OnConsoleControl, TRUE);
}

CStopRequest::~CStopRequest()
{
    Done();
}

std::string CStopRequest::Wait()
{
    WaitForSingleObject(g_hRequested, INFINITE);
    switch (g_dwEvent.load()) {
    case CTRL_C_EVENT: return "Ctrl+C";
    case CTRL_BREAK_EVENT: return "Ctrl+Break";
    default: return "console closed";
    }
}

void CStopRequest::Done()
{
    if (g_hDone != nullptr)
        SetEvent(g_hDone);
}

#else

namespace {

sigset_t StopSignals()
{
    sigset_t signals;
    sigemptyset(&signals);
    sigaddset(&signals, SIGINT);
    sigaddset(&signals, SIGTERM);
    return signals;
}

} // namespace

CStopRequest::CStopRequest()
{
    // Threads started later inherit the blocked signals; only Wait sees them.
    const sigset_t signals = StopSignals();
    pthread_sigmask(SIG_BLOCK, &signals, nullptr);
}

CStopRequest::~CStopRequest() = default;

std::string CStopRequest::Wait()
{
    const sigset_t signals = StopSignals();
    int nSignal = 0;
    sigwait(&signals, &nSignal);
    return nSignal == SIGINT ? "SIGINT" : "SIGTERM";
}

void CStopRequest::Done() {}

#endif
