/*
 * Runs a set of simulated units and records what they receive. One poll thread waits on the
 * discovery socket, the units' command listeners and a wake-up, while command connections and
 * update services report through callbacks that store records under STATE::mutex and wake the
 * waiting callers. A change to a running unit is stored first; the poll thread then brings the
 * listeners in line. Start() opens the parts in order and closes them all if one fails, and Stop()
 * joins the poll thread before it closes the rest. Where both locks are held, serviceMutex is
 * taken before mutex.
 */
#include "sim/simulator.h"

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <thread>

#include "net/socket.h"

namespace {

// Slots live on the heap and are not removed while the simulator exists, so a pointer to one stays
// good after mutex is released and when the units vector grows. Several methods below rely on
// this.
struct UNIT_SLOT {
    // Guarded by STATE::mutex.
    SIM_UNIT unit;
    std::vector<SIM_COMMAND> commands;
    uint64_t qwCommandBase = 0;             // the number of commands[0] among all the unit received
    // Counts since the last ClearRecords(), which sets it to 0, whereas qwCommandBase only ever
    // grows so that record numbers are not used twice.
    uint64_t qwCommandsDropped = 0;
    uint64_t qwConnectionsRefused = 0;
    std::vector<std::vector<uint8_t>> images;
    // Kept in step with the images, so that the limit can be checked without adding up their sizes
    // each time.
    uint64_t qwImageBytes = 0;              // of the images kept
    uint64_t qwImagesDropped = 0;
    // The result of the latest ReconcileListeners(), 0 for a unit that refuses commands. AddUnit,
    // UpdateUnit and Start read it as their own result.
    int nListenError = 0;
    // The restart after an image: no discovery answers until then (UINT64_MAX: never again).
    uint64_t qwSilentUntil = 0;
    // Its listener belongs to the poll thread (or to Start/Stop while it does not run).
    std::unique_ptr<CCommandServer> commandServer;
    // Guarded by STATE::serviceMutex.
    std::unique_ptr<CUpdateService> service;
};

// Keeps the newest SIM_RECORD_LIMIT records; returns how many older ones went.
template <typename T>
uint64_t DropOldest(std::vector<T>* pRecords)
{
    if (pRecords->size() <= SIM_RECORD_LIMIT)
        return 0;
    // The callers append one record at a time, so this is 1 once the limit has been reached. They
    // add it to a dropped count, and that count plus the records kept gives the total received.
    const size_t n = pRecords->size() - SIM_RECORD_LIMIT;
    pRecords->erase(pRecords->begin(), pRecords->begin() + static_cast<std::ptrdiff_t>(n));
    return n;
}

} // namespace

std::string SimHexBytes(const void* pData, size_t nBytes)
{
    std::string out;
    const auto* p = static_cast<const uint8_t*>(pData);
    // Room for a space, two digits and the terminator. The bytes 0x0A 0xFF give "0A FF", with no
    // space at either end; no bytes give an empty text.
    char sz[4];
    for (size_t i = 0; i < nBytes; ++i) {
        std::snprintf(sz, sizeof(sz), i == 0 ? "%02X" : " %02X", p[i]);
        out += sz;
    }
    return out;
}

struct CSimulator::STATE {
    mutable std::mutex mutex;
    mutable std::condition_variable cv;       // commands and images recorded, changes applied, stop
    std::vector<std::unique_ptr<UNIT_SLOT>> units;
    std::vector<SIM_REQUEST> requests;
    uint64_t qwRequestsDropped = 0;
    SIM_CONFIG config;
    bool bRunning = false;
    bool bStop = false;
    uint64_t qwRequested = 0;                 // listener changes asked for ...
    uint64_t qwApplied = 0;                   // ... and carried out by the poll thread
    // A copy of the responder's port under mutex, so that any thread can ask for it. It keeps its
    // value after Stop().
    uint16_t wDiscoveryPort = 0;

    CDiscoveryResponder discovery;            // the poll thread's (or Start/Stop's while it does not run)
    CWakeUp wake;
    std::thread loop;

    // Guards each slot's service pointer and is held while a service is started or stopped. Take
    // it before mutex, as StartService and StopServices do; the opposite order in one place could
    // deadlock with them.
    std::mutex serviceMutex;                  // never held by the update service's callbacks

    void Wake() const { wake.Wake(); }

