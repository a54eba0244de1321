#pragma once
// A simulated unit's network update service: UDP invitation (and challenge),
// then a TCP connection back to the PC that receives the image. It keeps what
// it saw on the wire so that tests can compare it byte for byte, and it can be
// told to misbehave in the ways real units and networks do.
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

// Limits that keep a unit's memory and threads bounded whatever its clients send.
constexpr size_t SIM_RECORD_LIMIT = 256;                 // records of each kind kept; the oldest go first
constexpr int64_t SIM_IMAGE_LIMIT = 64 * 1024 * 1024;    // a bigger announced image is refused
constexpr int SIM_UPLOAD_SESSION_LIMIT = 4;              // transfers at once; further invitations are refused
// The refusals a unit answers an invitation with when it cannot take the image.
constexpr const char* SIM_ANSWER_TOO_BIG = "ERR size";
constexpr const char* SIM_ANSWER_BUSY = "ERR busy";

enum SIM_AUTH : int {
    SIM_AUTH_NONE = 0,        // answers "OK"
    SIM_AUTH_MD5,             // "AUTH " and a 32-character nonce
    SIM_AUTH_SHA256,          // "AUTH " and a nonce of another length (64 unless strNonce says otherwise)
};

enum SIM_UPDATE_FAULT : int {
    SIM_UPDATE_OK = 0,
    SIM_UPDATE_SILENT,               // never answers the invitation
    SIM_UPDATE_BAD_ANSWER,           // answers the invitation with strBadAnswer
    SIM_UPDATE_REFUSE_AUTH,          // answers every authentication reply with "FAIL"
    SIM_UPDATE_SILENT_AFTER_REPLY,   // never answers the authentication reply
    SIM_UPDATE_NEVER_CONNECT,        // accepts the invitation, then never connects
    SIM_UPDATE_FOREIGN_FIRST,        // connects from strForeignAddr first; once the PC has closed
                                     // that one, connects from its own address
    SIM_UPDATE_STALL,                // goes quiet after nFaultAfterBlocks blocks (or at the closing answer)
    SIM_UPDATE_RESET,                // resets the connection after nFaultAfterBlocks blocks (or at the closing answer)
    SIM_UPDATE_RESET_AT_CONNECT,     // connects before it answers the invitation and resets at once
    SIM_UPDATE_EMPTY_CLOSING,        // closes the connection instead of sending the closing answer
    SIM_UPDATE_ACK_AHEAD,            // after the first block, sends every acknowledgement in one piece
                                     // and none later; after the last block the closing answer and
                                     // nAckAheadExtra more bytes. A PC that reads an acknowledgement too
                                     // big waits for bytes that never come; one that closes with bytes
                                     // unread resets the connection
    SIM_UPDATE_ANSWERS_FIRST,        // sends every acknowledgement and the closing answer with its
                                     // connection, so that they are there before the PC can send a
                                     // block, then closes without reading a byte
    SIM_UPDATE_WINDOW_SHUT,          // never reads a byte: acknowledges a block every nSlowMs (at
                                     // least 1 ms), then sends the closing answer and holds the
                                     // connection unread, so that its window shuts on the PC's blocks
};

// What the unit does once its closing answer is out.
enum SIM_AFTER_CLOSING : int {
    SIM_AFTER_CLOSE = 0,      // ends its side at once, as a unit that restarts does, and reads until
                              // the PC closes (records how, in eClose)
    SIM_AFTER_WAIT,           // keeps its side open and reads until the PC closes, then restarts
    SIM_AFTER_RESET,          // resets the connection at once
    SIM_AFTER_SILENT,         // holds the connection, reading nothing, until the service stops
    SIM_AFTER_TRICKLE,        // sends one more byte every 100 ms until the PC lets go
};

struct SIM_UPDATE_CONFIG {
    SIM_AUTH eAuth = SIM_AUTH_NONE;
    std::string strPassword;              // the unit's update password
    SIM_UPDATE_FAULT eFault = SIM_UPDATE_OK;

