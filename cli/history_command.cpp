// quivo history: the history of writes, as a table or as JSON, filtered by unit
// and by time.
#include <nlohmann/json.hpp>

#include <algorithm>
#include <cstdio>
#include <string>
#include <vector>

#include "cli/commands.h"
#include "net/text.h"
#include "update/history.h"

namespace {

constexpr const char* NO_VALUE = "-";
// Bad lines are named one by one up to this many; past it, only counted.
constexpr size_t BAD_LINES_NAMED = 10;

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

void PrintTable(const std::vector<HISTORY_RECORD>& records)
{
    std::vector<std::vector<std::string>> rows;
    rows.push_back({"TIME", "PROGRAM", "LOCAL", "UNIT", "MAC", "MODEL", "BEFORE", "AFTER", "RESULT", "SECONDS",
                    "SIZE", "MD5", "IMAGE"});
    for (const HISTORY_RECORD& r : records) {
        rows.push_back({OrNone(r.strTime), OrNone(r.strProgram), OrNone(r.strLocalAddr), OrNone(r.strUnitAddr),
                        OrNone(r.strMac), OrNone(r.strModel), OrNone(r.strVersionBefore),
                        // Without a verification there is nothing to show; "?" is a unit that did not answer again.
                        r.bVerified ? (r.strVersionAfter.empty() ? std::string("?") : OrNone(r.strVersionAfter))
                                    : NO_VALUE,
                        std::to_string(r.nResult), Seconds(r.dDurationS), std::to_string(r.qwImageSize),
                        OrNone(r.strImageMd5), OrNone(r.strImagePath)});
    }
    PrintColumns(rows);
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

    HISTORY_CONTENTS contents;
    std::string error;
    if (ReadHistory(path, filter, &contents, &error) != HISTORY_READ_OK) {
        std::fprintf(stderr, "quivo: the history of writes %s %s\n", path.c_str(), error.c_str());
        return EXIT_HISTORY_UNREADABLE;
    }
    if (!contents.badLines.empty()) {
        std::string lines;
        for (size_t i = 0; i < contents.badLines.size() && i < BAD_LINES_NAMED; ++i)
            lines += (i == 0 ? "" : ", ") + std::to_string(contents.badLines[i]);
        if (contents.badLines.size() > BAD_LINES_NAMED)
            lines += ", ...";
        std::fprintf(stderr, "quivo: warning: %s: %zu line%s skipped, not a record of a write (line %s)\n",
                     path.c_str(), contents.badLines.size(), contents.badLines.size() == 1 ? "" : "s",
                     lines.c_str());
    }

    if (args.bJson) {
        nlohmann::ordered_json list = nlohmann::ordered_json::array();
        for (const HISTORY_RECORD& r : contents.records)
            list.push_back(HistoryJson(r));
        std::printf("%s\n", list.dump(2, ' ', false, nlohmann::ordered_json::error_handler_t::replace).c_str());
    } else if (contents.records.empty()) {
        std::fputs("quivo: no write recorded\n", stderr);
    } else {
        PrintTable(contents.records);
    }
    std::fflush(stdout);
    return EXIT_OK;
}
