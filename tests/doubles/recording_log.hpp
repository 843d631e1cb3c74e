// A log that records instead of formatting, for tests of the units above the log: replaces
// drv_log_records and drv_log_pd together (link it instead of both). Each call is recorded with
// its exact text (messageLen bytes) and level; state changes record "<instance>:<STATE>" with tag
// "state", module messages their text with tag "module", raw ecoaLog calls with tag "ecoaLog".
// A test that cares what happened before each line (how many datagrams the recording channel had
// sent, say) names a counter with stamp_with(); every line keeps its value.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

#include "ecoaLog.hpp"

namespace recording_log {

struct Line {
    std::string tag; // "pdDrovane", "GENERIC", "state", "module" or "ecoaLog"
    std::string text;
    logLevel_t level;
    std::size_t stamp; // the stamp_with() counter when the line came, else 0
};

std::vector<Line> lines();
std::vector<std::string> texts();                       // just the texts, in order
std::vector<std::string> texts(const std::string &tag); // the texts with this tag, in order
void clear();
void stamp_with(std::size_t (*counter)());

} // namespace recording_log