    // Reads config without a lock, which works because Start() replaces it only while nothing
    // runs. Call it with mutex free: the host's callback may ask the simulator something, and that
    // would lock mutex a second time.
    void Event(const std::string& text) const
    {
        if (config.onEvent)
            config.onEvent(text);
    }

    // Does not check the id. The caller must hold mutex, since AddUnit may be growing the vector
    // on another thread.
    UNIT_SLOT& Slot(int nId) const { return *units[static_cast<size_t>(nId)]; }

    // ---- the records, from the protocols' sinks ----

    void OnRequest(const SIM_REQUEST& req, std::vector<SIM_DISCOVERY_REPLY>* pReplies)
    {
        // Runs on the poll thread, from CDiscoveryResponder::Receive(). A request from outside the
        // segment is recorded too, but no unit adds a reply to it.
        const uint64_t qwNow = TickCountMs();
        std::lock_guard<std::mutex> lock(mutex);
        requests.push_back(req);
        qwRequestsDropped += DropOldest(&requests);
        if (!req.bAnswered)
            return;
        for (size_t i = 0; i < units.size(); ++i) {
            const SIM_UNIT& u = units[i]->unit;
            // qwSilentUntil starts at 0, which silences nothing; UINT64_MAX is above every tick
            // count and silences the unit for good.
            if (u.eDiscoveryFault == SIM_DISCOVERY_SILENT || qwNow < units[i]->qwSilentUntil)
                continue;
            // The bytes are built from the unit as it is now. A later UpdateUnit changes neither a
            // reply already queued nor its repeats, which send the same bytes again.
            pReplies->push_back(SIM_DISCOVERY_REPLY{i, u.strAddr, u.nReplyDelayMs, BuildDiscoveryReply(u)});
        }
    }

    int RepeatMs(size_t nUnit) const
    {
        // Asked after each reply is sent, so a new nRepeatMs counts from the next sending on, and
        // setting it to 0 ends the repeats.
        std::lock_guard<std::mutex> lock(mutex);
        return nUnit < units.size() ? units[nUnit]->unit.nRepeatMs : 0;
    }

    uint64_t OnCommand(int nId, const SIM_COMMAND& record, SIM_UNIT* pUnit)
    {
        std::lock_guard<std::mutex> lock(mutex);
        UNIT_SLOT& slot = Slot(nId);
        // Worked out before the record is added. With base 5 and three records kept, the new one
        // is number 8; if the oldest is then dropped, the base becomes 6 and number 8 is found at
        // index 2. The connection can thus use the number however many older records go.
        const uint64_t qwRecord = slot.qwCommandBase + slot.commands.size();
        slot.commands.push_back(record);
        const uint64_t qwDropped = DropOldest(&slot.commands);
        slot.qwCommandBase += qwDropped;
        slot.qwCommandsDropped += qwDropped;
        *pUnit = slot.unit;
        // Wakes WaitForCommands, which checks its count again.
        cv.notify_all();
        return qwRecord;
    }

    // The command record qwRecord of the unit, unless it was dropped or cleared meanwhile.
    SIM_COMMAND* CommandRecord(UNIT_SLOT& slot, uint64_t qwRecord) const
    {
        // The first test also keeps the subtraction from wrapping below zero. With base 6 and
        // three records, 5 is gone, 8 is the last and 9 does not exist. The pointer returned is
        // good only while mutex stays held, since the next append may move the records.
        if (qwRecord < slot.qwCommandBase || qwRecord - slot.qwCommandBase >= slot.commands.size())
            return nullptr;
        return &slot.commands[static_cast<size_t>(qwRecord - slot.qwCommandBase)];
    }

    void OnMoreBytes(int nId, uint64_t qwRecord, const char* pBytes, size_t nBytes, bool bOverLimit)
    {
        // Alters a record but not the number of records, and the waits on cv go by that number, so
        // nobody is notified. Bytes for a record that is gone are discarded.
        std::lock_guard<std::mutex> lock(mutex);
        if (SIM_COMMAND* pRecord = CommandRecord(Slot(nId), qwRecord)) {
            pRecord->bytes.append(pBytes, nBytes);
            pRecord->bOverLimit = bOverLimit;
        }
    }

