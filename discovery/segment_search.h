#pragma once
// Searches of several segments at once: a PC with several adapters (network
// cards, VLAN interfaces) faces several segments. Each segment's search runs on
// a thread of its own with its own query pool, so that the whole takes as long
// as the slowest segment, not the sum.
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "discovery/device_table.h"
#include "discovery/discovery.h"
#include "discovery/search_job.h"
#include "discovery/segment.h"

// What the search job found on one segment.
struct SEGMENT_FINDINGS {
    std::vector<DEVICE_INFO> devices;   // the units, in the order of their lines
    std::vector<std::string> lines;     // the device list line of each
    std::vector<int32_t> signals;       // the signal of each (0: none)
    SEARCH_REPORT report;               // what the deadline cut short
};

// Runs job(0) .. job(nCount - 1) at once, each on a thread of its own under the
// calling thread's cancel token, and returns once every one has ended. Jobs for
// which no thread can be started run on the calling thread, one after another.
void RunSideBySide(size_t nCount, const std::function<void(size_t nIndex)>& job);

// The search job (as the window's and quivo search's) of every segment at once.
// pFindings gets one entry per segment, in the order of segments; each search
// has its own deadline of options.nDeadlineMs.
void SearchSegments(const std::vector<SEGMENT>& segments, const SEARCH_OPTIONS& options,
                    std::vector<SEGMENT_FINDINGS>* pFindings);
