#pragma once
// One operation at a time. A search job enables the controls again before it
// has ended (it still asks units for their signal and adds the lines), so a
// search or write asked for in that stretch is held back and handed out again
// once the job is over. The same goes for a change of the selected adapter:
// the lines the job still adds belong to the address it started from.
#include <mutex>

enum : int {
    OP_NONE = 0,
    OP_SEARCH = 1,
    OP_WRITE = 2,
};

enum : int {
    GATE_GO = 0,          // start it now
    GATE_DEFERRED = 1,    // a search job is still running: handed back by TakeDeferred
    GATE_REFUSED = 2,     // an upload runs, or another operation already waits
};

class COperationGate {
public:
    // UI thread, before an operation starts. A GO supersedes an operation that
    // still waits to be handed back.
    int Request(int nOp);
    // UI thread: the operation runs from now on (a write already while it asks
    // the user, so that nothing else starts from inside its dialogs).
    void Begin(int nOp);
    // The operation is over: on its worker thread as the last act, or on the UI
    // thread when it ends before a thread was started.
    void Leave();
    // UI thread: false while a job runs; the change is then handed back by TakeDeferred.
    bool MayChangeAdapter();
    // UI thread, once the worker's end is known: the operation that waited
    // (OP_NONE when none) and whether an adapter change waited.
    int TakeDeferred(bool* pbAdapterChanged);
    // UI thread, when the window closes: nothing that waits is started.
    void Drop();
    int Running() const;

private:
    mutable std::mutex m_mutex;
    int m_nRunning = OP_NONE;
    int m_nDeferred = OP_NONE;
    bool m_bAdapterChanged = false;
};