    void OnCommandClosed(int nId, uint64_t qwRecord, uint64_t qwClosedMs)
    {
        std::lock_guard<std::mutex> lock(mutex);
        if (SIM_COMMAND* pRecord = CommandRecord(Slot(nId), qwRecord))
            pRecord->qwClosedMs = qwClosedMs;
    }

    void OnRefused(int nId)
    {
        std::lock_guard<std::mutex> lock(mutex);
        Slot(nId).qwConnectionsRefused++;
    }

    // Called by the update service when an image is complete. It must not take serviceMutex:
    // StartService and StopServices hold that lock while they stop a service, and the two could
    // wait for each other.
    void OnImage(int nId, const std::vector<uint8_t>& image, const std::string& md5Hex)
    {
        std::string strAddr;
        {
            std::lock_guard<std::mutex> lock(mutex);
            UNIT_SLOT& slot = Slot(nId);
            slot.images.push_back(image);
            slot.qwImageBytes += image.size();
            // The oldest go first; the newest stays even when it alone is at the limit.
            while (slot.images.size() > 1 && (slot.images.size() > SIM_RECORD_LIMIT ||
                                              slot.qwImageBytes > static_cast<uint64_t>(SIM_IMAGE_LIMIT))) {
                // Subtracted before the erase, after which front() is a different image.
                slot.qwImageBytes -= slot.images.front().size();
                slot.images.erase(slot.images.begin());
                slot.qwImagesDropped++;
            }
            // The unit restarts with the new firmware.
            if (slot.unit.nVersionAfterUpdate >= 0) {
                // The discovery reply has one byte for the version, so it stops at 255, while
                // nSketchVersion keeps the full number: 300 gives 255 and 300. A negative
                // nVersionAfterUpdate leaves both as they were.
                slot.unit.byVersion = static_cast<uint8_t>(std::min(slot.unit.nVersionAfterUpdate, 255));
                slot.unit.nSketchVersion = slot.unit.nVersionAfterUpdate;
            }
            // A restart time of 1500 at tick 10000 keeps the unit silent until 11500; 0 changes
            // nothing, so it goes on answering. Only new discovery requests are affected: replies
            // already queued still go out.
            if (slot.unit.nRestartMs < 0)
                slot.qwSilentUntil = UINT64_MAX;
            else if (slot.unit.nRestartMs > 0)
                slot.qwSilentUntil = TickCountMs() + static_cast<uint64_t>(slot.unit.nRestartMs);
            // Copied so that the event below can be told after mutex is released.
            strAddr = slot.unit.strAddr;
            cv.notify_all();
        }
        // The digest lets a test outside this process tell which image arrived.
        Event(strAddr + ": image of " + std::to_string(image.size()) + " bytes received, MD5 " + md5Hex);
    }

    // ---- the units' command servers and update services ----

    // A new unit's slot, with its command server reporting to the records.
    std::unique_ptr<UNIT_SLOT> MakeSlot(int nId, const SIM_UNIT& unit)
    {
        // AddUnit calls this with mutex held and passes the index the slot is about to get, so the
        // id kept in the callbacks leads back to this slot.
        auto pSlot = std::make_unique<UNIT_SLOT>();
        pSlot->unit = unit;
        SIM_COMMAND_SINK sink;
        sink.onCommand = [this, nId](const SIM_COMMAND& record, SIM_UNIT* pUnit) {
            return OnCommand(nId, record, pUnit);
        };
        sink.onMoreBytes = [this, nId](uint64_t qwRecord, const char* pBytes, size_t nBytes, bool bOverLimit) {
            OnMoreBytes(nId, qwRecord, pBytes, nBytes, bOverLimit);
        };
        sink.onClosed = [this, nId](uint64_t qwRecord, uint64_t qwClosedMs) {
            OnCommandClosed(nId, qwRecord, qwClosedMs);
        };
        sink.onRefused = [this, nId] { OnRefused(nId); };
        sink.onEvent = [this](const std::string& text) { Event(text); };
        // The loop joins the connection's thread.
        sink.onConnectionDone = [this] { Wake(); };
        // Every unit gets a server, even one that refuses commands; only its listener opens and
        // closes. The pointer is therefore used elsewhere without a null check.
        pSlot->commandServer = std::make_unique<CCommandServer>(std::move(sink));
        return pSlot;
    }

