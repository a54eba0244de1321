#pragma once
// A simulated unit written as one line of "key=value" words, as quivo-unit-sim
// takes it (--unit, --file) and as tests write their units, e.g.
// "addr=127.0.0.11 type=D ver=105 model=34 mode=3 mac=00-11-22-33-44-55 rssi=-61".
#include <string>

#include "sim/simulator.h"

// Applies the line's words to *pUnit. False (with *pstrError set, *pUnit
// unchanged) when a word is not understood.
bool ParseUnitLine(const std::string& line, SIM_UNIT* pUnit, std::string* pstrError);
// The words ParseUnitLine understands, one per line, for --help.
const char* UnitLineHelp();
