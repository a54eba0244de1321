#include "update/recorded_upload.h"

#include <chrono>

#include "discovery/device_lines.h"
#include "net/socket.h"
#include "platform/locked_append.h"

namespace {

void Append(RECORDED_UPLOAD* pUpload)
{
    pUpload->bPending = false;
    std::string error;
    if (AppendHistory(pUpload->strHistoryPath, pUpload->record, &error)) {
        pUpload->bRecorded = true;
        return;
    }
    pUpload->bRecordFailed = true;
    pUpload->strRecordError = error;
}

} // namespace

RECORDED_UPLOAD UploadAndRecord(const WRITE_TARGET& target, const std::string& path, const UPLOAD_SINK& sink,
                                const UPLOAD_OPTIONS& options, const DEVICE_INFO& unit,
                                const RECORD_OPTIONS& recordOptions)
{
    RECORDED_UPLOAD out;
    out.strHistoryPath = recordOptions.strHistoryPath.empty() ? HistoryFilePath() : recordOptions.strHistoryPath;

    HISTORY_RECORD& r = out.record;
    r.strProgram = recordOptions.strProgram;
    r.strLocalAddr = target.segment.strLocalAddr;
    r.strUnitAddr = target.strUnitAddr;
    r.strMac = MacText(unit.abMac);
    r.strModel = ModelText(unit);
    r.strVersionBefore = FirmwareVersionText(unit.nVersion);
    r.strImagePath = FullPathUtf8(path);

    const auto wallStart = std::chrono::system_clock::now();
    const auto start = std::chrono::steady_clock::now();
    UPLOAD_REPORT report;
    out.nResult = UploadFirmware(target, path.c_str(), sink, options, &report);
    r.dDurationS = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    r.strTime = UtcTimeText(wallStart);
    r.nResult = out.nResult;
    out.qwBytesSent = report.qwBytesSent;
    // A write stopped by its owner: the window leaves it out; quivo records it
    // as interrupted, so that the history shows the unit is to be written again.
    // One that had succeeded before the stop took hold stays a success.
    if (OperationCancelled() && out.nResult != RESULT_OK) {
        if (!recordOptions.bRecordInterrupted)
            return out;
        out.nResult = WSAEINTR;
        r.nResult = WSAEINTR;
        r.bInterrupted = true;
    }

    // The image as the invitation announced it and the blocks carried it, never
    // the file as it is now: another program may have changed it meanwhile, and
    // a file too large to send is not digested at all.
    if (report.bAnnounced) {
        r.qwImageSize = static_cast<uint64_t>(report.nImageSize);
        r.strImageMd5 = report.strMd5;
    } else if (report.bSized) {
        r.qwImageSize = report.qwFileSize;
    }

    if (recordOptions.bVerifyLater && out.nResult == RESULT_OK) {
        out.bPending = true;
        return out;
    }
    Append(&out);
    return out;
}

void FinishUploadRecord(RECORDED_UPLOAD* pUpload, int32_t nVersionAfter)
{
    if (!pUpload->bPending)
        return;
    pUpload->record.bVerified = true;
    pUpload->record.strVersionAfter = nVersionAfter >= 0 ? FirmwareVersionText(nVersionAfter) : std::string();
    Append(pUpload);
}

void FinishUploadRecordUnverified(RECORDED_UPLOAD* pUpload)
{
    if (!pUpload->bPending)
        return;
    pUpload->record.bVerified = false;
    Append(pUpload);
}

std::string HistoryWarningText(const RECORDED_UPLOAD& upload)
{
    const std::string path = upload.strHistoryPath.empty() ? std::string("(no state folder)") : upload.strHistoryPath;
    return "the history of writes " + path + " cannot be written: " + upload.strRecordError;
}
