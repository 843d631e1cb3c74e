/*
 * Stands in for the semaphore, thread, sleep, timer and event-wait operations with in-memory state
 * that a test scripts and reads back. The setters in apos_double store statuses and limits that
 * the doubled operations hand out later. Creations, sleeps and timer calls also append a line to
 * one shared call list, so their order can be checked across threads; semaphore waits, posts and
 * event waits leave no line. One mutex guards this state, and one condition variable serves
 * semaphore posts, pushed events and the tests' own waits. Semaphore and timer IDs run on for the
 * whole process.
 */
#include "doubles/apos_core_scripted.hpp"

#include <sched.h>

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <mutex>

#include "osl004_apos.hpp"

namespace {
// Never destroyed: handler threads stay blocked in them when a case ends.
std::mutex &g_mutex = *new std::mutex;
// Threads wait on this for different conditions, so every waker uses notify_all: notify_one could
// wake a thread whose condition is still false and leave the right one asleep.
std::condition_variable &g_changed = *new std::condition_variable;
std::vector<std::string> g_calls;
std::vector<apos_double::Thread> g_threads;
// Current count of each semaphore, indexed by its ID. Entries are only appended, so an ID stays
// valid once handed out.
std::vector<int> g_semaphores;
Wait_For_Semaphore_Status_Type g_wait_status = Wait_For_Semaphore_OK;
int g_waits_before_status = 0;
Create_Semaphore_Status_Type g_create_semaphore_status = Create_Semaphore_OK;
Sleep_Status_Type g_sleep_status = Sleep_Call_OK;
std::uint64_t g_address_space_left = UINT64_MAX;
std::uint64_t g_cgroup_memory_left = UINT64_MAX;
Create_Timer_Status_Type g_create_timer_status = Create_Timer_OK;
Delete_Timer_Status_Type g_delete_timer_status = Delete_Timer_OK;
int g_next_timer = 10;
struct ScriptedEvent {
    WFE_Status_Type status;
    unsigned int timerID;
};
std::deque<ScriptedEvent> g_events;
// Counts arrivals at an empty queue and never goes down: a handler that idles, takes one pushed
// event and idles again has made it 2.
int g_idle_waits = 0;
bool g_park_waits = false;
int g_parked = 0;

// rfind with position 0 is a prefix test: "Start_Timer 3" matches, "Sleep 0 200000" does not.
bool is_timer_call(const std::string &call) {
    for (const char *name : {"Create_Timer", "Start_Timer", "Stop_Timer", "Delete_Timer"}) {
        if (call.rfind(name, 0) == 0) {
            return true;
        }
    }
    return false;
}

// The caller holds g_mutex. The mutex is not recursive, so an operation that has already locked it
// must use this and not note().
void note_locked(std::string call) {
    g_calls.push_back(std::move(call));
}
} // namespace