    // Opens or closes the command-port listeners to match the units. Runs on the
    // poll thread, or before it starts and after it ends.
    void ReconcileListeners()
    {
        // Each pass visits all units, changed or not, and hands Listen() the present address,
        // which is how a new strAddr reaches the server.
        std::lock_guard<std::mutex> lock(mutex);
        for (auto& pSlot : units) {
            UNIT_SLOT& slot = *pSlot;
            if (slot.unit.eCommandFault == SIM_COMMAND_REFUSE) {
                slot.commandServer->CloseListener();
                slot.nListenError = 0;
            } else {
                slot.nListenError = slot.commandServer->Listen(slot.unit.strAddr, config.wCommandPort);
            }
        }
        // A caller stores its change before it raises qwRequested, so this pass has covered every
        // request counted so far. If requests 4 and 5 both came in before it, it sets 5 and
        // releases both callers.
        qwApplied = qwRequested;
        cv.notify_all();
    }

    // Asks the poll thread to reconcile and waits for it. Called with the lock held.
    void ApplyListeners(std::unique_lock<std::mutex>& lock)
    {
        // While nothing runs there is no thread to ask; Start() reconciles the listeners itself.
        if (!bRunning)
            return;
        const uint64_t qwWanted = ++qwRequested;
        Wake();
        // The wait releases mutex, which ReconcileListeners needs. bStop ends it as well, because
        // a loop that is stopping makes no further pass.
        cv.wait(lock, [&] { return qwApplied >= qwWanted || bStop; });
    }

    void StopCommandServers()
    {
        // The servers are collected under mutex but stopped without it: their connections report
        // through OnCommand and the like, which need that lock to finish.
        std::vector<CCommandServer*> servers;
        {
            std::lock_guard<std::mutex> lock(mutex);
            for (auto& pSlot : units)
                servers.push_back(pSlot->commandServer.get());
        }
        for (CCommandServer* pServer : servers)
            pServer->Stop();
    }

    int StartService(int nId)
    {
        std::lock_guard<std::mutex> serviceLock(serviceMutex);
        UNIT_SLOT* pSlot;
        // Start() below works from this copy, so mutex is free when the new service calls OnImage.
        SIM_UNIT unit;
        {
            std::lock_guard<std::mutex> lock(mutex);
            pSlot = &Slot(nId);
            unit = pSlot->unit;
        }
        UNIT_SLOT& slot = *pSlot;
        if (slot.service) {
            // The old service goes first, since the new one may need the same address and port.
            // This also serves to turn a service off: with bUpdateService false the method ends
            // here with 0.
            slot.service->Stop();
            slot.service.reset();
        }
        if (!unit.bUpdateService)
            return 0;
        auto pService = std::make_unique<CUpdateService>();
        int rc = pService->Start(unit.strAddr, config.wUpdatePort, unit.update,
                                 [this, nId](const std::vector<uint8_t>& image, const std::string& md5Hex) {
                                     OnImage(nId, image, md5Hex);
                                 });
        if (rc != 0)
            return rc;
        // Stored only once it has started; after a failure the slot has no service, and
        // UpdateRecord returns an empty record.
        slot.service = std::move(pService);
        return 0;
    }

    void StopServices()
    {
        std::lock_guard<std::mutex> serviceLock(serviceMutex);
        // As with the command servers, mutex is released before the services are stopped, because
        // OnImage needs it. serviceMutex stays held, so no service can be started in between.
        std::vector<UNIT_SLOT*> slots;
        {
            std::lock_guard<std::mutex> lock(mutex);
            for (auto& pSlot : units)
                slots.push_back(pSlot.get());
        }
        for (UNIT_SLOT* pSlot : slots) {
            if (pSlot->service) {
                pSlot->service->Stop();
                pSlot->service.reset();
            }
        }
    }

    // ---- the loop ----

