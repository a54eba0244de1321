/*
 * Stores one JSON object per line for each upload and reads such files back. On the way out,
 * AppendHistory serialises a record through HistoryLine and appends it under a lock. On the way
 * in, CHistoryReader::Open must come first; Read then splits the file into lines, parses each one
 * and hands the records that match the filter to a callback. A line that does not parse is counted
 * and skipped, so it does not end the reading. ReadHistory wraps both steps and collects
 * everything in memory.
 */
#include "update/history.h"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <ctime>
#include <system_error>

#include "platform/file_io.h"
#include "platform/locked_append.h"
#include "platform/user_dirs.h"

namespace {

using JSON = nlohmann::ordered_json;

constexpr size_t READ_CHUNK = 64 * 1024;

// Days since 1970-01-01 of a date of the proleptic Gregorian calendar.
int64_t DaysFromCivil(int64_t y, int64_t m, int64_t d)
{
    // Years are counted from March, which puts the leap day at the end; January and February
    // belong to the year before.
    y -= m <= 2 ? 1 : 0;
    // Division truncates towards zero, so negative years are shifted first to round down.
    const int64_t era = (y >= 0 ? y : y - 399) / 400;
    const int64_t yoe = y - era * 400;
    // Days since 1 March: April has m - 3 = 1, and (153 + 2) / 5 = 31, the length of March.
    const int64_t doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
    const int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    // 400 years have 146097 days, and 719468 days lie between 0000-03-01 and 1970-01-01. For
    // 1970-01-01 itself: y = 1969, era = 4, yoe = 369, doy = 306, doe = 135080, and 584388 +
    // 135080 - 719468 = 0.
    return era * 146097 + doe - 719468;
}

bool IsLeap(int64_t y)
{
    return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0;
}

// m must be 1 to 12, as it indexes the table; ParseUtcTime tests the month first for this reason.
int DaysInMonth(int64_t y, int64_t m)
{
    static constexpr int DAYS[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    return m == 2 && IsLeap(y) ? 29 : DAYS[m - 1];
}

// The number of nDigits digits at text[at], or false.
bool Digits(const std::string& text, size_t at, size_t nDigits, int64_t* pnValue)
{
    if (at + nDigits > text.size())
        return false;
    int64_t n = 0;
    for (size_t i = at; i < at + nDigits; ++i) {
        if (text[i] < '0' || text[i] > '9')
            return false;
        n = n * 10 + (text[i] - '0');
    }
    *pnValue = n;
    return true;
}

// A member of the object when it is there and of the wanted kind. Missing is
// fine (the default stays); another kind makes the line no record of ours.
bool TakeString(const JSON& object, const char* pszKey, std::string* pValue)
{
    const auto it = object.find(pszKey);
    if (it == object.end())
        return true;
    if (!it->is_string())
        return false;
    *pValue = it->get<std::string>();
    return true;
}

} // namespace

std::string HistoryFilePath()
{
    return UserStateFile(HISTORY_FOLDER, HISTORY_FILE_NAME);
}

std::string UtcTimeText(std::chrono::system_clock::time_point when)
{
    // The system clock counts UTC; the calendar needs no time zone and no platform call.
    using namespace std::chrono;
    // floor rounds down before 1970 too, so the time of day left over is never negative.
    const auto secs = floor<seconds>(when);
    const auto day = floor<days>(secs);
    const year_month_day ymd{day};
    const hh_mm_ss<seconds> hms{secs - day};
    char sz[80];
    std::snprintf(sz, sizeof(sz), "%04d-%02u-%02uT%02d:%02d:%02dZ", static_cast<int>(ymd.year()),
                  static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()),
                  static_cast<int>(hms.hours().count()), static_cast<int>(hms.minutes().count()),
                  static_cast<int>(hms.seconds().count()));
    return sz;
}

bool ParseUtcTime(const std::string& text, int64_t* pllSeconds)
{
    // Accepts a date alone (10 characters, meaning midnight) or date and time (19), each with or
    // without the Z. "2024-05-01" gives 19844 days, or 1714521600 seconds.
    std::string s = text;
    if (!s.empty() && s.back() == 'Z')
        s.pop_back();
    int64_t y = 0, mo = 0, d = 0, h = 0, mi = 0, sec = 0;
    if (s.size() != 10 && s.size() != 19)
        return false;
    if (!Digits(s, 0, 4, &y) || s[4] != '-' || !Digits(s, 5, 2, &mo) || s[7] != '-' || !Digits(s, 8, 2, &d))
        return false;
    if (s.size() == 19 &&
        (s[10] != 'T' || !Digits(s, 11, 2, &h) || s[13] != ':' || !Digits(s, 14, 2, &mi) || s[16] != ':' ||
         !Digits(s, 17, 2, &sec)))
        return false;
    // The month is checked before DaysInMonth uses it. A leap second (":60") is refused.
    if (mo < 1 || mo > 12 || d < 1 || d > DaysInMonth(y, mo) || h > 23 || mi > 59 || sec > 59)
        return false;
    *pllSeconds = DaysFromCivil(y, mo, d) * 86400 + h * 3600 + mi * 60 + sec;
    return true;
}

