#pragma once
// Simulated units on the network: each one answers the discovery from its own
// address, runs the text command port and the update service, and can be told
// to misbehave in the ways real units and networks do. One simulator hosts any
// number of units on one poll loop; tests run it in-process, quivo-unit-sim
// runs it as a program. Each protocol has a file of its own (the discovery
// responder, the command port, the update service); the simulator keeps the
// units, runs the loop and keeps the records of what each unit received.
// Records are capped at SIM_RECORD_LIMIT of each kind (update_service.h).
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "discovery/unit_endpoints.h"
#include "net/sockaddr.h"
#include "sim/command_server.h"
#include "sim/discovery_responder.h"
#include "sim/update_service.h"

// One unit. Every field may be changed while the simulator runs (UpdateUnit).
struct SIM_UNIT {
    std::string strAddr = "127.0.0.11";     // the unit's own address

    // Discovery reply.
    char chType = 'L';                      // byte 9
    uint8_t byVersion = 105;                // byte 4, version times 100
    uint8_t byTextVersion = 1;              // byte 5
    uint8_t byModel = 0;                    // byte 6
    uint8_t byMode = 0;                     // byte 7
    uint8_t byPassword = 0;                 // byte 10
    uint8_t abMac[6] = {0x00, 0x11, 0x22, 0x33, 0x44, 0x55};   // bytes 24..29
    char chMarker = '_';                    // byte 8
    SIM_DISCOVERY_FAULT eDiscoveryFault = SIM_DISCOVERY_OK;
    int nReplyDelayMs = 0;                  // the answer leaves this long after the request
    // The answer to each request goes out again every this many ms, without end
    // (a sender that never falls silent); 0: once. Setting it to 0 ends the repeats.
    int nRepeatMs = 0;
    std::optional<std::string> rawReply;    // sent instead of the built reply

    // Command port answers built from these values.
    int nSketchVersion = -1;                // "SKETCH VER : "; -1: byVersion
    int nTextVersion = -1;                  // "TEXT VER : "; -1: byTextVersion
    int nDumpModel = -1;                    // "MODEL"; -1: byModel
    int nDumpId = -1;                       // "ID"; -1: byMode
    int nRssi = -61;                        // "RSSI : "
    // Raw answers for odd cases, sent instead of the built ones.
    std::optional<std::string> rawVer;
    std::optional<std::string> rawDump;
    std::optional<std::string> rawRssi;

    // Command port faults.
    SIM_COMMAND_FAULT eCommandFault = SIM_COMMAND_OK;
    unsigned uFaultCommands = SIM_CMD_ALL;  // the commands that eCommandFault, nByteDelayMs and bLfOnly touch
    int nCloseAfterBytes = 0;               // SIM_COMMAND_CLOSE_EARLY: bytes sent before closing
    int nByteDelayMs = 0;                   // a pause before each byte of the answer
    bool bLfOnly = false;                   // built answers end their lines with LF only
    SIM_DUMP_FAULT eDumpFault = SIM_DUMP_OK;

    // Update service. Applied when the unit is added; SetUpdateConfig changes it later.
    bool bUpdateService = true;
    SIM_UPDATE_CONFIG update;
    // After an image has been received the unit "restarts" with this version
    // (times 100; -1 keeps the old one): the discovery reply and the VER answer report it.
    int nVersionAfterUpdate = -1;
    // After an image has been received the unit restarts: it answers no discovery
    // request for this long (0: it is back at once; -1: it never comes back).
    int nRestartMs = 0;
};

struct SIM_CONFIG {
    // Where discovery requests are received. A socket bound to a 127.x address
    // does not see broadcasts, so the default is the wildcard address.
    std::string strListenAddr = "0.0.0.0";
    uint16_t wDiscoveryPort = 0;            // 0: an ephemeral port, see DiscoveryPort()
    uint16_t wCommandPort = COMMAND_PORT;   // at each unit's own address
    uint16_t wUpdatePort = UPDATE_PORT;     // at each unit's own address
    // Requests from outside this segment are not answered.
    std::string strSegmentAddr = "127.0.0.0";
    int nSegmentBits = 8;
    // Called for everything the simulator receives, from its own threads; it must
    // not call back into the simulator's UpdateUnit, AddUnit or Stop.
    std::function<void(const std::string& text)> onEvent;
};

