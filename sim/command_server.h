#pragma once
// The server of a simulated unit's text command port: a TCP listener at the
// unit's address; each connection sends one command line ("VER", "DUMP" or
// "RSSI", LF and a zero byte), gets the unit's answer and is closed gracefully.
// It can be told to misbehave (refuse, stay silent, close early, answer byte by
// byte, LF-only line ends). The simulator's loop accepts the connections; each
// is served on a thread of its own, and the simulator keeps what they sent.
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>

#include "net/socket.h"

struct SIM_UNIT;

// Limits that keep a unit bounded whatever its clients send.
constexpr int SIM_CONNECTION_LIMIT = 8;             // command connections served at once per unit; more are closed at once
constexpr size_t SIM_COMMAND_BYTES_LIMIT = 4096;    // bytes kept per command connection; one that sends more is closed

enum SIM_COMMAND_FAULT : int {
    SIM_COMMAND_OK = 0,
    SIM_COMMAND_REFUSE,            // nobody listens: connections are refused
    SIM_COMMAND_SILENT,            // accepts, reads the command and never answers
    SIM_COMMAND_CLOSE_EARLY,       // closes after nCloseAfterBytes bytes of the answer
};

// Which commands a command fault, the byte delay or the LF-only line ends apply to.
enum : unsigned {
    SIM_CMD_VER = 1u,
    SIM_CMD_DUMP = 2u,
    SIM_CMD_RSSI = 4u,
    SIM_CMD_ALL = 7u,
};

enum SIM_DUMP_FAULT : int {
    SIM_DUMP_OK = 0,
    SIM_DUMP_NO_MODEL,             // the dump names no "MODEL"
    SIM_DUMP_OVERSIZE,             // "MODEL" and "ID" first, then filler past 4096 bytes, no end mark
};

struct SIM_COMMAND {
    std::string bytes;                      // everything the client sent on the connection
    sockaddr_in saFrom;                     // the client's end of the connection
    bool bOverLimit = false;                // it sent more than SIM_COMMAND_BYTES_LIMIT: the rest was not
                                            // kept and the unit closed the connection
    uint64_t qwOpenedMs = 0;                // tick count when the unit took the connection
    uint64_t qwClosedMs = 0;                // tick count when the connection ended (0: still open)
};

// What a command server asks of its host. Called from the connections' threads,
// except onRefused (the loop's thread).
struct SIM_COMMAND_SINK {
    // The command of a connection came in: keep the record, set *pUnit to the
    // unit as it is now (its answer goes back) and return the record's number
    // for what follows.
    std::function<uint64_t(const SIM_COMMAND& record, SIM_UNIT* pUnit)> onCommand;
    // Bytes the client sent after the answer belong to record qwRecord too;
    // bOverLimit: they reached SIM_COMMAND_BYTES_LIMIT and the rest is not kept.
    std::function<void(uint64_t qwRecord, const char* pBytes, size_t nBytes, bool bOverLimit)> onMoreBytes;
    // The connection of record qwRecord ended at this tick count.
    std::function<void(uint64_t qwRecord, uint64_t qwClosedMs)> onClosed;
    // A connection is about to be closed unread: SIM_CONNECTION_LIMIT were being served.
    std::function<void()> onRefused;
    std::function<void(const std::string& text)> onEvent;
    // A connection's thread has ended: Reap can join it.
    std::function<void()> onConnectionDone;
};

class CCommandServer {
public:
    explicit CCommandServer(SIM_COMMAND_SINK sink);
    // Stops first.
    ~CCommandServer();
    CCommandServer(const CCommandServer&) = delete;
    CCommandServer& operator=(const CCommandServer&) = delete;

    // The listener (on the loop's thread, or while the loop does not run).
    // Listen replaces a listener at another address; 0 or the socket error number.
    int Listen(const std::string& addr, uint16_t wPort);
    void CloseListener();
    bool Listening() const { return m_listener.Valid(); }
    const CSocket& Listener() const { return m_listener; }

    // Takes every connection waiting on the listener (the loop's thread).
    void AcceptAll();
    // Joins the connections' threads that have ended.
    void Reap();
    // Ends every connection at once, joins their threads and closes the
    // listener. Call it once the loop that accepts has ended; Listen starts
    // the server again.
    void Stop();

    // Waits until fewer than SIM_CONNECTION_LIMIT connections are served, so
    // that the next one is. False on time-out.
    bool WaitForFreeConnection(int nTimeoutMs) const;

private:
    struct CONNECTION {
        std::thread thread;
        std::shared_ptr<bool> pDone;        // guarded by m_mutex
    };

    void Serve(CSocket& s);
    void Answer(const CSocket& s, SIM_UNIT unit, unsigned uBit);
    void FinishConnection(CSocket& s, uint64_t qwRecord, const std::string& strAddr, size_t nKept, bool bEarly);
    bool WaitReadable(const CSocket& s, int nMs) const;
    bool Sleep(int nMs) const;
    bool Stopping() const;

    SIM_COMMAND_SINK m_sink;
    CSocket m_listener;                     // the loop's thread
    std::string m_strListenAddr;

    mutable std::mutex m_mutex;
    mutable std::condition_variable m_cv;   // a connection ended, or the server stops
    bool m_bStop = false;
    int m_nConnections = 0;                 // served now
    std::list<CONNECTION> m_connections;
    std::set<const CSocket*> m_sockets;     // of the connections served, for Stop
};

// The answers as a unit builds them (also for tests that want to compare).
std::string BuildVerAnswer(const SIM_UNIT& unit);
std::string BuildDumpAnswer(const SIM_UNIT& unit);
std::string BuildRssiAnswer(const SIM_UNIT& unit);
