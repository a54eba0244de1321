// The stop request on Windows: the console's control events.
#include <windows.h>

#include <atomic>
#include <system_error>
#include <thread>

#include "platform/stop_request.h"

namespace {

// How long a closing console's handler holds the program for main's clean-up;
// the system ends the program a few seconds after the event anyway.
constexpr DWORD CLOSE_WAIT_MS = 4000;

HANDLE g_hRequested = nullptr;   // set when a request comes
HANDLE g_hDone = nullptr;        // set when main has cleaned up
std::atomic<DWORD> g_dwEvent{0};

BOOL WINAPI OnConsoleControl(DWORD dwEvent)
{
    g_dwEvent.store(dwEvent);
    SetEvent(g_hRequested);
    // Closing, logging off, shutting down: the process ends when this returns,
    // so it waits (the system allows a few seconds) for main's clean-up.
    if (dwEvent != CTRL_C_EVENT && dwEvent != CTRL_BREAK_EVENT)
        WaitForSingleObject(g_hDone, CLOSE_WAIT_MS);
    return TRUE;
}

STOP_EVENT EventOf(DWORD dwEvent)
{
    switch (dwEvent) {
    case CTRL_C_EVENT: return {"Ctrl+C", STOP_EXIT_SIGINT};
    case CTRL_BREAK_EVENT: return {"Ctrl+Break", STOP_EXIT_SIGINT};
    case CTRL_LOGOFF_EVENT: return {"logoff", STOP_EXIT_SIGTERM};
    case CTRL_SHUTDOWN_EVENT: return {"shutdown", STOP_EXIT_SIGTERM};
    default: return {"console closed", STOP_EXIT_SIGHUP};
    }
}

} // namespace

struct CStopRequest::STATE {
    std::thread watch;
    HANDLE hEnd = nullptr;           // ends the watch
};

CStopRequest::CStopRequest() : m_pState(std::make_unique<STATE>())
{
    g_hRequested = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    g_hDone = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    SetConsoleCtrlHandler(OnConsoleControl, TRUE);
}

CStopRequest::~CStopRequest()
{
    if (m_pState->watch.joinable()) {
        SetEvent(m_pState->hEnd);
        m_pState->watch.join();
        CloseHandle(m_pState->hEnd);
    }
    Done();
    SetConsoleCtrlHandler(OnConsoleControl, FALSE);
}

STOP_EVENT CStopRequest::WaitEvent()
{
    WaitForSingleObject(g_hRequested, INFINITE);
    return EventOf(g_dwEvent.load());
}

bool CStopRequest::Watch(std::function<void(const STOP_EVENT& event)> onStop)
{
    if (m_pState->watch.joinable())
        return false;
    const HANDLE hEnd = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    if (hEnd == nullptr)
        return false;
    try {
        m_pState->watch = std::thread([hEnd, onStop = std::move(onStop)] {
            for (;;) {
                const HANDLE handles[2] = {hEnd, g_hRequested};
                if (WaitForMultipleObjects(2, handles, FALSE, INFINITE) != WAIT_OBJECT_0 + 1)
                    return;
                // Taken before the event is read: a request that comes meanwhile sets it again.
                ResetEvent(g_hRequested);
                onStop(EventOf(g_dwEvent.load()));
            }
        });
    } catch (const std::system_error&) {
        CloseHandle(hEnd);
        return false;
    }
    m_pState->hEnd = hEnd;
    return true;
}

void CStopRequest::Done()
{
    if (g_hDone != nullptr)
        SetEvent(g_hDone);
}