class CSimulator {
public:
    CSimulator();
    ~CSimulator();
    CSimulator(const CSimulator&) = delete;
    CSimulator& operator=(const CSimulator&) = delete;

    // Adds a unit before or while the simulator runs. Returns its id (0, 1, ...),
    // or -1 when its ports could not be set up while running (*pnError tells
    // why; the unit keeps its place, unreachable).
    int AddUnit(const SIM_UNIT& unit, int* pnError = nullptr);
    // Binds the discovery socket and every unit's ports and starts the loop.
    // 0, or the socket library's error number (nothing is left running).
    int Start(const SIM_CONFIG& config = SIM_CONFIG{});
    // Stops everything and joins every thread. Safe to call twice.
    void Stop();
    bool Running() const;

    uint16_t DiscoveryPort() const;
    // The endpoints a search uses to reach this simulator.
    UNIT_ENDPOINTS Endpoints() const;
    int UnitCount() const;

    SIM_UNIT Unit(int nId) const;
    // Changes a unit under the simulator's lock. When it returns, a change of
    // address or command-port state has taken effect. 0 or an error number.
    int UpdateUnit(int nId, const std::function<void(SIM_UNIT& unit)>& change);
    // Restarts the unit's update service with a new configuration. 0 or an error number.
    int SetUpdateConfig(int nId, const SIM_UPDATE_CONFIG& config);

    // Records are kept up to a cap (SIM_RECORD_LIMIT of each kind); beyond it the
    // oldest go, and the ...Dropped counts tell how many went.

    // Every discovery request received, in order.
    std::vector<SIM_REQUEST> Requests() const;
    uint64_t RequestsDropped() const;
    // The exact bytes received on each command connection of the unit, in order
    // (the command line with its zero byte).
    std::vector<std::string> Commands(int nId) const;
    // The same with the client's address of each connection.
    std::vector<SIM_COMMAND> CommandLog(int nId) const;
    uint64_t CommandsDropped(int nId) const;
    // Connections the unit closed at once because SIM_CONNECTION_LIMIT were being served.
    uint64_t ConnectionsRefused(int nId) const;
    // Waits until the unit has received at least nCount commands (dropped ones
    // included). False on time-out.
    bool WaitForCommands(int nId, size_t nCount, int nTimeoutMs) const;
    // Waits until the unit serves fewer than SIM_CONNECTION_LIMIT command
    // connections, so that it serves the next one. A client sees the end of its
    // connection a moment before the unit has let go of it. False on time-out.
    bool WaitForFreeConnection(int nId, int nTimeoutMs) const;
    // Waits until the unit's update service takes another transfer (see
    // CUpdateService::WaitForFreeSession). False on time-out or without one.
    bool WaitForFreeSession(int nId, int nTimeoutMs) const;
    // The images the unit's update service received in full; older ones go once
    // the images kept add up to more than SIM_IMAGE_LIMIT bytes (the newest stays).
    std::vector<std::vector<uint8_t>> Images(int nId) const;
    uint64_t ImagesDropped(int nId) const;
    // Waits until the unit has received at least nCount images (the PC may be
    // done before the unit has checked the last one; dropped ones included). False on time-out.
    bool WaitForImages(int nId, size_t nCount, int nTimeoutMs) const;
    // What the unit's update service saw (empty when it does not run).
    SIM_UPDATE_RECORD UpdateRecord(int nId) const;
    // Forgets the requests, commands and images, and every count above.
    void ClearRecords();

private:
    struct STATE;
    std::unique_ptr<STATE> m_p;
};

// Bytes as the events show them: two hex digits each, separated by blanks.
std::string SimHexBytes(const void* pData, size_t nBytes);