    void Loop()
    {
        std::vector<SOCK_WAIT> fds;
        std::vector<CCommandServer*> listening;   // the server of each listener entry
        std::vector<CCommandServer*> all;
        // The wait list is built anew on each turn, because units may have been added and
        // listeners opened or closed since the last one.
        for (;;) {
            {
                std::unique_lock<std::mutex> lock(mutex);
                if (bStop)
                    break;
                // Only the comparison is made under the lock; ReconcileListeners takes mutex
                // itself, and locking it twice on one thread would hang.
                const bool bReconcile = qwApplied != qwRequested;
                lock.unlock();
                if (bReconcile)
                    ReconcileListeners();
            }
            fds.clear();
            listening.clear();
            all.clear();
            // The discovery socket is always entry 0, so the listener at fds[k] belongs to
            // listening[k - 1].
            fds.push_back({&discovery.Socket()});
            {
                std::lock_guard<std::mutex> lock(mutex);
                for (auto& pSlot : units) {
                    // Servers without a listener are included, since connections accepted before
                    // it closed still have to be reaped.
                    all.push_back(pSlot->commandServer.get());
                    if (pSlot->commandServer->Listening()) {
                        fds.push_back({&pSlot->commandServer->Listener()});
                        listening.push_back(pSlot->commandServer.get());
                    }
                }
            }
            // The timeout covers only queued replies and the summary of untold requests. Anything
            // else the loop should notice, such as a stop, a listener change or a finished
            // connection, has to call Wake().
            const int rc = SockWaitAny(fds.data(), fds.size(), &wake, discovery.NextDueMs());
            if (rc < 0)
                break;
            // Cleared before the flags are read at the top of the loop. Callers set their flag
            // first and wake afterwards, so a wake-up swallowed here has its flag seen on the next
            // turn, and a later one ends the next wait.
            wake.Clear();
            if (rc > 0) {
                if (fds[0].bReady)
                    discovery.Receive();
                for (size_t k = 1; k < fds.size(); ++k) {
                    if (fds[k].bReady)
                        listening[k - 1]->AcceptAll();
                }
            }
            // Done on every turn and not only after a timeout, so that steady traffic cannot hold
            // back replies that are due.
            discovery.SendDue();
            for (CCommandServer* pServer : all)
                pServer->Reap();
        }
        // Comes before the lock below, because it may call the host's onEvent, which is free to
        // query the simulator.
        discovery.Finish();
        // The listeners belong to this thread: close them before it ends.
        std::lock_guard<std::mutex> lock(mutex);
        for (auto& pSlot : units)
            pSlot->commandServer->CloseListener();
    }
};

// ---- CSimulator ----

CSimulator::CSimulator() : m_p(std::make_unique<STATE>()) {}

CSimulator::~CSimulator()
{
    // Returns at once if nothing runs. Otherwise the loop must be joined here, since destroying a
    // std::thread that is still joinable ends the program.
    Stop();
}

// The id is the unit's index and stays the same for good. Before Start() the unit is only stored
// and pnError is not written. In a running simulator its service and listener are opened at once;
// on an error the result is -1, though the slot stays in the list and keeps its number.
int CSimulator::AddUnit(const SIM_UNIT& unit, int* pnError)
{
    int nId;
    bool bRunning;
    {
        std::lock_guard<std::mutex> lock(m_p->mutex);
        nId = static_cast<int>(m_p->units.size());
        m_p->units.push_back(m_p->MakeSlot(nId, unit));
        bRunning = m_p->bRunning;
    }
    if (!bRunning)
        return nId;
    // Called without mutex, as StartService takes serviceMutex first and then mutex.
    int rc = m_p->StartService(nId);
    std::unique_lock<std::mutex> lock(m_p->mutex);
    m_p->ApplyListeners(lock);
    // ApplyListeners has waited for the poll thread, so nListenError is up to date. An error of
    // the service takes precedence over it.
    if (rc == 0)
        rc = m_p->units[static_cast<size_t>(nId)]->nListenError;
    if (pnError != nullptr)
        *pnError = rc;
    return rc == 0 ? nId : -1;
}

