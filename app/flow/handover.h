#pragma once
// How a write reports back to the window: the upload thread stores its result
// code and then clears the busy flag; the window's timer reads them in the
// opposite order. No Qt here, so the thread sanitizer can check it.
#include <atomic>
#include <cstdint>

#include "discovery/device_table.h"

class CWriteHandOver {
public:
    // UI thread, when a write starts: the result is 0 and the flag is set, in this order.
    void Begin();
    // Upload thread, as its very last store: the result first, then the flag cleared (release).
    void Finish(int nResult);
    // UI thread: a failed listener probe leaves its error number with the flag clear;
    // nothing reports it through the timer.
    void ProbeFailed(int nError);
    // UI thread: a write whose thread could not be started is no longer running.
    void Abandon();
    // UI thread (the timer): true once the upload has finished, with its result
    // code. Reads the flag with acquire order before the result.
    bool Ended(int* pnResult) const;

    int32_t Busy() const { return m_bBusy.load(std::memory_order_acquire); }
    int32_t Result() const { return m_nResult.load(std::memory_order_acquire); }

private:
    std::atomic<int32_t> m_bBusy{0};
    std::atomic<int32_t> m_nResult{0};
};

// UI thread, after the result has been shown: a successful write removes the
// unit at line nSelected from the table, so line j keeps showing entry j.
// Returns true when an entry was removed.
bool RemoveWrittenUnit(int nResult, int nSelected, DEVICE_INFO* pTable);
