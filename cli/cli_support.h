#pragma once
// What the quivo subcommands share: the checks of their address arguments, the
// probe of the local address, the mapping of results to exit statuses, terminal
// texts and the question on the terminal.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "discovery/discovery.h"
#include "discovery/unit_endpoints.h"
#include "net/adapters.h"

constexpr int EXIT_OK = 0;
constexpr int EXIT_NETWORK_ERROR = 5;
constexpr int EXIT_REFUSED = 6;
// quivo write --verify: the image went out, but the unit did not answer a search
// again before the verification time-out (or, with a catalog, answered with
// another version than the image's).
constexpr int EXIT_NOT_BACK = 7;
constexpr int EXIT_USAGE = 64;
// quivo write --catalog: a catalog that does not check out. Like wrong usage it
// ends the run before any unit is touched.
constexpr int EXIT_DATA = 65;
// A listing (search, history, adapters) that could not be written to standard
// output: a reader that went away, a full disk, an output closed at the start.
constexpr int EXIT_OUTPUT_ERROR = 74;

// True for a dotted IPv4 address.
bool IsIpv4(const std::string& text);

// Checks --local and --broadcast; prints the usage error and returns false when
// either is not an IPv4 address.
bool CheckAddressArgs(const std::string& local, const UNIT_ENDPOINTS& endpoints);

// A discovery from an address that cannot be bound finds nothing, silently:
// this says why instead. 0 when a datagram socket binds to the address, else
// the error number (the message is printed).
int ProbeLocalAddress(const std::string& local);

// The local address of the adapter that --adapter NAME names: NAME is the
// friendly name that quivo adapters shows in parentheses, or the interface's
// description. Exactly one table entry must match; none, or several (an
// adapter with several addresses, or a name that two adapters answer to), is
// wrong usage with the candidates listed in strError.
struct ADAPTER_PICK {
    int nStatus = EXIT_OK;           // EXIT_OK, EXIT_USAGE, or ADAPTER_RECORDS_UNREADABLE_EXIT
    std::string strLocal;
    uint32_t dwMask = 0;             // the address's mask, network byte order
    std::string strError;            // the message, its lines ending in LF
};
// From the given tables, or this machine's (nullptr).
ADAPTER_PICK PickAdapter(const std::string& name, const SYSTEM_TABLES* pTables = nullptr);

// The mask (network byte order) of the adapter table's entry with this
// address, or 0 when no entry has it or the table cannot be read.
uint32_t AdapterMaskOf(const std::string& local, const SYSTEM_TABLES* pTables = nullptr);

// The local address of --local ADDR or --adapter NAME (one of them, not both):
// EXIT_OK with *pLocal and *pdwMask (the adapter's mask, 0 when it is not in
// the adapter table) set, else the status to end with (the message is printed).
int ChooseLocalAddress(const std::string& local, const std::string& adapter, std::string* pLocal,
                       uint32_t* pdwMask);

// One local side of a search or a write: an adapter's address and the segment it faces.
struct LOCAL_SIDE {
    std::string strLocal;
    uint32_t dwMask = 0;             // network byte order; 0 when the address is not in the adapter table
    std::string strSelector;         // with every adapter, as quivo adapters prints it ("ADDR (NAME)"); else the address
};

// The sides of --local ADDR, --adapter NAME (one side) or --all-adapters (every
// entry of the adapter table, in its order; none on a machine without one).
// EXIT_OK with *pSides set, else the status to end with (the message is printed).
int ChooseLocalSides(const std::string& local, const std::string& adapter, bool bAllAdapters,
                     std::vector<LOCAL_SIDE>* pSides, const SYSTEM_TABLES* pTables = nullptr);

// --search-timeout: seconds the whole search may take, queries included.
constexpr int SEARCH_TIMEOUT_DEFAULT_S = SEARCH_DEADLINE_DEFAULT_MS / 1000;
constexpr int SEARCH_TIMEOUT_MAX_S = 3600;

// The warning of a search that its deadline stopped (without "quivo: "), or
// "" when the deadline did not stop it.
std::string SearchDeadlineWarning(const SEARCH_REPORT& report, int nTimeoutS);

// The exit status of one upload result: 0 to 4 as they are, a network error 5.
int ExitStatusFor(int nResult);

// The worst of several exit statuses: the one whose unit came closest to being
// changed without the change being confirmed. From worst to best:
// 7 (written, not back), 5 (network error), 4 (never connected), 1 (invitation
// or authentication refused), 3 (digest), 2 (file), 6 (refused before the
// upload), 0. An empty list is 0; statuses outside this list (64) come first.
int WorstExitStatus(const std::vector<int>& statuses);

// The log's CR LF line ends as a terminal wants them (LF).
std::string TerminalText(const std::string& text);
// A text of several lines as one line, for a table cell or a progress line.
std::string OneLine(const std::string& text);

// Columns a terminal gives the text (wide East Asian characters count two).
size_t DisplayWidth(const std::string& text);
// The text padded with blanks to nWidth columns.
std::string PadRight(const std::string& text, size_t nWidth);
// Rows as columns two spaces apart, each as wide as its widest cell on a
// terminal; the last column unpadded. Every row is measured before the first
// is printed, so a listing too long to hold can measure in one pass over its
// source and print in a second.
class CColumns {
public:
    void Measure(const std::vector<std::string>& row);
    // The row as a line, with its line end.
    std::string Line(const std::vector<std::string>& row) const;

private:
    std::vector<size_t> m_widths;
};
// Prints the rows on standard output as CColumns sets them.
void PrintColumns(const std::vector<std::vector<std::string>>& rows);

// quivo's standard output, from any thread. After a write fails
// (a reader that has gone, a full disk, an output that was closed when quivo
// started) nothing more is written; the first failure's reason is kept for
// FinishOutput, which tells it once.
void PrintOut(std::string_view text);
void FlushOut();
bool OutputFailed();
// Standard output was closed when quivo started (it now leads nowhere): every
// write to it counts as failed.
void MarkOutputClosedAtStart();
// Flushes standard output and, when it failed, says so on standard error. The
// status to exit with: nStatus; with bOutputIsTheResult a status of 0 becomes
// EXIT_OUTPUT_ERROR (a listing that did not arrive is no success, while a write
// into units stands whatever became of its summary).
int FinishOutput(int nStatus, bool bOutputIsTheResult);

// A firmware version (times 100) as the device list shows it: "2.10".
std::string VersionText(int32_t nVersion);

// Asks on standard error and reads one line from standard input; true for yes.
bool AskYes(const std::string& question);