JSON HistoryJson(const HISTORY_RECORD& r)
{
    JSON j = JSON::object();
    j["time"] = r.strTime;
    j["program"] = r.strProgram;
    j["local"] = r.strLocalAddr;
    j["unit"] = r.strUnitAddr;
    j["mac"] = r.strMac;
    j["model"] = r.strModel;
    j["version_before"] = r.strVersionBefore;
    // Three cases are kept apart: no key when not verified, null when verified with an empty
    // version, otherwise the version. ParseHistoryLine restores them from the same rule.
    if (r.bVerified)
        j["version_after"] = r.strVersionAfter.empty() ? JSON(nullptr) : JSON(r.strVersionAfter);
    j["image"] = r.strImagePath;
    j["size"] = r.qwImageSize;
    j["md5"] = r.strImageMd5;
    j["result"] = r.nResult;
    // Milliseconds are all a duration of a write needs.
    j["duration_s"] = std::round(r.dDurationS * 1000.0) / 1000.0;
    if (r.bInterrupted)
        j["interrupted"] = true;
    return j;
}

std::string HistoryLine(const HISTORY_RECORD& record)
{
    // Without indentation, and with line breaks inside strings escaped, a record stays on one
    // line. Bytes that are not valid UTF-8 are replaced; the default handler would throw.
    return HistoryJson(record).dump(-1, ' ', false, JSON::error_handler_t::replace);
}

bool ParseHistoryLine(const std::string& line, HISTORY_RECORD* pRecord)
{
    // With exceptions turned off, broken JSON comes back as a discarded value.
    const JSON j = JSON::parse(line, nullptr, false);
    if (j.is_discarded() || !j.is_object())
        return false;
    // Filled locally and moved out at the end, so *pRecord is unchanged when the line is refused.
    HISTORY_RECORD r;
    int64_t llTime = 0;
    if (!TakeString(j, "time", &r.strTime) || !ParseUtcTime(r.strTime, &llTime))
        return false;
    // Of these only the unit's address must be present and not empty; the time above and the
    // result below are required as well.
    if (!TakeString(j, "program", &r.strProgram) || !TakeString(j, "local", &r.strLocalAddr) ||
        !TakeString(j, "unit", &r.strUnitAddr) || r.strUnitAddr.empty() || !TakeString(j, "mac", &r.strMac) ||
        !TakeString(j, "model", &r.strModel) || !TakeString(j, "version_before", &r.strVersionBefore) ||
        !TakeString(j, "image", &r.strImagePath) || !TakeString(j, "md5", &r.strImageMd5))
        return false;
    if (const auto it = j.find("version_after"); it != j.end()) {
        if (!it->is_null() && !it->is_string())
            return false;
        r.bVerified = true;
        r.strVersionAfter = it->is_string() ? it->get<std::string>() : std::string();
    }
    const auto result = j.find("result");
    if (result == j.end() || !result->is_number_integer())
        return false;
    const int64_t llResult = result->get<int64_t>();
    if (llResult < INT32_MIN || llResult > INT32_MAX)
        return false;
    r.nResult = static_cast<int>(llResult);
    if (const auto it = j.find("size"); it != j.end()) {
        // The parser marks an integer without a minus sign as unsigned, so negative and fractional
        // sizes are refused.
        if (!it->is_number_unsigned())
            return false;
        r.qwImageSize = it->get<uint64_t>();
    }
    if (const auto it = j.find("duration_s"); it != j.end()) {
        if (!it->is_number())
            return false;
        r.dDurationS = it->get<double>();
    }
    if (const auto it = j.find("interrupted"); it != j.end()) {
        if (!it->is_boolean())
            return false;
        r.bInterrupted = it->get<bool>();
    }
    *pRecord = std::move(r);
    return true;
}

bool AppendHistory(const std::string& path, const HISTORY_RECORD& record, std::string* pError)
{
    if (path.empty()) {
        if (pError != nullptr)
            *pError = "no folder for the program's state (set XDG_STATE_HOME or HOME)";
        return false;
    }
    // The state folder may be made (XDG_STATE_HOME too), the home folder never.
    return AppendLockedUtf8(path, HistoryLine(record) + "\n", pError, APPEND_LOCK_WAIT_MS, UserHomeDir());
}

