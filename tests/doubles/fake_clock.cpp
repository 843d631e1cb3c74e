/*
 * One settable time and status, held in atomics, answer the four clock calls. The absolute and
 * relative readings go through read(), which adds the wall step to the seconds; the elapsed
 * reading uses read_elapsed() and skips it.
 */
#include "doubles/fake_clock.hpp"

#include <atomic>

#include "osl004_apos.hpp"

namespace {
std::atomic<std::uint32_t> g_seconds{0};
std::atomic<std::uint32_t> g_nanoseconds{0};
std::atomic<Time_Status_Type> g_status{Time_OK};
std::atomic<std::uint32_t> g_wallStep{0};

void read_elapsed(Time_Type *Time, Time_Status_Type *Status) {
    Time->Seconds = g_seconds.load();
    Time->Nanoseconds = g_nanoseconds.load();
    *Status = g_status.load();
}

void read(Time_Type *Time, Time_Status_Type *Status) {
    read_elapsed(Time, Status);
    Time->Seconds += g_wallStep.load();
}
} // namespace

namespace fake_clock {
void set(Time_Type now) {
    g_seconds = now.Seconds;
    g_nanoseconds = now.Nanoseconds;
    g_wallStep = 0;
}
void set_seconds(std::uint32_t seconds) {
    set(Time_Type{seconds, 0});
}
void set_status(Time_Status_Type status) {
    g_status = status;
}
void step_wall(std::int32_t seconds) {
    // A negative step wraps on conversion, and the unsigned sum in read() wraps back: 100 s with a
    // step of -5 reads 95. Steps add up until set() clears them.
    g_wallStep += static_cast<std::uint32_t>(seconds);
}
// Leaves out the wall step.
Time_Type now() {
    return Time_Type{g_seconds.load(), g_nanoseconds.load()};
}
} // namespace fake_clock

void Get_Absolute_Local_Time(Time_Type *Time, Time_Status_Type *Status) {
    read(Time, Status);
}
void Get_Relative_Local_Time(Time_Type *Time, Time_Status_Type *Status) {
    read(Time, Status);
}
void Get_Absolute_Global_Time(Time_Type *Time, Time_Status_Type *Status) {
    read(Time, Status);
}
void Get_Elapsed_Time(Time_Type *Time, Time_Status_Type *Status) {
    read_elapsed(Time, Status);
}
