/*
 * Turns command-line choices, result codes and text into what the subcommands need. Address and
 * adapter arguments are resolved against the adapter table into local sides with their masks, and
 * a failure comes back as the exit status to end with. Table cells are measured in terminal
 * columns rather than bytes, then padded into lines. Standard output goes through one mutex and
 * one remembered error number: once a write fails, later ones are dropped, and the failure is
 * reported when the command calls FinishOutput at its end.
 */
#include "cli/cli_support.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <iostream>
#include <iterator>
#include <mutex>

#include "discovery/device_lines.h"
#include "net/socket.h"
#include "net/text.h"
#include "update/result_codes.h"

namespace {

// Worst first; see WorstExitStatus.
constexpr int EXIT_SEVERITY[] = {EXIT_NOT_BACK,  EXIT_NETWORK_ERROR, RESULT_TIMEOUT, RESULT_COMM_ERROR,
                                 RESULT_INTERNAL_ERROR, RESULT_FILE_ERROR, EXIT_REFUSED, EXIT_OK};
// Negative, so it can't collide with an index into EXIT_SEVERITY.
constexpr int SEVERITY_UNKNOWN = -1;

constexpr const char* OUTPUT_CLOSED_TEXT = "it was closed when quivo started";

bool g_bOutputClosedAtStart = false;
std::mutex g_outputMutex;            // a search job's lines come from its own threads
// 0 means no failure so far. Once set it is never overwritten, so the reason told at the end is
// the original one and not a follow-up error.
int g_nOutputErrno = 0;              // the first failure on standard output

// The rank is the position in EXIT_SEVERITY, so a smaller number is a worse status: EXIT_NOT_BACK
// gives 0 and EXIT_OK gives 7.
int SeverityRank(int nStatus)
{
    for (size_t i = 0; i < std::size(EXIT_SEVERITY); ++i) {
        if (EXIT_SEVERITY[i] == nStatus)
            return static_cast<int>(i);
    }
    return SEVERITY_UNKNOWN;
}

// The code point that starts at text[i], and how many bytes it takes.
char32_t DecodeAt(const std::string& text, size_t i, size_t* pnLen)
{
    const auto c = static_cast<unsigned char>(text[i]);
    // The lead byte's high bits give the length of the UTF-8 sequence. A byte that can't lead one,
    // such as a stray continuation byte, counts as a single unit, so the caller always advances.
    size_t nLen = c < 0x80 ? 1 : (c >> 5) == 0x6 ? 2 : (c >> 4) == 0xE ? 3 : (c >> 3) == 0x1E ? 4 : 1;
    // A sequence cut off by the end of the text is taken as one byte, which keeps the loop below
    // from reading past the end.
    if (i + nLen > text.size())
        nLen = 1;
    // The lead byte keeps its payload bits, and each following byte adds six. For E4 B8 AD: 0x4,
    // then 0x138, then 0x4E2D, which IsWide counts as wide.
    char32_t cp = nLen == 1 ? c : nLen == 2 ? c & 0x1F : nLen == 3 ? c & 0x0F : c & 0x07;
    for (size_t k = 1; k < nLen; ++k)
        cp = (cp << 6) | (static_cast<unsigned char>(text[i + k]) & 0x3F);
    *pnLen = nLen;
    return cp;
}

bool IsWide(char32_t cp)
{
    return (cp >= 0x1100 && cp <= 0x115F) || (cp >= 0x2E80 && cp <= 0xA4CF) || (cp >= 0xAC00 && cp <= 0xD7A3) ||
           (cp >= 0xF900 && cp <= 0xFAFF) || (cp >= 0xFE30 && cp <= 0xFE4F) || (cp >= 0xFF00 && cp <= 0xFF60) ||
           (cp >= 0xFFE0 && cp <= 0xFFE6) || (cp >= 0x20000 && cp <= 0x3FFFD);
}

} // namespace

bool IsIpv4(const std::string& text)
{
    // The address parser stops at a zero byte; what follows it is not an address.
    if (text.find('\0') != std::string::npos)
        return false;
    // The port is irrelevant here; only whether the address parses matters.
    sockaddr_in a{};
    return MakeSockAddr(text.c_str(), 0, &a);
}

// Stops at the first bad argument, so one message is printed even when both are wrong.
bool CheckAddressArgs(const std::string& local, const UNIT_ENDPOINTS& endpoints)
{
    if (!IsIpv4(local)) {
        std::fprintf(stderr, "quivo: --local needs an IPv4 address, not \"%s\"\n", EscapeControls(local).c_str());
        return false;
    }
    if (!IsIpv4(endpoints.strBroadcastAddr)) {
        std::fprintf(stderr, "quivo: --broadcast needs an IPv4 address, not \"%s\"\n",
                     EscapeControls(endpoints.strBroadcastAddr).c_str());
        return false;
    }
    return true;
}

