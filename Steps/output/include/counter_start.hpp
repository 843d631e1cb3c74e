// Where the platform's wrapping counters start.
//
// Counters that wrap (byte counts, sequence numbers, drop counts, rate limits) are compared by
// difference, never by absolute value. To prove it in a short run, each unit starts such a
// counter at Counter_Start<T>() instead of at zero: zero in the product (drv_counter_start),
// COUNTER_START_BELOW_WRAP steps below the type's wrap where a test links the double
// drv_counter_start_near_wrap in its place, so that a few lines or messages cross the wrap.
// Read it when the counter is made (at start-up), not on every step.
#pragma once

#include <cstdint>
#include <type_traits>

// How many steps below its wrap every counter starts; 0 in the product.
extern const std::uint32_t COUNTER_START_BELOW_WRAP;

template <typename T> inline T Counter_Start() {
    static_assert(std::is_unsigned_v<T>, "only unsigned counters wrap by definition");
    return static_cast<T>(T{0} - static_cast<T>(COUNTER_START_BELOW_WRAP));
}
