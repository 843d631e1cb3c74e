#include "osl004_apos.hpp"

#include <cstdint>
#include <ctime>

#include "time_units.hpp"

namespace {

std::int64_t read_ns(clockid_t clock) noexcept {
    timespec now{};
    clock_gettime(clock, &now);
    return Timespec_Ns(now);
}

// Taken once, before main: the monotonic clock moved onto the wall clock as it read then, so
// that elapsed time turns its whole seconds where the wall clock did and does not follow a later
// step of the wall clock.
const std::int64_t elapsedOffsetNs = read_ns(CLOCK_REALTIME) - read_ns(CLOCK_MONOTONIC);

// Every clock reading of the system is the wall clock; the "relative" one included, so a change
// of the system time shows in all three.
void read_real_time(Time_Type *Time, Time_Status_Type *Status) {
    timespec now{};
    clock_gettime(CLOCK_REALTIME, &now);
    Time->Seconds = static_cast<std::uint32_t>(now.tv_sec);
    Time->Nanoseconds = static_cast<std::uint32_t>(now.tv_nsec);
    *Status = Time_OK;
}

} // namespace

void Get_Absolute_Local_Time(Time_Type *Time, Time_Status_Type *Status) {
    read_real_time(Time, Status);
}
void Get_Relative_Local_Time(Time_Type *Time, Time_Status_Type *Status) {
    read_real_time(Time, Status);
}
void Get_Absolute_Global_Time(Time_Type *Time, Time_Status_Type *Status) {
    read_real_time(Time, Status);
}

void Get_Elapsed_Time(Time_Type *Time, Time_Status_Type *Status) {
    const std::int64_t now = read_ns(CLOCK_MONOTONIC) + elapsedOffsetNs;
    // Seconds wrap as the wall clock's do in a 32-bit field (in 2106); the peer time-out
    // compares them as it would the wall clock's.
    Time->Seconds = static_cast<std::uint32_t>(now / NANOSECONDS_PER_SECOND);
    Time->Nanoseconds = static_cast<std::uint32_t>(now % NANOSECONDS_PER_SECOND);
    *Status = Time_OK;
}
