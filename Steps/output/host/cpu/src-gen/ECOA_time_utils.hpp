// ECOA view of time: clocks as ECOA records, their resolutions, time-stamps and arithmetic
// modulo 2^32 in each field. Every clock is the real-time (wall) clock.
#pragma once

#include "ECOA.hpp"
#include "osl004_apos_types.hpp"

ECOA__return_status ECOA_setTimestamp(ECOA__global_time *ts);
void ECOA_get_relative_local_time(ECOA__hr_time *relative_local_time);
ECOA__return_status ECOA_get_UTC_time(ECOA__global_time *utc_time);
ECOA__return_status ECOA_get_absolute_system_time(ECOA__global_time *absolute_system_time);
void ECOA_get_relative_local_time_resolution(ECOA__duration *relative_local_time_resolution);
void ECOA_get_UTC_time_resolution(ECOA__duration *utc_time_resolution);
void ECOA_get_absolute_system_time_resolution(ECOA__duration *absolute_system_time_resolution);
ECOA__duration ECOA_subtractTimes(ECOA__global_time timeOne, ECOA__global_time timeTwo);
Time_Type ECOA__APOS__addTimes(Time_Type timeOne, Time_Type timeTwo);
Time_Type ECOA__APOS__subtractTimes(Time_Type timeOne, Time_Type timeTwo);
ECOA__boolean8 ECOA__APOS__Time_More_Than(Time_Type timeOne, Time_Type timeTwo);
