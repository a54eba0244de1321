#pragma once
// A console program's request to stop: SIGINT or SIGTERM on Linux; Ctrl+C,
// Ctrl+Break or the console closing on Windows (SetConsoleCtrlHandler). Make
// one at the start of main, before any thread starts; Wait() blocks until the
// request comes and names it; Done() tells the system the program has finished
// its clean-up (Windows ends a closing console's program once its handler returns).
#include <string>

class CStopRequest {
public:
    CStopRequest();
    ~CStopRequest();
    CStopRequest(const CStopRequest&) = delete;
    CStopRequest& operator=(const CStopRequest&) = delete;

    // "SIGINT", "SIGTERM", "Ctrl+C", "Ctrl+Break" or "console closed".
    std::string Wait();
    void Done();
};
