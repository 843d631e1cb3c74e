// A log that only counts container lines (of the node and of the domain) and keeps the last one,
// without allocating, so that a test can compare heap use before and after a run. Replaces
// drv_log_records and drv_log_pd for units that log only container lines.
#pragma once

#include <cstddef>

namespace counting_log {
std::size_t count();
const char *last();
} // namespace counting_log