namespace apos_double {
std::vector<std::string> calls() {
    std::lock_guard lock(g_mutex);
    return g_calls;
}
void note(std::string call) {
    std::lock_guard lock(g_mutex);
    note_locked(std::move(call));
}
void clear_calls() {
    std::lock_guard lock(g_mutex);
    g_calls.clear();
}
std::vector<Thread> threads() {
    std::lock_guard lock(g_mutex);
    return g_threads;
}
void set_wait_status(Wait_For_Semaphore_Status_Type status, int after) {
    std::lock_guard lock(g_mutex);
    g_wait_status = status;
    g_waits_before_status = after;
}
void set_create_semaphore_status(Create_Semaphore_Status_Type status) {
    std::lock_guard lock(g_mutex);
    g_create_semaphore_status = status;
}
void park_semaphore_waits() {
    std::lock_guard lock(g_mutex);
    g_park_waits = true;
}
bool wait_for_parked(int n, std::chrono::milliseconds limit) {
    std::unique_lock lock(g_mutex);
    return g_changed.wait_for(lock, limit, [n] { return g_parked >= n; });
}
void set_memory_left(std::uint64_t addressSpace, std::uint64_t cgroup) {
    std::lock_guard lock(g_mutex);
    g_address_space_left = addressSpace;
    g_cgroup_memory_left = cgroup;
}
void set_sleep_status(Sleep_Status_Type status) {
    std::lock_guard lock(g_mutex);
    g_sleep_status = status;
}
void set_create_timer_status(Create_Timer_Status_Type status) {
    std::lock_guard lock(g_mutex);
    g_create_timer_status = status;
}
void set_delete_timer_status(Delete_Timer_Status_Type status) {
    std::lock_guard lock(g_mutex);
    g_delete_timer_status = status;
}
// Filters the copy that calls() returns; locking g_mutex here as well would lock it twice.
std::vector<std::string> timer_calls() {
    std::vector<std::string> out;
    for (auto &call : calls()) {
        if (is_timer_call(call)) {
            out.push_back(call);
        }
    }
    return out;
}
void push_event(WFE_Status_Type status, unsigned int timerID) {
    {
        std::lock_guard lock(g_mutex);
        g_events.push_back({status, timerID});
    }
    g_changed.notify_all();
}
bool wait_until_idle(int n, std::chrono::milliseconds limit) {
    std::unique_lock lock(g_mutex);
    return g_changed.wait_for(lock, limit, [n] { return g_idle_waits >= n; });
}
} // namespace apos_double

void Create_Semaphore(int Init_Value, int, Queuing_Discipline_Type, int *Semaphore_ID,
                      Create_Semaphore_Status_Type *Status) {
    std::lock_guard lock(g_mutex);
    note_locked("Create_Semaphore");
    *Status = g_create_semaphore_status;
    *Semaphore_ID = static_cast<int>(g_semaphores.size());
    // The ID given out above is the size before this append, so the first semaphore gets 0. The
    // entry is added whatever status is scripted.
    g_semaphores.push_back(Init_Value);
}

// As the product's: a semaphore is never deleted.
void Delete_Semaphore(int, Delete_Semaphore_Status_Type *Status) {
    *Status = Delete_Semaphore_Invalid_Semaphore_ID;
}

void Wait_For_Semaphore(int Semaphore_ID, Time_Type *, Wait_For_Semaphore_Status_Type *Status) {
    std::unique_lock lock(g_mutex);
    // Checked first, so parking wins over a scripted status. A thread already blocked on a count
    // further down is parked only when it next calls in.
    if (g_park_waits) {
        ++g_parked;
        g_changed.notify_all();
        // The condition is never true, so a notify_all meant for others sends the thread back to
        // sleep; the mutex is free meanwhile.
        g_changed.wait(lock, [] { return false; });
    }
    if (g_wait_status != Wait_For_Semaphore_OK) {
        // With `after` 2, the first two waits lower the counter to 1 and 0 and go on as usual; the
        // third reports the status and takes no count.
        if (g_waits_before_status == 0) {
            *Status = g_wait_status;
            return;
        }
        --g_waits_before_status;
    }
    if (Semaphore_ID < 0 || Semaphore_ID >= static_cast<int>(g_semaphores.size())) {
        *Status = Wait_For_Semaphore_Invalid_Semaphore_ID;
        return;
    }
    const auto id = static_cast<std::size_t>(Semaphore_ID);
    // Indexes the vector anew at each check, because Create_Semaphore may reallocate it while this
    // thread waits. The time argument is ignored: only a count above zero ends the wait.
    g_changed.wait(lock, [id] { return g_semaphores[id] > 0; });
    --g_semaphores[id];
    *Status = Wait_For_Semaphore_OK;
}

void Post_Semaphore(int Semaphore_ID, Post_Semaphore_Status_Type *Status) {
    {
        std::lock_guard lock(g_mutex);
        if (Semaphore_ID < 0 || Semaphore_ID >= static_cast<int>(g_semaphores.size())) {
            *Status = Post_Semaphore_Invalid_Semaphore_ID;
            return;
        }
        ++g_semaphores[static_cast<std::size_t>(Semaphore_ID)];
    }
    g_changed.notify_all();
    *Status = Post_Semaphore_OK;
}

