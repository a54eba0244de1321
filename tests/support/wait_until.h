#pragma once
// Waiting for a state that gives no signal of its own (a simulated unit's
// record, a count the kernel keeps): looked at every few milliseconds until it
// holds or the time is up. The bound is time, never a count of looks, so a
// busy machine that looks less often does not give up sooner.
#include <chrono>
#include <functional>
#include <thread>

constexpr int WAIT_UNTIL_LOOK_MS = 5;

// True once done() holds; false when nTimeoutMs passed first.
inline bool WaitUntil(const std::function<bool()>& done, int nTimeoutMs)
{
    const auto tEnd = std::chrono::steady_clock::now() + std::chrono::milliseconds(nTimeoutMs);
    while (!done()) {
        if (std::chrono::steady_clock::now() >= tEnd)
            return done();
        std::this_thread::sleep_for(std::chrono::milliseconds(WAIT_UNTIL_LOOK_MS));
    }
    return true;
}
