// A log that only counts container lines and keeps the last one, without allocating, so that a
// test can compare heap use before and after a run. Replaces drv_log for the reassembly unit.
#pragma once

#include <cstddef>

namespace counting_log {
std::size_t count();
const char *last();
} // namespace counting_log
