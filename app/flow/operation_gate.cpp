#include "app/flow/operation_gate.h"

int COperationGate::Request(int nOp)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    if (m_nRunning == OP_NONE) {
        // Whatever waited for the last job is superseded: it must not run after this one.
        m_nDeferred = OP_NONE;
        return GATE_GO;
    }
    // An upload disables every control that leads here; a second one must never start.
    if (m_nRunning != OP_SEARCH || m_nDeferred != OP_NONE)
        return GATE_REFUSED;
    m_nDeferred = nOp;
    return GATE_DEFERRED;
}

void COperationGate::Begin(int nOp)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_nRunning = nOp;
}

void COperationGate::Leave()
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_nRunning = OP_NONE;
}

bool COperationGate::MayChangeAdapter()
{
    std::lock_guard<std::mutex> lock(m_mutex);
    if (m_nRunning == OP_NONE)
        return true;
    m_bAdapterChanged = true;
    return false;
}

int COperationGate::TakeDeferred(bool* pbAdapterChanged)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    int nOp = m_nDeferred;
    m_nDeferred = OP_NONE;
    *pbAdapterChanged = m_bAdapterChanged;
    m_bAdapterChanged = false;
    return nOp;
}

void COperationGate::Drop()
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_nDeferred = OP_NONE;
    m_bAdapterChanged = false;
}

int COperationGate::Running() const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_nRunning;
}
