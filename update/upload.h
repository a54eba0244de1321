#pragma once
// Writing one firmware image into one unit: invitation, optional authentication,
// the unit's connection back, blocks of 1024 bytes with acknowledgements.
#include <cstdint>
#include <functional>
#include <string>

#include "discovery/segment.h"
#include "update/result_codes.h"

constexpr int UPLOAD_BLOCK_SIZE = 1024;
// The log text that marks each block sent.
constexpr const char* UPLOAD_LOG_BLOCK_MARK = ".";
constexpr int UPLOAD_ANSWER_TIMEOUT_MS = 3000;
constexpr int UPLOAD_INVITATION_ATTEMPTS = 3;
constexpr int UPLOAD_CONNECT_WAIT_MS = 5000;
constexpr int UPLOAD_CONNECTION_READ_TIMEOUT_MS = 30000;
// An acknowledgement (or the closing answer) that arrives in pieces: once its
// first bytes are in, the rest is awaited this long before the exchange goes on.
constexpr int UPLOAD_ANSWER_PIECES_MS = 50;
// After its closing answer a unit sends nothing more: a byte within this time
// shows that the exchange was out of step. A unit that ends the connection ends
// the wait at once; one that stays silent costs all of it.
constexpr int UPLOAD_AFTER_CLOSING_MS = 1000;

// Where the upload reports: each log text (with its own line ends) and the
// progress position 0..100. Any of them may be empty.
// A log text that carries bytes the unit chose ("Bad Answer: %s\r\n") goes to
// logUnitText as its three parts when that is set, so that a terminal can make
// the unit's part visible and keep the line end; without it, to log whole, as received.
struct UPLOAD_SINK {
    std::function<void(const std::string& text)> log;
    std::function<void(int nPercent)> progress;
    std::function<void(const std::string& before, const std::string& unitText, const std::string& after)> logUnitText;
    // A digest of the challenge's answer could not be made: the name of the call
    // that failed, for an error box (empty: written to standard error).
    std::function<void(const std::string& text)> digestError;
};

// What is written to: the unit on its segment, with the update password that
// the write read once for it (the upload never reads the setting). The password
// is never logged.
struct WRITE_TARGET {
    SEGMENT segment;                  // the local address and the units' endpoints (their update port)
    std::string strUnitAddr;          // the unit's dotted address
    std::string strPassword;
};

// The upload's own settings.
struct UPLOAD_OPTIONS {
    uint16_t wListenPort = 0;         // the listener's port; 0 lets the system choose
    int nConnectionReadTimeoutMs = UPLOAD_CONNECTION_READ_TIMEOUT_MS;
    // The SHA-256 (64 lowercase hex digits) that the bytes sent must have, as
    // it was checked before the write (a catalog's image); empty: none. Checked
    // in the same pass as the announced MD5, before the last block goes out.
    std::string strExpectedSha256;
};

// What an upload announced and sent, for the history of writes: the image as it
// went out, never the file as it is afterwards.
struct UPLOAD_REPORT {
    bool bSized = false;              // the file's size was read
    uint64_t qwFileSize = 0;          // ... and this is it (also for a file too large to send)
    bool bAnnounced = false;          // the digest was made: the invitation carries these two
    int32_t nImageSize = 0;
    std::string strMd5;               // 32 lowercase hex digits
    uint64_t qwBytesSent = 0;         // image bytes handed to the unit's connection
};

// Runs the whole upload and returns its result code (RESULT_* or a socket error
// number). Every socket and the file are closed on return. 0 means that the
// unit acknowledged every block in step and answered at the end, and that its
// TCP took every byte sent (where the system can tell). The bytes sent are the
// bytes the invitation announced (and, when one is expected, the bytes of that
// SHA-256): a file that changes during the upload, or since it was checked,
// ends it with RESULT_FILE_ERROR before its last block goes out.
int UploadFirmware(const WRITE_TARGET& target, const char* pszPath, const UPLOAD_SINK& sink,
                   const UPLOAD_OPTIONS& options = UPLOAD_OPTIONS{}, UPLOAD_REPORT* pReport = nullptr);
