/*
 * Passes a write's result between threads through two atomics, where the flag's release store
 * publishes the result to the acquire load in Ended.
 */
#include "app/flow/handover.h"

#include "update/result_codes.h"

void CWriteHandOver::Begin()
{
    m_nResult.store(RESULT_OK, std::memory_order_relaxed);
    m_bBusy.store(1, std::memory_order_release);
}

void CWriteHandOver::Finish(int nResult)
{
    m_nResult.store(nResult, std::memory_order_relaxed);
    // Release: whatever the upload wrote, and the result, is visible once the flag is.
    m_bBusy.store(0, std::memory_order_release);
}

void CWriteHandOver::ProbeFailed(int nError)
{
    m_nResult.store(nError, std::memory_order_relaxed);
    m_bBusy.store(0, std::memory_order_release);
}

void CWriteHandOver::Abandon()
{
    // The result stays RESULT_OK from Begin, so stop the timer first or Ended reports a success.
    m_bBusy.store(0, std::memory_order_release);
}

bool CWriteHandOver::Ended(int* pnResult) const
{
    if (m_bBusy.load(std::memory_order_acquire) != 0)
        return false;
    *pnResult = m_nResult.load(std::memory_order_relaxed);
    return true;
}

bool RemoveWrittenUnit(int nResult, int nSelected, DEVICE_INFO* pTable)
{
    // With no line selected nSelected is -1; valid indexes end at MAX_DEVICES - 1.
    if (nResult != RESULT_OK || nSelected < 0 || nSelected >= MAX_DEVICES)
        return false;
    RemoveDeviceEntry(pTable, nSelected);
    return true;
}
