// Time as the platform counts it: nanoseconds and milliseconds of clock readings (timespec),
// deadlines after a reading, what is left until one, and the nanoseconds of a time record
// ({Seconds, Nanoseconds}: Time_Type and the ECOA time types).
//
// Readings are normalised timespecs (0 <= tv_nsec < NANOSECONDS_PER_SECOND), as clock_gettime
// gives them; every result that is a timespec is normalised too, for a duration of either sign.
// Counts are 64-bit signed: the nanoseconds of any 64-bit reading up to the year 2262 and of any
// record whose seconds fit 32 bits.
#pragma once

#include <cstdint>
#include <ctime>

constexpr std::int64_t NANOSECONDS_PER_SECOND = 1000000000;
constexpr std::int64_t NANOSECONDS_PER_MILLISECOND = 1000000;
constexpr std::int64_t MILLISECONDS_PER_SECOND = 1000;

// The reading in nanoseconds.
constexpr std::int64_t Timespec_Ns(const timespec &t) {
    return static_cast<std::int64_t>(t.tv_sec) * NANOSECONDS_PER_SECOND + t.tv_nsec;
}

// The reading in whole milliseconds (what is left of a millisecond dropped).
constexpr std::int64_t Timespec_Ms(const timespec &t) {
    return static_cast<std::int64_t>(t.tv_sec) * MILLISECONDS_PER_SECOND +
           t.tv_nsec / NANOSECONDS_PER_MILLISECOND;
}

// The deadline `ns` nanoseconds after the reading `from` (before it where `ns` is negative).
constexpr timespec Timespec_After_Ns(const timespec &from, std::int64_t ns) {
    std::int64_t seconds = ns / NANOSECONDS_PER_SECOND;
    std::int64_t nanoseconds = from.tv_nsec + ns % NANOSECONDS_PER_SECOND;
    if (nanoseconds >= NANOSECONDS_PER_SECOND) {
        nanoseconds -= NANOSECONDS_PER_SECOND;
        ++seconds;
    } else if (nanoseconds < 0) {
        nanoseconds += NANOSECONDS_PER_SECOND;
        --seconds;
    }
    timespec at{};
    at.tv_sec = from.tv_sec + static_cast<time_t>(seconds);
    at.tv_nsec = static_cast<long>(nanoseconds);
    return at;
}

// The deadline `ms` milliseconds after the reading `from`.
constexpr timespec Timespec_After_Ms(const timespec &from, std::int64_t ms) {
    return Timespec_After_Ns(from, ms * NANOSECONDS_PER_MILLISECOND);
}

// Milliseconds from the reading `now` to `deadline`, negative once it has passed: the seconds'
// difference in milliseconds and the nanoseconds' difference in whole milliseconds (rounded
// towards zero), so within a millisecond of the exact figure.
constexpr std::int64_t Timespec_Ms_Until(const timespec &now, const timespec &deadline) {
    return (static_cast<std::int64_t>(deadline.tv_sec) - now.tv_sec) * MILLISECONDS_PER_SECOND +
           (static_cast<std::int64_t>(deadline.tv_nsec) - now.tv_nsec) /
               NANOSECONDS_PER_MILLISECOND;
}

// The nanoseconds of a time record ({Seconds, Nanoseconds}, both unsigned).
template <typename Record> constexpr std::int64_t Time_Record_Ns(const Record &t) {
    return static_cast<std::int64_t>(t.Seconds) * NANOSECONDS_PER_SECOND +
           static_cast<std::int64_t>(t.Nanoseconds);
}
