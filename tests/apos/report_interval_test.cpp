// The once-a-second rule between two reports, on a millisecond count that may wrap between them.
#include <gtest/gtest.h>

#include <cstdint>
#include <limits>

#include "report_interval.hpp"

namespace {

constexpr std::int64_t MAX = std::numeric_limits<std::int64_t>::max();
constexpr std::int64_t MIN = std::numeric_limits<std::int64_t>::min();

struct Case {
    std::int64_t lastMs;
    std::int64_t nowMs;
    std::int64_t untilNext;
};

TEST(ReportInterval, NextReportOneIntervalAfterTheLastAcrossTheWrap) {
    const Case cases[] = {
        {0, 0, 1000},
        {0, 1, 999},
        {0, 999, 1},
        {0, 1000, 0},
        {0, 5000, 0},
        {5000, 5999, 1},
        {5000, 6000, 0},
        // The count wraps between the two readings.
        {MAX, MIN, 999},
        {MAX - 499, MIN + 499, 1},
        {MAX - 499, MIN + 500, 0},
        {MAX - 10, MIN + 100000, 0},
        // A reading before the last report.
        {1000, 900, 1100},
        {MIN + 5, MAX - 5, 1011},
    };
    for (const Case &c : cases) {
        EXPECT_EQ(Report_Ms_Until_Next(c.lastMs, c.nowMs), c.untilNext)
            << c.lastMs << " to " << c.nowMs;
    }
}

} // namespace
