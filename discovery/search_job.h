#pragma once
// The search job without a window: the window and the command line give it
// their own ways to empty the list, switch states and add a line.
#include <cstdint>
#include <functional>
#include <string>

#include "discovery/unit_endpoints.h"

// Control states of the window, switched by the search job and the write.
enum : int {
    UI_IDLE = 0,
    UI_SEARCHING = 1,
    UI_WRITING = 2,
};

struct SEARCH_SINK {
    std::function<void()> clearList;
    std::function<void(int nState)> setUiState;
    std::function<void(const std::string& line)> addLine;
    // Optional: the signal found for entry nIndex (0: none), told just before its line is added.
    std::function<void(int nIndex, int32_t nSignal)> noteSignal;
};

// Empties the list, discovers, asks for signals and adds one line per entry of
// g_Devices in table order. Returns the number of lines added.
int RunSearchJob(const SEARCH_SINK& sink, const UNIT_ENDPOINTS& endpoints = UNIT_ENDPOINTS{});
