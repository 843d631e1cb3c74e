// APOS semaphores, threads, sleep, timers and the event wait, recording instead of reaching the
// system: tests see every call in order and choose the statuses.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include "osl004_apos_types.hpp"

namespace apos_double {

// One line per call of the doubled operations and of the other doubles that join in (see
// note()), in call order: "Create_Thread", "Sleep 0 200000", "Start_Timer 3", ...
std::vector<std::string> calls();
void note(std::string call);
void clear_calls();

struct Thread {
    Thread_Entry_Point_Type entry;
    void *argument;
    Thread_Attr_Type attr;
};
// Create_Thread records the thread and never starts it.
std::vector<Thread> threads();

// Semaphores count for real; from now on every wait reports `status` (and takes nothing) until
// set back to Wait_For_Semaphore_OK. With `after`, that many waits still succeed first.
void set_wait_status(Wait_For_Semaphore_Status_Type status, int after = 0);
void set_create_semaphore_status(Create_Semaphore_Status_Type status);
// From now on every semaphore wait blocks for good; wait_for_parked tells when n threads are
// held there. Lets a case end with its never-ending threads parked in this double.
void park_semaphore_waits();
bool wait_for_parked(int n, std::chrono::milliseconds limit);

void set_sleep_status(Sleep_Status_Type status);
// What Address_Space_Left and Cgroup_Memory_Left report (UINT64_MAX, no limit, until set).
void set_memory_left(std::uint64_t addressSpace, std::uint64_t cgroup);

// Create_Timer hands out IDs 10, 11, 12, ... while it reports Create_Timer_OK.
void set_create_timer_status(Create_Timer_Status_Type status);
void set_delete_timer_status(Delete_Timer_Status_Type status);
// Calls of Create_Timer, Start_Timer, Stop_Timer and Delete_Timer so far.
std::vector<std::string> timer_calls();

// Wait_For_Event hands out the scripted results in order; with none left it counts one idle
// wait and blocks for good.
void push_event(WFE_Status_Type status, unsigned int timerID);
// Waits until the handler has come back for more `n` times with nothing scripted.
bool wait_until_idle(int n, std::chrono::milliseconds limit);

} // namespace apos_double
