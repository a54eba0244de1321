#pragma once
// The simulated units' discovery: one datagram socket that takes every request
// of the segment, and the replies each unit owes it, sent from the unit's own
// address once their delay is up (and again, for a unit that repeats itself).
// It runs on the simulator's loop; the simulator keeps the units and the records.
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "net/socket.h"

struct SIM_UNIT;

constexpr int SIM_REPLY_SIZE = 30;

enum SIM_DISCOVERY_FAULT : int {
    SIM_DISCOVERY_OK = 0,
    SIM_DISCOVERY_SILENT,          // no answer at all
    SIM_DISCOVERY_SHORT,           // a 29-byte datagram
    SIM_DISCOVERY_LONG,            // a 31-byte datagram (the first 30 bytes are a valid reply)
};

struct SIM_REQUEST {
    std::vector<uint8_t> bytes;             // the whole datagram as received
    sockaddr_in saFrom;
    bool bAnswered;                         // false when it came from outside the segment
};

// One unit's reply to a request.
struct SIM_DISCOVERY_REPLY {
    size_t nUnit = 0;                       // the unit, asked again for its repeat interval
    std::string strFromAddr;                // the unit's own address
    int nDelayMs = 0;                       // the reply leaves this long after the request
    std::vector<uint8_t> bytes;
};

// What the responder asks of its host, always from the loop's thread.
struct SIM_DISCOVERY_SINK {
    // A request came in: keep it, and for one from the segment add the replies of
    // the units that answer it now.
    std::function<void(const SIM_REQUEST& request, std::vector<SIM_DISCOVERY_REPLY>* pReplies)> onRequest;
    // The unit's repeat interval as it is now; 0 or less: the reply just sent was its last.
    std::function<int(size_t nUnit)> repeatMs;
    std::function<void(const std::string& text)> onEvent;
};

class CDiscoveryResponder {
public:
    // Binds the request socket (wPort 0: an ephemeral one). Only requests from
    // strSegmentAddr/nSegmentBits are answered. 0 or the socket error number.
    int Open(const std::string& strListenAddr, uint16_t wPort, const std::string& strSegmentAddr, int nSegmentBits,
             SIM_DISCOVERY_SINK sink);
    void Close();

    // What the loop waits on, and the port in use.
    const CSocket& Socket() const { return m_socket; }
    uint16_t Port() const { return m_wPort; }

    // Takes one request off the socket, when there is one.
    void Receive();
    // Sends the replies that are due, and tells what the event window held back.
    void SendDue();
    // Milliseconds until the next reply or event is due; -1: none is.
    int NextDueMs() const;
    // At the end of the loop: tells the requests not yet told and drops the replies not sent.
    void Finish();

private:
    struct PENDING_REPLY {
        uint64_t qwDue;
        SIM_DISCOVERY_REPLY reply;
        sockaddr_in saTo;
    };

    bool InSegment(const sockaddr_in& from) const;
    void TellRequest(const sockaddr_in& from, const uint8_t* p, size_t n, bool bAnswered);
    void TellUntoldIfDue(bool bLast);

    CSocket m_socket;
    uint16_t m_wPort = 0;
    std::string m_strSegmentAddr;
    int m_nSegmentBits = 32;
    SIM_DISCOVERY_SINK m_sink;
    std::vector<PENDING_REPLY> m_pending;
    // The requests' events: this window's start, the events it told, and what it
    // received without telling it one by one.
    uint64_t m_qwEventWindow = 0;
    int m_nEventsTold = 0;
    uint64_t m_qwUntoldRequests = 0;
    uint64_t m_qwUntoldBytes = 0;
};

// The reply as the unit builds it (also for tests that want to compare).
std::vector<uint8_t> BuildDiscoveryReply(const SIM_UNIT& unit);
