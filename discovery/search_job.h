#pragma once
// The search job without a window: the window and the command line give it
// their own ways to empty the list and add a line.
#include <cstdint>
#include <functional>
#include <string>

#include "discovery/device_table.h"
#include "discovery/discovery.h"
#include "discovery/segment.h"

struct SEARCH_SINK {
    std::function<void()> clearList;
    std::function<void(const std::string& line)> addLine;
    // Optional: the signal found for entry nIndex (0: none), told just before its line is added.
    std::function<void(int nIndex, int32_t nSignal)> noteSignal;
};

struct SEARCH_OPTIONS {
    // Units asked over their command port at once (during the discovery, and for
    // their signal after it); 1: one after another.
    int nQueryPool = DISCOVERY_QUERY_POOL;
    // The whole job, discovery and signal queries, ends by then (ms from its
    // start; 0: no deadline). Units whose discovery query is still open then are
    // dropped; those whose signal query is are listed without a signal.
    int nDeadlineMs = SEARCH_DEADLINE_DEFAULT_MS;
};

// Empties the list, discovers the segment into pTable (MAX_DEVICES entries),
// asks for signals, classifies each entry and adds one line per entry in table
// order. Returns the number of lines added. *pReport (when not null) tells
// whether the deadline stopped the job and what it cut short.
int RunSearchJob(const SEGMENT& segment, DEVICE_INFO* pTable, const SEARCH_SINK& sink,
                 const SEARCH_OPTIONS& options = SEARCH_OPTIONS{}, SEARCH_REPORT* pReport = nullptr);
