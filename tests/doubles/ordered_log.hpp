// A log that records each container line together with how many datagrams the recording
// channel had sent before it, so that tests see whether a reply left before or after a line.
// Replaces drv_log and drv_pd_log (link it instead of both, with drv_recording_channel).
#pragma once

#include <cstddef>
#include <string>
#include <vector>

namespace ordered_log {

struct Line {
    std::string tag; // "pdDrovane" or "GENERIC"
    std::string text;
    std::size_t sends_before;
};

std::vector<Line> lines();
std::vector<std::string> texts(const char *tag = "pdDrovane");
void clear();

} // namespace ordered_log
