#include "osl004_apos.hpp"

#include <ctime>

namespace {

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
