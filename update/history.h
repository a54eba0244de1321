#pragma once
// The history of writes: one record per upload attempt, one JSON object a line
// in a file of the user's own, appended under a lock by every program that writes.
#include <nlohmann/json.hpp>

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "platform/file_io.h"

constexpr const char* HISTORY_FOLDER = "quivo-updater";
constexpr const char* HISTORY_FILE_NAME = "history.jsonl";
// The programs that write records.
constexpr const char* HISTORY_PROGRAM_CLI = "quivo";
constexpr const char* HISTORY_PROGRAM_WINDOW = "quivo-updater";
// A line longer than this is no record of ours: it is skipped unread.
constexpr size_t HISTORY_LINE_MAX = 64 * 1024;

struct HISTORY_RECORD {
    std::string strTime;             // when the upload began, UTC: "2026-12-17T06:30:00Z"
    std::string strProgram;          // HISTORY_PROGRAM_*
    std::string strLocalAddr;        // the adapter's address the upload left from
    std::string strUnitAddr;
    std::string strMac;              // "00-11-22-33-44-55"
    std::string strModel;            // the model text of the device list
    std::string strVersionBefore;    // as the device list shows it: "2.10"
    // A verification ran after a successful upload: strVersionAfter is the
    // version the unit answered with, empty when it did not answer again.
    bool bVerified = false;
    std::string strVersionAfter;
    std::string strImagePath;        // full path
    uint64_t qwImageSize = 0;
    std::string strImageMd5;         // 32 hex digits; empty when the file could not be read
    int nResult = 0;                 // the upload's result code (or socket error number)
    double dDurationS = 0;           // the upload's wall time
    // The program was stopped (a signal, the console closing) while the upload
    // ran: nResult is then 10004 and the unit is to be written again.
    bool bInterrupted = false;
};

// The user's history file: $XDG_STATE_HOME/quivo-updater/history.jsonl (default
// ~/.local/state/...), %LOCALAPPDATA%\quivo-updater\history.jsonl on Windows.
// Empty when the system names no state folder.
std::string HistoryFilePath();

// A moment as the records write it: "YYYY-MM-DDTHH:MM:SSZ" (UTC).
std::string UtcTimeText(std::chrono::system_clock::time_point when);
// Seconds since 1970-01-01 UTC of "YYYY-MM-DD", "YYYY-MM-DDTHH:MM:SS" or either
// with a final "Z". False for anything else or an impossible date or time.
bool ParseUtcTime(const std::string& text, int64_t* pllSeconds);

// The record as a JSON object, keys in a fixed order. version_after is there
// only when a verification ran (null when the unit did not answer again),
// interrupted only when it is true.
nlohmann::ordered_json HistoryJson(const HISTORY_RECORD& record);
// One line of the file, without its line end. Texts that are not UTF-8 (a
// unit's model text) are written with U+FFFD in place of the bad bytes.
std::string HistoryLine(const HISTORY_RECORD& record);
// The record of one line; false for a line that is not one of ours.
bool ParseHistoryLine(const std::string& line, HISTORY_RECORD* pRecord);

// Appends the record to the file at path (the folders are created when
// missing) under the file's lock, and returns once it is on disk. False with
// the reason in pError (the path is not part of it).
bool AppendHistory(const std::string& path, const HISTORY_RECORD& record, std::string* pError);

struct HISTORY_FILTER {
    std::string strUnit;             // only this unit's records; empty: every unit
    bool bSince = false;
    int64_t llSince = 0;             // only records at or after this moment (ParseUtcTime)
};

enum HISTORY_READ_RESULT : int {
    HISTORY_READ_OK = 0,             // also a missing file: nothing written yet
    HISTORY_READ_FAILED,
};

// Bad lines are named by number up to this many; past it they are only counted.
constexpr size_t HISTORY_BAD_LINES_KEPT = 10;

// What one read of the file saw besides the records it handed on.
struct HISTORY_READ_SUMMARY {
    uint64_t qwBytes = 0;                  // bytes read from the file's start
    uint64_t qwRecords = 0;                // records that passed the filter
    uint64_t qwBadLines = 0;               // lines that held no record
    std::vector<uint64_t> firstBadLines;   // the first HISTORY_BAD_LINES_KEPT of them (lines from 1)
};

// The history file read record by record, so that memory stays at one line
// (HISTORY_LINE_MAX) whatever the file's size. Every read starts at the file's
// start on the file opened once, so that two reads with the same byte limit see
// the same lines while others append to it.
class CHistoryReader {
public:
    // HISTORY_READ_FAILED (with the reason in pError) when the file exists but
    // cannot be read; a missing file is one without records.
    int Open(const std::string& path, std::string* pError);
    // The file's size when it was opened (0 for a missing file).
    uint64_t SizeAtOpen() const { return m_qwSizeAtOpen; }
    // Reads at most qwByteLimit bytes from the start and hands each record that
    // passes the filter to onRecord, in the file's order; onRecord returns false
    // to end the read there. A last line cut by the limit counts as it stands.
    int Read(const HISTORY_FILTER& filter, uint64_t qwByteLimit,
             const std::function<bool(const HISTORY_RECORD& record)>& onRecord, HISTORY_READ_SUMMARY* pSummary,
             std::string* pError);

private:
    FILE_PTR m_file;
    uint64_t m_qwSizeAtOpen = 0;
};

struct HISTORY_CONTENTS {
    std::vector<HISTORY_RECORD> records;   // in the file's order, filtered
    std::vector<size_t> badLines;          // the first HISTORY_BAD_LINES_KEPT lines (from 1) that held no record
};

// Reads the whole file at path into memory, for files known to be small.
// HISTORY_READ_FAILED (with the reason in pError) when it exists but cannot be read.
int ReadHistory(const std::string& path, const HISTORY_FILTER& filter, HISTORY_CONTENTS* pContents,
                std::string* pError);
