/*
 * Turns the platform's clock readings into ECOA time records and does the arithmetic on those
 * records. Each reading goes into a local record first and is copied to the caller's record only
 * when the status is Time_OK; otherwise the caller gets zeros. Differences of both record types go
 * through one template, so they borrow and wrap alike. Nothing is kept between calls, so the
 * functions need no set-up or order.
 */
#include "ECOA_time_utils.hpp"

#include <algorithm>
#include <array>
#include <cstdio>

#include "ecoaLog.hpp"
#include "osl004_apos.hpp"
#include "time_units.hpp"

namespace {

// A second in the 32-bit nanoseconds field of the records.
constexpr auto SECOND_NS = static_cast<ECOA__uint32>(NANOSECONDS_PER_SECOND);
// Largest normalised nanoseconds value; the carry test in ECOA__APOS__addTimes measures the room
// left against it.
constexpr ECOA__uint32 MAX_NANOSECONDS = SECOND_NS - 1;
constexpr ECOA__duration CLOCK_RESOLUTION{0, 1000};
// Holds the longer failure text (31 characters), the separator, an int of up to 11 characters, the
// newline and the terminator: 46 in all.
constexpr std::size_t LOG_BUFFER_SIZE = 50;

// Formats "<what>, <status>\n", the failure line of a clock reading.
void log_clock_failure(const char *what, Time_Status_Type timeStatus) {
    logGenericContainerLevelFormat<LOG_BUFFER_SIZE>("%s, %d\n", what, static_cast<int>(timeStatus));
}

// The one subtraction rule of every time record: per field modulo 2^32, borrowing a second.
template <typename Result>
Result subtract(ECOA__uint32 secondsOne, ECOA__uint32 nanosecondsOne, ECOA__uint32 secondsTwo,
                ECOA__uint32 nanosecondsTwo) {
    ECOA__uint32 secondsCarry = 0;
    ECOA__uint32 nanoseconds = nanosecondsOne - nanosecondsTwo;
    // {5, 200000000} minus {3, 700000000} borrows: the nanoseconds wrap below zero, adding a
    // second wraps them back to 500000000, and the seconds become 5 - 3 - 1 = 1.
    if (nanosecondsOne < nanosecondsTwo) {
        secondsCarry = 1;
        nanoseconds += SECOND_NS;
    }
    // Filled by position, so Result must declare its seconds before its nanoseconds.
    return Result{secondsOne - secondsTwo - secondsCarry, nanoseconds};
}

} // namespace

ECOA__return_status ECOA_setTimestamp(ECOA__global_time *ts) {
    Time_Type aposTime{0, 0};
    Time_Status_Type timeStatus;
    Get_Relative_Local_Time(&aposTime, &timeStatus);
    if (timeStatus != Time_OK) {
        *ts = ECOA__global_time{0, 0};
        return ECOA__return_status_NO_DATA;
    }
    *ts = ECOA__global_time{aposTime.Seconds, aposTime.Nanoseconds};
    return ECOA__return_status_OK;
}

void ECOA_get_relative_local_time(ECOA__hr_time *relative_local_time) {
    Time_Type aposTime{0, 0};
    Time_Status_Type timeStatus;
    Get_Relative_Local_Time(&aposTime, &timeStatus);
    if (timeStatus != Time_OK) {
        *relative_local_time = ECOA__hr_time{0, 0};
        // With no status to return, this line is what tells a failure from a genuine zero reading.
        log_clock_failure("Get relative time failed", timeStatus);
        return;
    }
    *relative_local_time = ECOA__hr_time{aposTime.Seconds, aposTime.Nanoseconds};
}

ECOA__return_status ECOA_get_UTC_time(ECOA__global_time *utc_time) {
    // Every clock of the node is the wall clock, which already counts UTC.
    return ECOA_get_absolute_system_time(utc_time);
}

ECOA__return_status ECOA_get_absolute_system_time(ECOA__global_time *absolute_system_time) {
    Time_Type aposTime{0, 0};
    Time_Status_Type timeStatus;
    Get_Absolute_Local_Time(&aposTime, &timeStatus);
    if (timeStatus != Time_OK) {
        *absolute_system_time = ECOA__global_time{0, 0};
        // A failed ECOA_get_UTC_time logs this same text, because it delegates here.
        log_clock_failure("Get absolute system time failed", timeStatus);
        return ECOA__return_status_NO_DATA;
    }
    *absolute_system_time = ECOA__global_time{aposTime.Seconds, aposTime.Nanoseconds};
    return ECOA__return_status_OK;
}

void ECOA_get_relative_local_time_resolution(ECOA__duration *relative_local_time_resolution) {
    *relative_local_time_resolution = CLOCK_RESOLUTION;
}

void ECOA_get_UTC_time_resolution(ECOA__duration *utc_time_resolution) {
    *utc_time_resolution = CLOCK_RESOLUTION;
}

void ECOA_get_absolute_system_time_resolution(ECOA__duration *absolute_system_time_resolution) {
    *absolute_system_time_resolution = CLOCK_RESOLUTION;
}

ECOA__duration ECOA_subtractTimes(ECOA__global_time timeOne, ECOA__global_time timeTwo) {
    return subtract<ECOA__duration>(timeOne.seconds, timeOne.nanoseconds, timeTwo.seconds,
                                    timeTwo.nanoseconds);
}

Time_Type ECOA__APOS__subtractTimes(Time_Type timeOne, Time_Type timeTwo) {
    return subtract<Time_Type>(timeOne.Seconds, timeOne.Nanoseconds, timeTwo.Seconds,
                               timeTwo.Nanoseconds);
}

Time_Type ECOA__APOS__addTimes(Time_Type timeOne, Time_Type timeTwo) {
    ECOA__uint32 secondsCarry = 0;
    ECOA__uint32 nanoseconds = timeOne.Nanoseconds + timeTwo.Nanoseconds;
    // Compared against the room left so that the test itself cannot overflow.
    if (timeOne.Nanoseconds > MAX_NANOSECONDS - timeTwo.Nanoseconds) {
        // For 600000000 + 700000000 the room left is 299999999, so a second is carried and
        // 300000000 remains. Two normalised inputs sum to less than 2^32, so one carry is enough.
        secondsCarry = 1;
        nanoseconds -= SECOND_NS;
    }
    return Time_Type{timeOne.Seconds + timeTwo.Seconds + secondsCarry, nanoseconds};
}

ECOA__boolean8 ECOA__APOS__Time_More_Than(Time_Type timeOne, Time_Type timeTwo) {
    ECOA__boolean8 isMoreThan = ECOA__FALSE;
    // Plain unsigned order, not wrap-aware: a sum whose seconds wrapped to 0 compares as earlier
    // than one at 4294967295. Equal times give ECOA__FALSE.
    if (timeOne.Seconds > timeTwo.Seconds ||
        (timeOne.Seconds == timeTwo.Seconds && timeOne.Nanoseconds > timeTwo.Nanoseconds)) {
        isMoreThan = ECOA__TRUE;
    }
    return isMoreThan;
}
