#pragma once
// What the quivo subcommands share: the checks of their address arguments, the
// probe of the local address, the mapping of results to exit statuses, terminal
// texts and the question on the terminal.
#include <cstdint>
#include <string>
#include <vector>

#include "discovery/unit_endpoints.h"

constexpr int EXIT_OK = 0;
constexpr int EXIT_NETWORK_ERROR = 5;
constexpr int EXIT_REFUSED = 6;
// quivo write --verify: the image went out, but the unit did not answer a search
// again before the verification time-out.
constexpr int EXIT_NOT_BACK = 7;
constexpr int EXIT_USAGE = 64;

// True for a dotted IPv4 address.
bool IsIpv4(const std::string& text);

// Checks --local and --broadcast; prints the usage error and returns false when
// either is not an IPv4 address.
bool CheckAddressArgs(const std::string& local, const UNIT_ENDPOINTS& endpoints);

// A discovery from an address that cannot be bound finds nothing, silently:
// this says why instead. 0 when a datagram socket binds to the address, else
// the error number (the message is printed).
int ProbeLocalAddress(const std::string& local);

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

// A firmware version (times 100) as the device list shows it: "2.10".
std::string VersionText(int32_t nVersion);

// Asks on standard error and reads one line from standard input; true for yes.
bool AskYes(const std::string& question);