int ProbeLocalAddress(const std::string& local)
{
    // Port 0 lets the system pick a free port, so the probe tests the address alone and can't fail
    // because some port is taken.
    CSocket probe = CSocket::Create(SOCK_DGRAM);
    const int rc = probe.Valid() ? SockBind(probe, local.c_str(), 0) : SockLastError();
    if (rc != 0)
        std::fprintf(stderr, "quivo: the local address %s cannot be used (network error %d)\n", local.c_str(), rc);
    return rc;
}

ADAPTER_PICK PickAdapter(const std::string& name, const SYSTEM_TABLES* pTables)
{
    static_assert(MAX_ADAPTERS > 0);
    ADAPTER_PICK pick;
    std::vector<LOCAL_ADAPTER> adapters(MAX_ADAPTERS);
    int nCount = 0;
    // Without readable records the names can't be relied on for a match, so this ends with its own
    // status instead of claiming that no adapter has the name.
    if (ReadLocalAdapters(adapters.data(), &nCount, pTables) != ENUM_OK) {
        pick.nStatus = ADAPTER_RECORDS_UNREADABLE_EXIT;
        pick.strError = std::string("quivo: ") + ADAPTER_RECORDS_UNREADABLE_TEXT + "\n";
        return pick;
    }
    const auto candidate = [](const LOCAL_ADAPTER& a) {
        return "  " + EscapeControls(FormatAdapterLine(a)) + "  description: " + EscapeControls(a.szDescription) +
               "\n";
    };
    std::vector<int> matches;
    // The comparison is exact, case included. An entry whose friendly name and description both
    // equal the name is still added once, so it doesn't look ambiguous.
    for (int i = 0; i < nCount; ++i) {
        if (name == adapters[static_cast<size_t>(i)].szFriendlyName ||
            name == adapters[static_cast<size_t>(i)].szDescription)
            matches.push_back(i);
    }
    std::string shown = "\"";   // built in steps: GCC 12 warns wrongly about "..." + std::string
    shown += EscapeControls(name) + "\"";
    if (matches.size() == 1) {
        pick.strLocal = AdapterAddressText(adapters[static_cast<size_t>(matches.front())]);
        pick.dwMask = adapters[static_cast<size_t>(matches.front())].dwMask;
        return pick;
    }
    pick.nStatus = EXIT_USAGE;
    if (matches.empty()) {
        if (nCount == 0) {
            pick.strError = "quivo: no adapter named " + shown + ": this machine has no adapter that can face units\n";
            return pick;
        }
        pick.strError = "quivo: no adapter named " + shown + "; the adapters are:\n";
        for (int i = 0; i < nCount; ++i)
            pick.strError += candidate(adapters[static_cast<size_t>(i)]);
        return pick;
    }
    pick.strError = "quivo: the adapter name " + shown +
                    " stands for several addresses; give the one that faces the units with --local ADDR:\n";
    for (int i : matches)
        pick.strError += candidate(adapters[static_cast<size_t>(i)]);
    return pick;
}

// The first entry with the address wins. Both sides of the comparison are in network byte order,
// so no conversion is needed.
uint32_t AdapterMaskOf(const std::string& local, const SYSTEM_TABLES* pTables)
{
    sockaddr_in a{};
    if (!MakeSockAddr(local.c_str(), 0, &a))
        return 0;
    std::vector<LOCAL_ADAPTER> adapters(MAX_ADAPTERS);
    int nCount = 0;
    // Unreadable records still leave the addresses and masks in the table.
    ReadLocalAdapters(adapters.data(), &nCount, pTables);
    for (int i = 0; i < nCount; ++i) {
        if (adapters[static_cast<size_t>(i)].dwAddress == a.sin_addr.s_addr)
            return adapters[static_cast<size_t>(i)].dwMask;
    }
    return 0;
}

int ChooseLocalAddress(const std::string& local, const std::string& adapter, std::string* pLocal,
                       uint32_t* pdwMask)
{
    if (!local.empty() && !adapter.empty()) {
        std::fputs("quivo: give either --local ADDR or --adapter NAME, not both\n", stderr);
        return EXIT_USAGE;
    }
    if (local.empty() && adapter.empty()) {
        std::fputs("quivo: the local side is missing: --local ADDR, --adapter NAME or --all-adapters (see quivo "
                   "adapters)\n",
                   stderr);
        return EXIT_USAGE;
    }
    // A typed address is accepted even when no adapter has it; its mask is then 0. Whether it can
    // be bound is for ProbeLocalAddress to tell.
    if (!local.empty()) {
        *pLocal = local;
        *pdwMask = AdapterMaskOf(local);
        return EXIT_OK;
    }
    const ADAPTER_PICK pick = PickAdapter(adapter);
    if (pick.nStatus != EXIT_OK) {
        std::fputs(pick.strError.c_str(), stderr);
        return pick.nStatus;
    }
    *pLocal = pick.strLocal;
    *pdwMask = pick.dwMask;
    return EXIT_OK;
}