// The mapping is the product's own; only the range comes from the system.
int Scale_ThreadPriority(unsigned char Thread_Priority, int Sched_Policy) {
    return APOS_Scaled_Priority(Thread_Priority, sched_get_priority_min(Sched_Policy),
                                sched_get_priority_max(Sched_Policy));
}

// A process without memory limits until the test sets them.
std::uint64_t Address_Space_Left() {
    std::lock_guard lock(g_mutex);
    return g_address_space_left;
}
std::uint64_t Cgroup_Memory_Left(const char *, const char *, const char *) {
    std::lock_guard lock(g_mutex);
    return g_cgroup_memory_left;
}

void Create_Thread(Thread_Attr_Type *Thread_Attr, Thread_Entry_Point_Type Entry_Point,
                   void *Argument, int *Thread_ID, Create_Thread_Status_Type *Status) {
    std::lock_guard lock(g_mutex);
    note_locked("Create_Thread");
    *Status = Create_Thread_Call_OK;
    *Thread_ID = static_cast<int>(g_threads.size());
    // The attributes are copied, but the argument is kept as a bare pointer. The thread ID is the
    // index into what threads() returns.
    g_threads.push_back({Entry_Point, Argument, *Thread_Attr});
}

bool Keep_Spare_Thread_Stack(std::uint32_t Stack_Size) {
    apos_double::note("Keep_Spare_Thread_Stack " + std::to_string(Stack_Size));
    return true;
}

void Sleep(Timeout_Type *Timeout, Sleep_Status_Type *Status) {
    std::lock_guard lock(g_mutex);
    note_locked("Sleep " + std::to_string(Timeout->Seconds) + " " +
                std::to_string(Timeout->Nanoseconds));
    *Status = g_sleep_status;
}

void Create_Timer(Time_Type Time, int *Timer_ID, Create_Timer_Status_Type *Status) {
    std::lock_guard lock(g_mutex);
    note_locked("Create_Timer " + std::to_string(Time.Seconds) + " " +
                std::to_string(Time.Nanoseconds));
    *Status = g_create_timer_status;
    // A failed creation is still noted but uses up no ID and leaves *Timer_ID untouched: success,
    // failure, success gives 10, then 11.
    if (g_create_timer_status == Create_Timer_OK) {
        *Timer_ID = g_next_timer++;
    }
}

void Start_Timer(int Timer_ID, Start_Timer_Status_Type *Status) {
    apos_double::note("Start_Timer " + std::to_string(Timer_ID));
    *Status = Start_Timer_OK;
}

void Stop_Timer(int Timer_ID, Stop_Timer_Status_Type *Status) {
    apos_double::note("Stop_Timer " + std::to_string(Timer_ID));
    *Status = Stop_Timer_OK;
}

void Delete_Timer(int Timer_ID, Delete_Timer_Status_Type *Status) {
    std::lock_guard lock(g_mutex);
    note_locked("Delete_Timer " + std::to_string(Timer_ID));
    *Status = g_delete_timer_status;
}

void Wait_For_Event(Event_Type *Event, unsigned int *Event_Info, WFE_Status_Type *Status) {
    std::unique_lock lock(g_mutex);
    // Only a call that finds the queue empty counts as idle; the notify below wakes
    // wait_until_idle, and push_event ends the wait.
    if (g_events.empty()) {
        ++g_idle_waits;
        g_changed.notify_all();
        g_changed.wait(lock, [] { return !g_events.empty(); });
    }
    // Copied, since pop_front destroys the element that front() refers to.
    const ScriptedEvent event = g_events.front();
    g_events.pop_front();
    *Event = Event_Timer;
    *Event_Info = event.timerID;
    *Status = event.status;
}