int CSimulator::Start(const SIM_CONFIG& config)
{
    STATE& st = *m_p;
    {
        std::lock_guard<std::mutex> lock(st.mutex);
        if (st.bRunning)
            return WSAEALREADY;
        st.config = config;
        // Still true after an earlier Stop(); left so, the new loop would end on its first turn.
        st.bStop = false;
        SockRaiseSocketLimit(st.units.size() * 8 + 256);   // a few hundred units with their connections
    }
    // Every failure below goes through this, whichever parts are open by then. Stop() could not do
    // the work, because bRunning is still false and it would return at once.
    auto fail = [&st](int rc) {
        st.StopServices();
        st.StopCommandServers();
        st.discovery.Close();
        st.wake.Close();
        return rc;
    };

    if (int rc = st.wake.Open(); rc != 0)
        return fail(rc);
    SIM_DISCOVERY_SINK sink;
    sink.onRequest = [&st](const SIM_REQUEST& req, std::vector<SIM_DISCOVERY_REPLY>* pReplies) {
        st.OnRequest(req, pReplies);
    };
    sink.repeatMs = [&st](size_t nUnit) { return st.RepeatMs(nUnit); };
    sink.onEvent = [&st](const std::string& text) { st.Event(text); };
    int rc = st.discovery.Open(config.strListenAddr, config.wDiscoveryPort, config.strSegmentAddr,
                               config.nSegmentBits, std::move(sink));
    if (rc != 0)
        return fail(rc);
    {
        // With port 0 in the config this is the port the system chose.
        std::lock_guard<std::mutex> lock(st.mutex);
        st.wDiscoveryPort = st.discovery.Port();
    }

    // No poll thread exists yet, so this thread may handle the listeners. All units are tried, and
    // the loop below picks the first error in the order of the units.
    st.ReconcileListeners();
    size_t nUnits;
    {
        std::lock_guard<std::mutex> lock(st.mutex);
        nUnits = st.units.size();
        for (auto& pSlot : st.units) {
            if (rc == 0)
                rc = pSlot->nListenError;
        }
    }
    if (rc != 0)
        return fail(rc);
    for (size_t i = 0; i < nUnits; ++i) {
        rc = st.StartService(static_cast<int>(i));
        if (rc != 0)
            return fail(rc);
    }
    {
        // Set before the thread starts: a change made in between raises qwRequested and waits, and
        // the loop carries it out on its first turn.
        std::lock_guard<std::mutex> lock(st.mutex);
        st.bRunning = true;
    }
    st.loop = std::thread([&st] { st.Loop(); });
    return 0;
}

void CSimulator::Stop()
{
    STATE& st = *m_p;
    {
        std::lock_guard<std::mutex> lock(st.mutex);
        if (!st.bRunning)
            return;
        // Set under mutex and announced, so that a caller waiting in ApplyListeners gets away.
        st.bStop = true;
        st.cv.notify_all();
    }
    st.Wake();
    // The loop has to end first: only then may this thread touch the discovery socket. Stopping
    // the command servers and services comes next, while the wake-up their connections use is
    // still open.
    if (st.loop.joinable())
        st.loop.join();
    st.StopCommandServers();
    st.StopServices();
    st.discovery.Close();
    st.wake.Close();
    std::lock_guard<std::mutex> lock(st.mutex);
    // Cleared last, so that Start() refuses with WSAEALREADY until everything is closed. Units and
    // records are kept and can still be read.
    st.bRunning = false;
}

bool CSimulator::Running() const
{
    std::lock_guard<std::mutex> lock(m_p->mutex);
    return m_p->bRunning;
}

uint16_t CSimulator::DiscoveryPort() const
{
    std::lock_guard<std::mutex> lock(m_p->mutex);
    return m_p->wDiscoveryPort;
}

UNIT_ENDPOINTS CSimulator::Endpoints() const
{
    std::lock_guard<std::mutex> lock(m_p->mutex);
    // Only the discovery port is read back from its socket; the other two are handed on as the
    // latest Start() was given them.
    UNIT_ENDPOINTS e;
    e.wDiscoveryPort = m_p->wDiscoveryPort;
    e.wCommandPort = m_p->config.wCommandPort;
    e.wUpdatePort = m_p->config.wUpdatePort;
    return e;
}

int CSimulator::UnitCount() const
{
    std::lock_guard<std::mutex> lock(m_p->mutex);
    return static_cast<int>(m_p->units.size());
}

SIM_UNIT CSimulator::Unit(int nId) const
{
    std::lock_guard<std::mutex> lock(m_p->mutex);
    // An unknown id gives a default unit, not an error. The result is a copy, so changes have to
    // go through UpdateUnit.
    if (nId < 0 || static_cast<size_t>(nId) >= m_p->units.size())
        return SIM_UNIT{};
    return m_p->units[static_cast<size_t>(nId)]->unit;
}