int ChooseLocalSides(const std::string& local, const std::string& adapter, bool bAllAdapters,
                     std::vector<LOCAL_SIDE>* pSides, const SYSTEM_TABLES* pTables)
{
    // Cleared first, so after an error the caller holds no sides left from an earlier call.
    pSides->clear();
    if (!bAllAdapters) {
        LOCAL_SIDE side;
        if (int rc = ChooseLocalAddress(local, adapter, &side.strLocal, &side.dwMask); rc != EXIT_OK)
            return rc;
        side.strSelector = side.strLocal;
        pSides->push_back(side);
        return EXIT_OK;
    }
    if (!local.empty() || !adapter.empty()) {
        std::fputs("quivo: give one of --local ADDR, --adapter NAME and --all-adapters\n", stderr);
        return EXIT_USAGE;
    }
    std::vector<LOCAL_ADAPTER> adapters(MAX_ADAPTERS);
    int nCount = 0;
    if (ReadLocalAdapters(adapters.data(), &nCount, pTables) != ENUM_OK) {
        std::fprintf(stderr, "quivo: %s\n", ADAPTER_RECORDS_UNREADABLE_TEXT);
        return ADAPTER_RECORDS_UNREADABLE_EXIT;
    }
    // With no adapters the loop adds nothing and the result is still EXIT_OK, so callers must be
    // ready for an empty list.
    for (int i = 0; i < nCount; ++i) {
        const LOCAL_ADAPTER& a = adapters[static_cast<size_t>(i)];
        pSides->push_back({AdapterAddressText(a), a.dwMask, FormatAdapterLine(a)});
    }
    return EXIT_OK;
}

// Each clause is added only when its count is above zero. With a time-out of 30, two units cut and
// one signal cut, the text reads "the search stopped at its deadline of 30 s (--search-timeout); 2
// units whose command port had not answered are not listed; 1 unit is listed without its signal".
std::string SearchDeadlineWarning(const SEARCH_REPORT& report, int nTimeoutS)
{
    if (!report.bDeadlineCut)
        return std::string();
    std::string text = "the search stopped at its deadline of " + std::to_string(nTimeoutS) + " s (--search-timeout)";
    const size_t nCut = report.unitsCut.size();
    if (nCut == 1)
        text += "; 1 unit whose command port had not answered is not listed";
    else if (nCut > 1)
        text += "; " + std::to_string(nCut) + " units whose command port had not answered are not listed";
    if (report.nSignalsCut == 1)
        text += "; 1 unit is listed without its signal";
    else if (report.nSignalsCut > 1)
        text += "; " + std::to_string(report.nSignalsCut) + " units are listed without their signal";
    return text;
}

// Relies on the result codes from RESULT_OK to RESULT_TIMEOUT being contiguous and equal to the
// exit statuses; a value on either side of that range becomes EXIT_NETWORK_ERROR.
int ExitStatusFor(int nResult)
{
    if (nResult >= RESULT_OK && nResult <= RESULT_TIMEOUT)
        return nResult;
    return EXIT_NETWORK_ERROR;
}

// Starts from EXIT_OK, the mildest rank, and moves only to a smaller one: 0, 6, 5 gives 5.
int WorstExitStatus(const std::vector<int>& statuses)
{
    int nWorst = EXIT_OK;
    for (int nStatus : statuses) {
        const int nRank = SeverityRank(nStatus);
        const int nWorstRank = SeverityRank(nWorst);
        // A status without a rank outweighs the ranked ones, so once taken it stays: 5, 64, 7
        // gives 64, and the 7 is passed over.
        if (nWorstRank == SEVERITY_UNKNOWN)
            continue;
        if (nRank == SEVERITY_UNKNOWN || nRank < nWorstRank)
            nWorst = nStatus;
    }
    return nWorst;
}

// Drops a CR only when an LF follows it; a lone CR stays in the text.
std::string TerminalText(const std::string& text)
{
    std::string out;
    for (size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n')
            continue;
        out += text[i];
    }
    return out;
}

// Drops each CR, turns each LF into a blank and then trims the blanks at the end, so "a\r\nb\r\n"
// becomes "a b". Leading blanks stay.
std::string OneLine(const std::string& text)
{
    std::string out;
    for (char c : text) {
        if (c == '\r')
            continue;
        out += c == '\n' ? ' ' : c;
    }
    while (!out.empty() && out.back() == ' ')
        out.pop_back();
    return out;
}

