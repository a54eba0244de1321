#pragma once
// The probe that a TCP listener can be opened on the local address before a write,
// and what the user is told about the listener's port.
#include <cstdint>
#include <functional>
#include <string>

// A fixed port for the upload's listener, so that a host firewall can open exactly it:
// the window reads it from this variable, quivo write takes it as its default.
constexpr const char* LISTEN_PORT_VARIABLE = "QUIVO_LISTEN_PORT";

// 0 when a listener could be set up on the address, a negative status otherwise;
// then *pnError holds the socket library's error number. Steps go to log.
int CheckFirewall(const char* pszAddr, const std::function<void(const std::string&)>& log, int* pnError,
                  uint16_t wPort = 0);

// A listener port as a user writes it: decimal digits only, 1 to 65535. False
// for anything else (0 included: a port the system chooses needs no setting).
bool ParseListenPort(const std::string& text, uint16_t* pwPort);

// The message after a failed probe: the request to allow the listener, and with
// a fixed port (wPort != 0) a second line that names the port and the error.
std::string ProbeFailureMessage(uint16_t wPort, int nError);

// With a fixed port, the line that names it in the report of an upload that
// ended with nResult: the unit never connected to it (a firewall in the way),
// or it was busy or not allowed. Empty otherwise.
std::string ListenPortNote(uint16_t wPort, int nResult);
