// A log that records instead of formatting, for tests of the units above the log: replaces
// drv_log and drv_pd_log together (link it instead of both). Each call is recorded with its
// exact text (messageLen bytes) and level; state changes record "<instance>:<STATE>" with tag
// "state", module messages their text with tag "module", raw ecoaLog calls with tag "ecoaLog".
#pragma once

#include <string>
#include <vector>

#include "ecoaLog.hpp"

namespace recording_log {

struct Line {
    std::string tag; // "pdDrovane", "GENERIC", "state", "module" or "ecoaLog"
    std::string text;
    logLevel_t level;
};

std::vector<Line> lines();
std::vector<std::string> texts(); // just the texts, in order
void clear();

} // namespace recording_log
