// A clock that tests set: replaces drv_apos_clock. All three APOS clock readings return the
// value last set (initially 0 s, 0 ns) with the status last set (initially Time_OK).
#pragma once

#include "osl004_apos_types.hpp"

namespace fake_clock {
void set(Time_Type now);
void set_seconds(std::uint32_t seconds);
void set_status(Time_Status_Type status);
Time_Type now();
} // namespace fake_clock
