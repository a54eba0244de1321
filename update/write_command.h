#pragma once
// The write command up to the start of the upload, shared by the window and the
// command line: selection, listener probe, refusals, file choice, name check, confirmation.
#include <functional>
#include <string>

#include "discovery/device_table.h"

// What the command asks of its front.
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

// Runs the checks for the unit at index nSelected (-1: none selected) of pTable.
// Reads the update password once, after the unit's refusals and before the file
// choice, into *pPassword for the upload (a refused setting stops with its
// message). *pnProbeError receives the probe's error number when it fails. With
// a fixed wListenPort the probe opens that port, and its failure message names it.
int PrepareWrite(const DEVICE_INFO* pTable, int nSelected, const char* pszLocalAddr, bool bUnlocked,
                 const WRITE_PROMPTS& prompts, std::string* pPath, std::string* pPassword, int* pnProbeError,
                 uint16_t wListenPort = 0);

// The checks of PrepareWrite after the listener probe, without the password:
// refusals, file choice, name check and confirmation. For a caller that has
// probed its listener and read the password already (quivo write does both
// once, then checks each of its units).
int CheckWriteTarget(const DEVICE_INFO& dev, bool bUnlocked, const WRITE_PROMPTS& prompts, std::string* pPath);
