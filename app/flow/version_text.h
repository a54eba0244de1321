#pragma once
// The version text of the status line, from the program's own version numbers.
#include <cstdint>
#include <string>

// "Version %d.%d%d%d", or "Version %d.%d%d" when the revision is 0: the numbers
// after the point follow one another without a separator (1.0.4.0 gives Version 1.04).
std::string FormatVersionText(uint16_t wMajor, uint16_t wMinor, uint16_t wBuild, uint16_t wRevision);
