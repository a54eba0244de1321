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
};

// Runs the whole upload and returns its result code (RESULT_* or a socket error
// number). Every socket and the file are closed on return.
int UploadFirmware(const WRITE_TARGET& target, const char* pszPath, const UPLOAD_SINK& sink,
                   const UPLOAD_OPTIONS& options = UPLOAD_OPTIONS{});