int CSimulator::UpdateUnit(int nId, const std::function<void(SIM_UNIT& unit)>& change)
{
    STATE& st = *m_p;
    bool bRestartService;
    bool bRunning;
    {
        std::lock_guard<std::mutex> lock(st.mutex);
        if (nId < 0 || static_cast<size_t>(nId) >= st.units.size())
            return WSAEINVAL;
        SIM_UNIT& unit = st.units[static_cast<size_t>(nId)]->unit;
        const std::string strOldAddr = unit.strAddr;
        const bool bOldService = unit.bUpdateService;
        // Runs with mutex held, so the function passed in must not call the simulator, or it would
        // lock mutex twice.
        change(unit);
        // Only a new address or the service's switch restarts the service, which spares a running
        // update from unrelated changes. A new update config stored this way waits for the next
        // start of the service; SetUpdateConfig restarts it at once. What the discovery reads
        // applies from the next request.
        bRestartService = unit.strAddr != strOldAddr || unit.bUpdateService != bOldService;
        bRunning = st.bRunning;
    }
    if (!bRunning)
        return 0;
    int rc = bRestartService ? st.StartService(nId) : 0;
    std::unique_lock<std::mutex> lock(st.mutex);
    st.ApplyListeners(lock);
    // The service's error goes before the listener's, as in AddUnit.
    return rc != 0 ? rc : st.units[static_cast<size_t>(nId)]->nListenError;
}

int CSimulator::SetUpdateConfig(int nId, const SIM_UPDATE_CONFIG& config)
{
    bool bRunning;
    {
        std::lock_guard<std::mutex> lock(m_p->mutex);
        if (nId < 0 || static_cast<size_t>(nId) >= m_p->units.size())
            return WSAEINVAL;
        m_p->units[static_cast<size_t>(nId)]->unit.update = config;
        bRunning = m_p->bRunning;
    }
    // Always restarts the service, even with an equal config, so UpdateRecord reads from the new
    // service afterwards.
    return bRunning ? m_p->StartService(nId) : 0;
}

std::vector<SIM_REQUEST> CSimulator::Requests() const
{
    std::lock_guard<std::mutex> lock(m_p->mutex);
    // A copy, because the poll thread goes on appending.
    return m_p->requests;
}

uint64_t CSimulator::RequestsDropped() const
{
    std::lock_guard<std::mutex> lock(m_p->mutex);
    return m_p->qwRequestsDropped;
}

std::vector<std::string> CSimulator::Commands(int nId) const
{
    std::vector<std::string> out;
    // CommandLog takes the lock and returns a copy, so mutex must not be locked here as well.
    for (const SIM_COMMAND& c : CommandLog(nId))
        out.push_back(c.bytes);
    return out;
}

std::vector<SIM_COMMAND> CSimulator::CommandLog(int nId) const
{
    std::lock_guard<std::mutex> lock(m_p->mutex);
    if (nId < 0 || static_cast<size_t>(nId) >= m_p->units.size())
        return {};
    return m_p->units[static_cast<size_t>(nId)]->commands;
}

uint64_t CSimulator::CommandsDropped(int nId) const
{
    std::lock_guard<std::mutex> lock(m_p->mutex);
    if (nId < 0 || static_cast<size_t>(nId) >= m_p->units.size())
        return 0;
    return m_p->units[static_cast<size_t>(nId)]->qwCommandsDropped;
}

uint64_t CSimulator::ConnectionsRefused(int nId) const
{
    std::lock_guard<std::mutex> lock(m_p->mutex);
    if (nId < 0 || static_cast<size_t>(nId) >= m_p->units.size())
        return 0;
    return m_p->units[static_cast<size_t>(nId)]->qwConnectionsRefused;
}

bool CSimulator::WaitForCommands(int nId, size_t nCount, int nTimeoutMs) const
{
    std::unique_lock<std::mutex> lock(m_p->mutex);
    if (nId < 0 || static_cast<size_t>(nId) >= m_p->units.size())
        return false;
    const UNIT_SLOT& slot = *m_p->units[static_cast<size_t>(nId)];
    // Counts all commands since the last ClearRecords(), those before this call and those dropped
    // included. With a limit of 10, the twelfth command leaves 2 dropped and 10 kept, which
    // satisfies an nCount of 12. The wait releases mutex, and the slot reference stays good
    // meanwhile.
    return m_p->cv.wait_for(lock, std::chrono::milliseconds(nTimeoutMs),
                            [&] { return slot.qwCommandsDropped + slot.commands.size() >= nCount; });
}