    // When set, the answer to every invitation, sent as it stands ("OKAY", "AUTH"
    // alone, "auth ...", a nonce with a line end). One that begins with "AUTH" is a
    // challenge whose nonce runs from its sixth character, as the PC reads it.
    std::string strAnswer;
    std::string strBadAnswer = "ERR";     // SIM_UPDATE_BAD_ANSWER
    std::string strNonce;                 // the challenge's nonce; empty: a fresh random one
    int nSlowMs = 0;                      // every answer (datagram, acknowledgement, closing) leaves this late
    int nFaultAfterBlocks = 1;            // SIM_UPDATE_STALL, SIM_UPDATE_RESET
    bool bFaultAtClosing = false;         // ... instead at the closing answer, after every acknowledgement
    std::string strForeignAddr;           // SIM_UPDATE_FOREIGN_FIRST: another local address to connect from
    // When set, an "OK" from this address reaches the PC just before each of the unit's answers.
    std::string strDecoyAddr;
    int nAckAheadExtra = 0;               // SIM_UPDATE_ACK_AHEAD: bytes beyond what the PC should read
    // Acknowledgements and the closing answer of units that do not keep to the
    // PC's read sizes. Each, when set, is sent as it stands.
    std::string strAck;                   // every acknowledgement, in place of the block's size in digits
    int nAckSplitMs = 0;                  // each acknowledgement goes in pieces this far apart ...
    int nAckPieces = 2;                   // ... this many (one byte each at most as many as it has)
    std::string strGreeting;              // sent as soon as the unit has connected, before the first block
    std::string strClosing;               // the closing answer, in place of "OK"
    SIM_AFTER_CLOSING eAfterClosing = SIM_AFTER_CLOSE;
    std::string strDecoyAnswer;           // what the decoy sends, in place of "OK"
    std::string strAuthResult;            // the result of an accepted authentication, in place of "OK"
    // When set, the receive buffer of the unit's connection (SO_RCVBUF): a window as
    // small as a real unit's keeps the PC's blocks that do not fit in the PC's queue.
    int nReceiveBufferBytes = 0;
    // Reads exactly one block at a time and acknowledges each, as a unit that
    // writes each block away does; a PC that runs ahead is not slowed down by it.
    bool bBlockByBlock = false;
    // Runs on the service's thread when an invitation arrives, before it is answered.
    std::function<void()> onInvitation;
};

// How the PC ended the connection after the closing answer (or after a fault).
enum SIM_CLOSE : int {
    SIM_CLOSE_NONE = 0,       // no connection, or the service was stopped first
    SIM_CLOSE_ORDERLY,        // an orderly close: every byte the unit sent had been read
    SIM_CLOSE_RESET,          // a reset: the PC closed with bytes unread
    SIM_CLOSE_TIMEOUT,        // the PC kept the connection open
};

// What the service saw, for tests.
struct SIM_UPDATE_RECORD {
    std::vector<std::string> datagrams;   // every datagram received, in order, as sent (the newest SIM_RECORD_LIMIT)
    uint64_t qwDatagramsDropped = 0;      // older datagrams no longer kept
    std::string strPeerAddr;              // where the last invitation came from
    uint16_t wPeerPort = 0;
    int nAuthAccepted = 0;
    int nAuthRefused = 0;
    std::string strAuthScheme;            // "MD5" or "SHA-256" of the last reply checked
    std::string strConnectedFrom;         // the local address of the last connection to the PC
    int nForeignBytes = -1;               // bytes the PC sent on the foreign connection (-1: none made)
    bool bForeignClosedByPc = false;      // the PC closed the foreign connection
    std::vector<int> blockSizes;          // bytes that arrived before each acknowledgement was due
    std::vector<uint8_t> image;           // the bytes received on the last connection
    bool bImageOk = false;                // size and MD5 of the last image matched the invitation
    int nImages = 0;                      // images received in full with the right size and MD5
    SIM_CLOSE eClose = SIM_CLOSE_NONE;
    int nTransfers = 0;                   // connections to the PC that have ended (or, silent after
                                          // the closing answer, that receive nothing more)
    bool bHolding = false;                // SIM_AFTER_SILENT: the unit still holds the connection
};

class CUpdateService {
public:
    CUpdateService();
    ~CUpdateService();
    CUpdateService(const CUpdateService&) = delete;
    CUpdateService& operator=(const CUpdateService&) = delete;

    // Listens on UDP wPort at pszAddr. onImage runs after an image was received
    // in full with the right size and MD5, with the MD5 the unit computed on what
    // arrived (lowercase hex). Returns 0 or the socket error number.
    int Start(const std::string& addr, uint16_t wPort, const SIM_UPDATE_CONFIG& config,
              std::function<void(const std::vector<uint8_t>& image, const std::string& md5Hex)> onImage = {});
    // Stops promptly and joins every thread. Safe to call twice.
    void Stop();

    // The UDP port in use (useful when Start was given 0).
    uint16_t Port() const;
    SIM_UPDATE_RECORD Record() const;
    // Waits until nCount connections to the PC have ended. False on time-out.
    bool WaitForTransfers(int nCount, int nTimeoutMs) const;
    // Waits until fewer than SIM_UPLOAD_SESSION_LIMIT transfers are under way,
    // so that the next invitation is taken. A transfer counts as ended a moment
    // before its session is let go. False on time-out.
    bool WaitForFreeSession(int nTimeoutMs) const;

private:
    struct STATE;
    std::unique_ptr<STATE> m_pState;
};

// The response the unit expects for its nonce and the PC's client nonce, computed
// the units' way (not with the PC's code). "MD5" for a 32-character nonce, else "SHA-256".
std::string SimExpectedResponse(const std::string& password, const std::string& nonce,
                                const std::string& clientNonce, std::string* pScheme = nullptr);