// A file that does not exist counts as an empty history: the result is HISTORY_READ_OK with no
// file held, and Read then finds no records. pError must not be null here.
int CHistoryReader::Open(const std::string& path, std::string* pError)
{
    m_file.reset();
    m_qwSizeAtOpen = 0;
    FILE_INFO info;
    if (!GetFileInfoUtf8(path.c_str(), &info)) {
        if (errno == ENOENT || errno == ENOTDIR)
            return HISTORY_READ_OK;
        *pError = "cannot read: " + std::generic_category().message(errno);
        return HISTORY_READ_FAILED;
    }
    // Tested before opening, because opening a named pipe for reading can block until a writer
    // appears.
    if (!info.bRegular) {
        *pError = "cannot read: not a plain file";
        return HISTORY_READ_FAILED;
    }
    FILE_PTR file = OpenFileUtf8(path.c_str(), "rb");
    if (!file) {
        *pError = "cannot read: " + std::generic_category().message(errno);
        return HISTORY_READ_FAILED;
    }
    // The opened file itself: a file put in its place meanwhile is not read.
    if (!GetOpenFileInfo(file.get(), &info) || !info.bRegular) {
        *pError = "cannot read: not a plain file";
        return HISTORY_READ_FAILED;
    }
    m_qwSizeAtOpen = info.qwSize;
    m_file = std::move(file);
    return HISTORY_READ_OK;
}

int CHistoryReader::Read(const HISTORY_FILTER& filter, uint64_t qwByteLimit,
                         const std::function<bool(const HISTORY_RECORD& record)>& onRecord,
                         HISTORY_READ_SUMMARY* pSummary, std::string* pError)
{
    *pSummary = HISTORY_READ_SUMMARY{};
    if (!m_file)
        return HISTORY_READ_OK;
    // Each Read starts from the beginning, and rewind also clears an earlier error flag, so the
    // ferror test below concerns this pass only.
    std::rewind(m_file.get());

    uint64_t qwLine = 0;
    std::string line;
    bool bTooLong = false;
    bool bGoOn = true;
    // One line ends: its record goes on, or it counts as a bad line.
    const auto take = [&] {
        // Blank and bad lines count too, so the numbers reported are the 1-based lines of the
        // file.
        ++qwLine;
        if (!line.empty() && line.back() == '\r')
            line.pop_back();
        HISTORY_RECORD record;
        // An overlong line is never parsed, as line holds only its first HISTORY_LINE_MAX bytes.
        if (bTooLong || !ParseHistoryLine(line, &record)) {
            // An empty line is no record, but nothing to warn about either.
            if (bTooLong || line.find_first_not_of(" \t") != std::string::npos) {
                if (pSummary->firstBadLines.size() < HISTORY_BAD_LINES_KEPT)
                    pSummary->firstBadLines.push_back(qwLine);
                ++pSummary->qwBadLines;
            }
        } else {
            int64_t llTime = 0;
            // Cannot fail here: ParseHistoryLine has already accepted this time.
            ParseUtcTime(record.strTime, &llTime);
            if ((filter.strUnit.empty() || record.strUnitAddr == filter.strUnit) &&
                (!filter.bSince || llTime >= filter.llSince)) {
                ++pSummary->qwRecords;
                // A false from the callback ends both loops.
                bGoOn = onRecord(record);
            }
        }
        line.clear();
        bTooLong = false;
    };
    std::string chunk(READ_CHUNK, '\0');
    while (bGoOn && pSummary->qwBytes < qwByteLimit) {
        // Never asks for more than the limit leaves: with a limit of 100000 the reads are 65536
        // and then 34464 bytes.
        const uint64_t qwWant = std::min<uint64_t>(chunk.size(), qwByteLimit - pSummary->qwBytes);
        const size_t n = std::fread(chunk.data(), 1, static_cast<size_t>(qwWant), m_file.get());
        for (size_t i = 0; i < n && bGoOn; ++i) {
            // Counts bytes processed, not bytes fetched; after a stop by the callback it ends just
            // past that record's newline.
            ++pSummary->qwBytes;
            if (chunk[i] == '\n') {
                take();
            } else if (line.size() < HISTORY_LINE_MAX) {
                line += chunk[i];
            } else {
                // The rest of the line is dropped up to its newline, which bounds the memory one
                // line can take.
                bTooLong = true;
            }
        }
        // A short read means end of file or an error; ferror tells them apart.
        if (n < qwWant)
            break;
    }
    if (std::ferror(m_file.get())) {
        *pError = "cannot read: " + std::generic_category().message(EIO);
        return HISTORY_READ_FAILED;
    }
    // The last line may have no newline and is still taken, unless the callback has stopped the
    // reading.
    if (bGoOn && (!line.empty() || bTooLong))
        take();
    return HISTORY_READ_OK;
}

int ReadHistory(const std::string& path, const HISTORY_FILTER& filter, HISTORY_CONTENTS* pContents,
                std::string* pError)
{
    *pContents = HISTORY_CONTENTS{};
    CHistoryReader reader;
    if (reader.Open(path, pError) != HISTORY_READ_OK)
        return HISTORY_READ_FAILED;
    HISTORY_READ_SUMMARY summary;
    const int rc = reader.Read(
        filter, UINT64_MAX,
        [pContents](const HISTORY_RECORD& record) {
            pContents->records.push_back(record);
            return true;
        },
        &summary, pError);
    // Runs after a failed read too, so pContents keeps the records and bad lines found before the
    // error.
    for (uint64_t qwLine : summary.firstBadLines)
        pContents->badLines.push_back(static_cast<size_t>(qwLine));
    return rc;
}
