#pragma once
// An upload that leaves its record in the history of writes. The window and
// quivo write both go through here, so that every attempt is recorded the same
// way; the demo calls UploadFirmware directly and leaves no record.
#include <cstdint>
#include <string>

#include "discovery/device_table.h"
#include "update/history.h"
#include "update/upload.h"

struct RECORD_OPTIONS {
    std::string strProgram = HISTORY_PROGRAM_CLI;   // HISTORY_PROGRAM_*
    std::string strHistoryPath;      // empty: the user's history file
    // The caller verifies the unit after a successful upload and appends the
    // record itself with FinishUploadRecord once it knows the version after.
    bool bVerifyLater = false;
    // An upload stopped by its owner is recorded as interrupted (result 10004),
    // for quivo, whose user is told to write the unit again. Without it such an
    // upload leaves no record: the window, closed during a write, shows nothing more.
    bool bRecordInterrupted = false;
};

struct RECORDED_UPLOAD {
    int nResult = -1;                // the upload's result code, as UploadFirmware returns it
    HISTORY_RECORD record;
    bool bRecorded = false;          // the record is in the file
    // The record should be there and is not: the message names the file and
    // says why. A failed record never changes the upload's result.
    bool bRecordFailed = false;
    std::string strHistoryPath;
    std::string strRecordError;
    bool bPending = false;           // waits for FinishUploadRecord
    uint64_t qwBytesSent = 0;        // image bytes handed to the unit's connection
};

// Runs the upload of the image at path into the unit (the entry the search
// found) and appends its record, whatever the result, before returning. An
// upload cancelled before it succeeded (the window closing, quivo stopped)
// is recorded only with bRecordInterrupted, and then reads 10004.
RECORDED_UPLOAD UploadAndRecord(const WRITE_TARGET& target, const std::string& path, const UPLOAD_SINK& sink,
                                const UPLOAD_OPTIONS& options, const DEVICE_INFO& unit,
                                const RECORD_OPTIONS& recordOptions);

// With bVerifyLater: appends the pending record with the version the unit
// answered with after the write (nVersionAfter < 0: it did not answer again).
// Does nothing when no record is pending.
void FinishUploadRecord(RECORDED_UPLOAD* pUpload, int32_t nVersionAfter);
// With bVerifyLater: appends the pending record as a success without a
// verification, for one that was stopped before it could tell.
void FinishUploadRecordUnverified(RECORDED_UPLOAD* pUpload);

// "the history of writes (PATH) cannot be written: REASON": the warning both
// programs show.
std::string HistoryWarningText(const RECORDED_UPLOAD& upload);
