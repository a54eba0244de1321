#pragma once
// A console program's request to stop: SIGINT, SIGTERM or SIGHUP on Linux;
// Ctrl+C, Ctrl+Break, the console closing, logoff or shutdown on Windows
// (SetConsoleCtrlHandler). Make one at the start of main, before any thread
// starts. Wait() blocks until the request comes and names it; Watch() instead
// hands every request to a function on a thread of the request's own, for a
// program that goes on working and ends in its own time. Done() tells the system
// the program has finished its clean-up (Windows ends a closing console's
// program once its handler returns).
#include <functional>
#include <memory>
#include <string>

// The exit statuses a shell reports for a program that a signal ended: 128 and
// the signal's number. Windows has no such numbers; its console events take the
// status of the signal that means the same (Ctrl+C and Ctrl+Break: SIGINT; the
// console closing: SIGHUP; logoff and shutdown: SIGTERM).
constexpr int STOP_EXIT_SIGHUP = 129;
constexpr int STOP_EXIT_SIGINT = 130;
constexpr int STOP_EXIT_SIGTERM = 143;

struct STOP_EVENT {
    // "SIGINT", "SIGTERM", "SIGHUP"; "Ctrl+C", "Ctrl+Break", "console closed",
    // "logoff" or "shutdown".
    std::string strName;
    int nExitStatus = 0;         // STOP_EXIT_*
};

class CStopRequest {
public:
    CStopRequest();
    // Ends a watch first, then lets the requests reach the program as before.
    ~CStopRequest();
    CStopRequest(const CStopRequest&) = delete;
    CStopRequest& operator=(const CStopRequest&) = delete;

    // Blocks until a request comes; its name (STOP_EVENT::strName).
    std::string Wait();
    STOP_EVENT WaitEvent();
    // Calls onStop for every request from now until this object ends, one at a
    // time on a thread of its own; not together with Wait. False when that
    // thread cannot be started (the requests then stay unanswered until Wait).
    bool Watch(std::function<void(const STOP_EVENT& event)> onStop);
    void Done();

private:
    struct STATE;
    std::unique_ptr<STATE> m_pState;
};
