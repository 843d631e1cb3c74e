// ECOA view of time: clocks as ECOA records, their resolutions, time-stamps and arithmetic
// modulo 2^32 in each field. Every clock is the real-time (wall) clock.
#pragma once

#include "ECOA.hpp"
#include "osl004_apos_types.hpp"

// None of these blocks. A clock that fails leaves {0, 0} in the record; where a line is logged,
// it goes through logGenericContainerLevelMessage at LOG_LEVEL_CONTAINER_LEVEL_1.

// The relative local clock as a time-stamp: ECOA__return_status_OK, or NO_DATA (no line).
ECOA__return_status ECOA_setTimestamp(ECOA__global_time *ts);
// The relative local clock; on failure "Get relative time failed, <status>\n".
void ECOA_get_relative_local_time(ECOA__hr_time *relative_local_time);
// The absolute clock: OK, or NO_DATA after "Get absolute system time failed, <status>\n".
ECOA__return_status ECOA_get_UTC_time(ECOA__global_time *utc_time);
ECOA__return_status ECOA_get_absolute_system_time(ECOA__global_time *absolute_system_time);
// Each resolution is {0, 1000}: one microsecond.
void ECOA_get_relative_local_time_resolution(ECOA__duration *relative_local_time_resolution);
void ECOA_get_UTC_time_resolution(ECOA__duration *utc_time_resolution);
void ECOA_get_absolute_system_time_resolution(ECOA__duration *absolute_system_time_resolution);
// timeOne - timeTwo, field by field modulo 2^32, borrowing one second when the nanoseconds of
// timeOne are the smaller: an earlier timeOne wraps, it is not refused.
ECOA__duration ECOA_subtractTimes(ECOA__global_time timeOne, ECOA__global_time timeTwo);
// timeOne + timeTwo with nanoseconds carried into seconds (both below 10^9 in the inputs);
// seconds wrap modulo 2^32.
Time_Type ECOA__APOS__addTimes(Time_Type timeOne, Time_Type timeTwo);
// The same rule as ECOA_subtractTimes.
Time_Type ECOA__APOS__subtractTimes(Time_Type timeOne, Time_Type timeTwo);
// ECOA__TRUE when timeOne is strictly later than timeTwo (seconds, then nanoseconds).
ECOA__boolean8 ECOA__APOS__Time_More_Than(Time_Type timeOne, Time_Type timeTwo);
