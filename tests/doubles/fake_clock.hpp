// A clock that tests set: replaces drv_apos_clock. All APOS clock readings return the value last
// set (initially 0 s, 0 ns) with the status last set (initially Time_OK); step_wall then moves
// the three wall-clock readings only, as a step of the system time would, and leaves the
// elapsed time (Get_Elapsed_Time) where it was. set() clears the step.
#pragma once

#include "osl004_apos_types.hpp"

namespace fake_clock {
void set(Time_Type now);
void set_seconds(std::uint32_t seconds);
void set_status(Time_Status_Type status);
void step_wall(std::int32_t seconds);
Time_Type now();
} // namespace fake_clock