bool CSimulator::WaitForFreeConnection(int nId, int nTimeoutMs) const
{
    // UnitCount() locks mutex itself, so the check comes before the lock below.
    if (nId < 0 || nId >= UnitCount())
        return false;
    CCommandServer* pServer = nullptr;
    {
        std::lock_guard<std::mutex> lock(m_p->mutex);
        pServer = m_p->units[static_cast<size_t>(nId)]->commandServer.get();
    }
    // Waits with mutex released, since connections need it to report before they finish.
    return pServer->WaitForFreeConnection(nTimeoutMs);
}

bool CSimulator::WaitForFreeSession(int nId, int nTimeoutMs) const
{
    if (nId < 0 || nId >= UnitCount())
        return false;
    UNIT_SLOT* pSlot = nullptr;
    {
        std::lock_guard<std::mutex> lock(m_p->mutex);
        pSlot = m_p->units[static_cast<size_t>(nId)].get();
    }
    // The update service's own threads never take this lock, so waiting under it holds nothing up.
    std::lock_guard<std::mutex> serviceLock(m_p->serviceMutex);
    // Holding serviceMutex keeps StartService from replacing the service during the wait. A unit
    // without a service gives false at once.
    return pSlot->service && pSlot->service->WaitForFreeSession(nTimeoutMs);
}

std::vector<std::vector<uint8_t>> CSimulator::Images(int nId) const
{
    std::lock_guard<std::mutex> lock(m_p->mutex);
    if (nId < 0 || static_cast<size_t>(nId) >= m_p->units.size())
        return {};
    return m_p->units[static_cast<size_t>(nId)]->images;
}

uint64_t CSimulator::ImagesDropped(int nId) const
{
    std::lock_guard<std::mutex> lock(m_p->mutex);
    if (nId < 0 || static_cast<size_t>(nId) >= m_p->units.size())
        return 0;
    return m_p->units[static_cast<size_t>(nId)]->qwImagesDropped;
}

bool CSimulator::WaitForImages(int nId, size_t nCount, int nTimeoutMs) const
{
    std::unique_lock<std::mutex> lock(m_p->mutex);
    if (nId < 0 || static_cast<size_t>(nId) >= m_p->units.size())
        return false;
    const UNIT_SLOT& slot = *m_p->units[static_cast<size_t>(nId)];
    // Counts like WaitForCommands. OnImage stores the image, the new version and the silence under
    // one lock, so when this returns true, Unit() already shows the version after the update.
    return m_p->cv.wait_for(lock, std::chrono::milliseconds(nTimeoutMs),
                            [&] { return slot.qwImagesDropped + slot.images.size() >= nCount; });
}

SIM_UPDATE_RECORD CSimulator::UpdateRecord(int nId) const
{
    // The slot is looked up under mutex, which is released before serviceMutex is taken; holding
    // on to it would reverse the order of the locks.
    UNIT_SLOT* pSlot = nullptr;
    {
        std::lock_guard<std::mutex> lock(m_p->mutex);
        if (nId < 0 || static_cast<size_t>(nId) >= m_p->units.size())
            return {};
        pSlot = m_p->units[static_cast<size_t>(nId)].get();
    }
    std::lock_guard<std::mutex> serviceLock(m_p->serviceMutex);
    return pSlot->service ? pSlot->service->Record() : SIM_UPDATE_RECORD{};
}

void CSimulator::ClearRecords()
{
    // Clears records and their counts only. The units, a silence after a restart and the update
    // services' own records stay, and the waits count from 0 again.
    std::lock_guard<std::mutex> lock(m_p->mutex);
    m_p->requests.clear();
    m_p->qwRequestsDropped = 0;
    for (auto& pSlot : m_p->units) {
        // A connection still open keeps appending to its own record only, which is gone.
        pSlot->qwCommandBase += pSlot->commands.size();
        // The base was moved on before this: with base 6 and three records it is now 9, so late
        // bytes for number 8 find nothing and the next command becomes 9.
        pSlot->commands.clear();
        pSlot->qwCommandsDropped = 0;
        pSlot->images.clear();
        pSlot->qwImageBytes = 0;
        pSlot->qwImagesDropped = 0;
        pSlot->qwConnectionsRefused = 0;
    }
}
