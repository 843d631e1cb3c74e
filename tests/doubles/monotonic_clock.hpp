// The monotonic clock as a std::chrono clock, read through this build's own clock_gettime.
//
// std::chrono::steady_clock is compiled into the C++ library; a 32-bit library built with a
// 32-bit time_t reads seconds that overflow once the monotonic clock passes 2^31 s (68 years of
// uptime, or a time namespace's offset), and durations between two readings come out negative.
// The programs and tests here are built with a 64-bit time_t, so this clock stays right there.
#pragma once

#include <time.h>

#include <chrono>
#include <cstdint>

namespace drv_test {

struct Monotonic_Clock {
    using rep = std::int64_t;
    using period = std::nano;
    using duration = std::chrono::nanoseconds;
    using time_point = std::chrono::time_point<Monotonic_Clock>;
    static constexpr bool is_steady = true;

    static time_point now() noexcept {
        timespec ts{};
        clock_gettime(CLOCK_MONOTONIC, &ts);
        return time_point(duration(static_cast<rep>(ts.tv_sec) * 1000000000 + ts.tv_nsec));
    }
};

static_assert(sizeof(time_t) == 8, "the clock needs a 64-bit time_t (_TIME_BITS=64)");

} // namespace drv_test
