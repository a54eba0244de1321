#pragma once
// The probe that a TCP listener can be opened on the local address before a write.
#include <cstdint>
#include <functional>
#include <string>

// 0 when a listener could be set up on the address, a negative status otherwise;
// then *pnError holds the socket library's error number. Steps go to log.
int CheckFirewall(const char* pszAddr, const std::function<void(const std::string&)>& log, int* pnError,
                  uint16_t wPort = 0);