// Steps by code point, not by byte. Each one counts at least one column, including controls and
// combining marks.
size_t DisplayWidth(const std::string& text)
{
    size_t nWidth = 0;
    for (size_t i = 0; i < text.size();) {
        size_t nLen = 1;
        const char32_t cp = DecodeAt(text, i, &nLen);
        nWidth += IsWide(cp) ? 2 : 1;
        i += nLen;
    }
    return nWidth;
}

// Text already as wide as the column, or wider, comes back whole; nothing is cut.
std::string PadRight(const std::string& text, size_t nWidth)
{
    const size_t n = DisplayWidth(text);
    return n >= nWidth ? text : text + std::string(nWidth - n, ' ');
}

std::string VersionText(int32_t nVersion)
{
    return FirmwareVersionText(nVersion);
}

// The prompt goes to standard error so that redirected output stays free of it. End of input
// counts as no, so a run without a terminal never agrees by accident. The answer must match one of
// the listed spellings exactly: " y" with a leading blank is a no.
bool AskYes(const std::string& question)
{
    std::fprintf(stderr, "%s [y/N] ", question.c_str());
    std::fflush(stderr);
    std::string answer;
    if (!std::getline(std::cin, answer))
        return false;
    return answer == "y" || answer == "Y" || answer == "yes" || answer == "YES" || answer == "Yes";
}

// Widths only grow, so rows can come in any order and may differ in length; a longer row adds
// columns.
void CColumns::Measure(const std::vector<std::string>& row)
{
    if (m_widths.size() < row.size())
        m_widths.resize(row.size(), 0);
    for (size_t c = 0; c < row.size(); ++c)
        m_widths[c] = std::max(m_widths[c], DisplayWidth(row[c]));
}

std::string CColumns::Line(const std::vector<std::string>& row) const
{
    std::string line;
    for (size_t c = 0; c < row.size(); ++c) {
        // A column that was never measured has width 0 and gets just the two-blank gap. With
        // widths 4 and 6, the row "ab", "x" becomes "ab", four blanks, "x".
        const size_t nWidth = c < m_widths.size() ? m_widths[c] : 0;
        line += c + 1 < row.size() ? PadRight(row[c], nWidth + 2) : row[c];
    }
    return line + "\n";
}

void PrintColumns(const std::vector<std::vector<std::string>>& rows)
{
    CColumns columns;
    for (const auto& row : rows)
        columns.Measure(row);
    for (const auto& row : rows)
        PrintOut(columns.Line(row));
}

// The lock covers the whole text, so pieces printed by different threads don't mix within one
// call. Text that must stay together therefore belongs in a single call.
void PrintOut(std::string_view text)
{
    std::lock_guard<std::mutex> lock(g_outputMutex);
    if (g_nOutputErrno != 0 || text.empty())
        return;
    if (g_bOutputClosedAtStart) {
        g_nOutputErrno = EBADF;
        return;
    }
    // Cleared so that a leftover value from an earlier call isn't reported as the reason; if the
    // failed write sets none, EIO stands in.
    errno = 0;
    if (std::fwrite(text.data(), 1, text.size(), stdout) != text.size() || std::ferror(stdout))
        g_nOutputErrno = errno != 0 ? errno : EIO;
}

// Buffered text can fail here although its fwrite succeeded, so OutputFailed may turn true only
// after a flush.
void FlushOut()
{
    std::lock_guard<std::mutex> lock(g_outputMutex);
    errno = 0;
    if ((std::fflush(stdout) != 0 || std::ferror(stdout)) && g_nOutputErrno == 0)
        g_nOutputErrno = errno != 0 ? errno : EIO;
}

bool OutputFailed()
{
    std::lock_guard<std::mutex> lock(g_outputMutex);
    return g_nOutputErrno != 0;
}

// Sets the flag without taking the lock, so it must be called before other threads start printing.
void MarkOutputClosedAtStart()
{
    g_bOutputClosedAtStart = true;
}

int FinishOutput(int nStatus, bool bOutputIsTheResult)
{
    // Must come before the lock is taken: FlushOut locks the same non-recursive mutex and would
    // deadlock. It also brings out errors still hidden in the buffer.
    FlushOut();
    std::lock_guard<std::mutex> lock(g_outputMutex);
    if (g_nOutputErrno == 0)
        return nStatus;
    // For an output closed at the start, the stored EBADF is replaced by a plainer explanation.
    const std::string reason = g_bOutputClosedAtStart ? OUTPUT_CLOSED_TEXT : std::strerror(g_nOutputErrno);
    std::fprintf(stderr, "quivo: standard output cannot be written: %s\n", reason.c_str());
    // A status that already reports a failure is kept, so the output error never hides the more
    // important cause.
    return bOutputIsTheResult && nStatus == EXIT_OK ? EXIT_OUTPUT_ERROR : nStatus;
}
