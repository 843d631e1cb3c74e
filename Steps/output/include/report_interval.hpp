// The once-a-second rule of the reports that summarise what keeps happening (failed sends,
// refused senders): the first report at once, the next one REPORT_INTERVAL_MS or more after the
// last, on a clock that counts milliseconds (monotonic, so that a change of the wall clock
// neither silences nor unleashes them).
//
// Times are compared by their difference, never by their value, so that a wrap of the count
// between two reports is no jump. A clock read earlier than the last report (a difference below
// zero) is not an interval gone: the rest is then the interval and the difference together.
// Whether a report was ever made is the caller's to keep.
#pragma once

#include <cstdint>

constexpr std::int64_t REPORT_INTERVAL_MS = 1000;

// Milliseconds from `sinceMs` to `nowMs`, across a wrap of the count.
constexpr std::int64_t Report_Ms_Between(std::int64_t sinceMs, std::int64_t nowMs) {
    return static_cast<std::int64_t>(static_cast<std::uint64_t>(nowMs) -
                                     static_cast<std::uint64_t>(sinceMs));
}

// Milliseconds until the report after one made at `lastMs` may be made, at `nowMs`; 0: now.
constexpr std::int64_t Report_Ms_Until_Next(std::int64_t lastMs, std::int64_t nowMs) {
    const std::int64_t gone = Report_Ms_Between(lastMs, nowMs);
    if (gone >= REPORT_INTERVAL_MS) {
        return 0;
    }
    return Report_Ms_Between(gone, REPORT_INTERVAL_MS);
}
