#pragma once
// The window's write command up to the start of the upload, in the order the
// user meets it: selection, listener probe, refusals, the password setting,
// file choice, name check, confirmation.
#include <functional>
#include <string>

#include "discovery/device_table.h"

// What the command asks of the window.
struct WRITE_PROMPTS {
    std::function<void(const std::string& text)> message;                   // OK only
    std::function<bool(const std::string& text)> confirm;                   // OK / Cancel; true for OK
    // Offers the filter; true with the full path and the file name when the user chose a file.
    std::function<bool(const std::string& filter, std::string* pPath, std::string* pName)> chooseFile;
    std::function<void()> clearLog;
    std::function<void(const std::string& text)> log;
};

enum : int {
    WRITE_STOPPED = 0,     // a message was shown or the user cancelled; nothing started
    WRITE_GO = 1,          // *pPath holds the confirmed firmware path: start the upload
};

constexpr const char* SELECT_DEVICE_TEXT = "デバイスを選択してください";

// Runs the checks for the unit at index nSelected (-1: none selected) of pTable.
// The update password comes from pFixedPassword when the selected adapter line
// brings its own (the demo), else it is read from the setting once, after the
// unit's refusals and before the file choice (a refused setting stops with its
// message); either way it lands in *pPassword for the upload. *pnProbeError
// receives the probe's error number when it fails. With a fixed wListenPort the
// probe opens that port, and its failure message names it.
int PrepareWrite(const DEVICE_INFO* pTable, int nSelected, const char* pszLocalAddr, bool bUnlocked,
                 const WRITE_PROMPTS& prompts, std::string* pPath, std::string* pPassword, int* pnProbeError,
                 uint16_t wListenPort = 0, const std::string* pFixedPassword = nullptr);
