// quivo history: the history of writes, as a table or as JSON, filtered by unit
// and by time.
#include <nlohmann/json.hpp>

#include <cstdio>
#include <string>
#include <vector>

#include "cli/commands.h"
#include "net/text.h"
#include "update/history.h"

namespace {

using JSON = nlohmann::ordered_json;

constexpr const char* NO_VALUE = "-";
constexpr const char* INTERRUPTED_MARK = " interrupted";
// An element of the JSON array is indented by this much more than its own dump.
constexpr const char* JSON_ELEMENT_INDENT = "  ";

std::string Seconds(double d)
{
    char sz[32];
    std::snprintf(sz, sizeof(sz), "%.1f", d);
    return sz;
}

std::string OrNone(const std::string& text)
{
    return text.empty() ? NO_VALUE : EscapeControls(text);
}

std::vector<std::string> TableHead()
{
    return {"TIME", "PROGRAM", "LOCAL", "UNIT",    "MAC",  "MODEL", "BEFORE",
            "AFTER", "RESULT", "SECONDS", "SIZE", "MD5",   "IMAGE"};
}

std::vector<std::string> TableRow(const HISTORY_RECORD& r)
{
    return {OrNone(r.strTime), OrNone(r.strProgram), OrNone(r.strLocalAddr), OrNone(r.strUnitAddr),
            OrNone(r.strMac), OrNone(r.strModel), OrNone(r.strVersionBefore),
            // Without a verification there is nothing to show; "?" is a unit that did not answer again.
            r.bVerified ? (r.strVersionAfter.empty() ? std::string("?") : OrNone(r.strVersionAfter)) : NO_VALUE,
            std::to_string(r.nResult) + (r.bInterrupted ? INTERRUPTED_MARK : ""), Seconds(r.dDurationS),
            std::to_string(r.qwImageSize), OrNone(r.strImageMd5), OrNone(r.strImagePath)};
}

// The element as it stands inside an array dumped with an indent of 2: every
// line one level deeper (a dumped string holds no raw line end).
std::string JsonElement(const HISTORY_RECORD& record)
{
    const std::string dump = HistoryJson(record).dump(2, ' ', false, JSON::error_handler_t::replace);
    std::string out = JSON_ELEMENT_INDENT;
    for (char c : dump) {
        out += c;
        if (c == '\n')
            out += JSON_ELEMENT_INDENT;
    }
    return out;
}

void WarnAboutBadLines(const std::string& path, const HISTORY_READ_SUMMARY& summary)
{
    if (summary.qwBadLines == 0)
        return;
    std::string lines;
    for (size_t i = 0; i < summary.firstBadLines.size(); ++i)
        lines += (i == 0 ? "" : ", ") + std::to_string(summary.firstBadLines[i]);
    if (summary.qwBadLines > summary.firstBadLines.size())
        lines += ", ...";
    std::fprintf(stderr, "quivo: warning: %s: %llu line%s skipped, not a record of a write (line %s)\n",
                 EscapeControls(path).c_str(), static_cast<unsigned long long>(summary.qwBadLines),
                 summary.qwBadLines == 1 ? "" : "s", lines.c_str());
}

// The records as one JSON array, exactly as the whole array dumped with an
// indent of 2 would read, printed element by element as they are read.
int PrintJson(CHistoryReader* pReader, const HISTORY_FILTER& filter, HISTORY_READ_SUMMARY* pSummary,
              std::string* pError)
{
    bool bFirst = true;
    PrintOut("[");
    const int rc = pReader->Read(
        filter, pReader->SizeAtOpen(),
        [&bFirst](const HISTORY_RECORD& record) {
            PrintOut((bFirst ? "\n" : ",\n") + JsonElement(record));
            bFirst = false;
            return !OutputFailed();
        },
        pSummary, pError);
    PrintOut(bFirst ? "]\n" : "\n]\n");
    return rc;
}

// The table in two reads: the first measures the columns, the second prints
// the same bytes of the file (what others append meanwhile is left out).
int PrintTable(CHistoryReader* pReader, const HISTORY_FILTER& filter, const std::string& path, std::string* pError)
{
    CColumns columns;
    columns.Measure(TableHead());
    HISTORY_READ_SUMMARY measured;
    int rc = pReader->Read(
        filter, pReader->SizeAtOpen(),
        [&columns](const HISTORY_RECORD& record) {
            columns.Measure(TableRow(record));
            return true;
        },
        &measured, pError);
    if (rc != HISTORY_READ_OK)
        return rc;
    WarnAboutBadLines(path, measured);
    if (measured.qwRecords == 0) {
        std::fputs("quivo: no write recorded\n", stderr);
        return HISTORY_READ_OK;
    }
    PrintOut(columns.Line(TableHead()));
    HISTORY_READ_SUMMARY printed;
    return pReader->Read(
        filter, measured.qwBytes,
        [&columns](const HISTORY_RECORD& record) {
            PrintOut(columns.Line(TableRow(record)));
            return !OutputFailed();
        },
        &printed, pError);
}

} // namespace

int RunHistory(const HISTORY_ARGS& args)
{
    HISTORY_FILTER filter;
    if (args.bUnit) {
        if (!IsIpv4(args.strUnit)) {
            std::fprintf(stderr, "quivo: --unit needs an IPv4 address, not \"%s\"\n",
                         EscapeControls(args.strUnit).c_str());
            return EXIT_USAGE;
        }
        filter.strUnit = args.strUnit;
    }
    if (args.bSince) {
        if (!ParseUtcTime(args.strSince, &filter.llSince)) {
            std::fprintf(stderr,
                         "quivo: --since needs a UTC date YYYY-MM-DD or a date and time YYYY-MM-DDTHH:MM:SS, "
                         "not \"%s\"\n",
                         EscapeControls(args.strSince).c_str());
            return EXIT_USAGE;
        }
        filter.bSince = true;
    }
    const std::string path = HistoryFilePath();
    if (path.empty()) {
        std::fputs("quivo: no folder for the history of writes (set XDG_STATE_HOME or HOME)\n", stderr);
        return EXIT_HISTORY_UNREADABLE;
    }

    CHistoryReader reader;
    std::string error;
    int rc = reader.Open(path, &error);
    if (rc == HISTORY_READ_OK) {
        if (args.bJson) {
            HISTORY_READ_SUMMARY summary;
            rc = PrintJson(&reader, filter, &summary, &error);
            if (rc == HISTORY_READ_OK)
                WarnAboutBadLines(path, summary);
        } else {
            rc = PrintTable(&reader, filter, path, &error);
        }
    }
    if (rc != HISTORY_READ_OK) {
        std::fprintf(stderr, "quivo: the history of writes %s %s\n", EscapeControls(path).c_str(), error.c_str());
        return EXIT_HISTORY_UNREADABLE;
    }
    FlushOut();
    return EXIT_OK;
}
