/*
 * Turns expiries of one-shot POSIX timers into events that a thread can wait for. Each timer is an
 * entry of timerList, and its index serves as the Timer_ID, as the value carried by the SIGRTMIN
 * signal and as the number in the event queue. An armed timer raises the signal, Timer_Sig_Handler
 * takes it and queues the index, and Wait_For_Event hands that index to its caller.
 * setup_signal_handler has to run before the first timer is started or waited for, because it
 * makes the queue, blocks the signal and starts the signal thread.
 */
#include <pthread.h>
#include <sched.h>
#include <signal.h>
#include <time.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstdio>

#include "message_queue.hpp"
#include "osl004_apos.hpp"
#include "osl004_apos_exit.hpp"
#include "osl004_apos_print.hpp"

namespace {

struct timerListItemType {
    timer_t timerID;
    // Keeps the full duration given at creation, so that each Start_Timer arms the timer with the
    // same value again.
    itimerspec time;
    // A null timer_t can be a valid handle, so the entry carries its own mark. Read by the timer
    // signal thread, written by the one thread that manages the timers.
    std::atomic<bool> inUse;
};
using timerListType = std::array<timerListItemType, APOS_MAX_TIMERS>;

constexpr int EVENT_QUEUE_LENGTH = 100;
constexpr int EVENT_MESSAGE_LENGTH = 4;
// The queue carries the raw bytes of an int index, so the message length has to equal the size of
// an int.
static_assert(sizeof(int) == EVENT_MESSAGE_LENGTH);

// Filled before the signal thread is created and only read by it afterwards.
sigset_t set;
Message_Queue_ID_Type Wait_For_Event__QueueID = nullptr;
timerListType timerList{};

unsigned long handle_bits(timer_t handle) {
    return static_cast<unsigned long>(reinterpret_cast<std::uintptr_t>(handle));
}

// `index` is used on the table unchecked, so callers pass one already known to be in range. `err`
// is taken as an argument so that errno is read before any call here can change it.
void print_timer_failure(const char *operation, int index, int err) {
    Print_Standard_Output("%s %d (0x%lx) failed - errno = %d\n", operation, index,
                          handle_bits(timerList[static_cast<std::size_t>(index)].timerID), err);
}

// The range is tested first, so a negative or too large index never reaches the array. The signal
// thread relies on this as much as the timer calls do.
bool valid_entry(int Timer_ID) {
    return Timer_ID >= 0 && Timer_ID < APOS_MAX_TIMERS &&
           timerList[static_cast<std::size_t>(Timer_ID)].inUse.load();
}

} // namespace

void setup_signal_handler() {
    Create_Message_Queue_Status_Type CMQ_Status = Create_Message_Queue_Failed;
    Create_Message_Queue(EVENT_QUEUE_LENGTH, EVENT_MESSAGE_LENGTH, &Wait_For_Event__QueueID,
                         &CMQ_Status);
    // Every expiry and every event wait goes through the queue; the queue's own line has said
    // why it is missing.
    if (CMQ_Status != Create_Message_Queue_OK) {
        apos_print_text("Start-up failed: cannot allocate the timer event queue\n");
        End_Process(APOS_EXIT_NO_MEMORY);
    }

    // The signal has to be blocked before the thread exists: a new thread inherits its creator's
    // mask, sigwaitinfo needs the signal blocked, and an unblocked SIGRTMIN without a handler ends
    // the process.
    sigemptyset(&set);
    sigaddset(&set, SIGRTMIN);
    const int smStatus = pthread_sigmask(SIG_BLOCK, &set, nullptr);
    if (smStatus != 0) {
        apos_print_text("failed to set sigmask\n");
    }

    Thread_Attr_Type threadAttr{Sched_FIFO, 240, 200000};
    int threadID = 0;
    Create_Thread_Status_Type status = Create_Thread_Call_OK;
    Create_Thread(&threadAttr, Timer_Sig_Handler, nullptr, &threadID, &status);
}

// Runs as an ordinary thread, not in signal context, so it may print and use the queue, which an
// asynchronous handler could not do freely.
void *Timer_Sig_Handler(void *) {
    for (;;) {
        siginfo_t si{};
        if (sigwaitinfo(&set, &si) < 0) {
            // A stop and continue of the process, or a signal handled on this thread, cuts the
            // wait short: that is no failure, and the wait goes on.
            if (errno != EINTR) {
                Print_Standard_Output("sigwaitinfo failed - errno = %d\n", errno);
            }
            continue;
        }
        // The signal value is the entry index given at creation. An expiry of a timer deleted
        // before its signal was taken names a free entry (or one already reused); it is dropped
        // rather than reported against a timer that did not expire.
        int timerID = si.si_value.sival_int;
        if (!valid_entry(timerID)) {
            continue;
        }
        Send_Message_Queue_Status_Type smqStatus = Send_Message_Queue_OK;
        Send_Message_Queue(Wait_For_Event__QueueID, &timerID, EVENT_MESSAGE_LENGTH, &smqStatus);
    }
}

// `Event` and `Event_Info` are written only on success, so callers look at `Status` first.
// Event_Info is the number Create_Timer returned: an expiry of entry 3 arrives as 3.
void Wait_For_Event(Event_Type *Event, unsigned int *Event_Info, WFE_Status_Type *Status) {
    int timerIDQueueEntry = 0;
    Receive_Message_Queue_Status_Type RMQ_Status = Receive_Message_Queue_OK;
    Receive_Message_Queue(Wait_For_Event__QueueID, &timerIDQueueEntry, EVENT_MESSAGE_LENGTH,
                          &RMQ_Status);
    if (RMQ_Status == Receive_Message_Queue_OK) {
        *Event = Event_Timer;
        *Event_Info = static_cast<unsigned int>(timerIDQueueEntry);
        *Status = Wait_For_Event_OK;
    } else {
        *Status = Wait_For_Event_Failed;
    }
}

// Takes the first free entry and leaves its timer disarmed; time starts to run only with
// Start_Timer.
void Create_Timer(Time_Type Time, int *Timer_ID, Create_Timer_Status_Type *Status) {
    bool timerAdded = false;
    for (int i = 0; i < APOS_MAX_TIMERS && !timerAdded; ++i) {
        timerListItemType &entry = timerList[static_cast<std::size_t>(i)];
        if (entry.inUse.load()) {
            continue;
        }
        // 1.5 seconds are kept as tv_sec 1 and tv_nsec 500000000. The range is not examined here:
        // nanoseconds outside 0 to 999999999 make timer_settime fail in Start_Timer. The zero
        // interval makes the timer fire once per start.
        entry.time.it_value.tv_sec = static_cast<time_t>(Time.Seconds);
        entry.time.it_value.tv_nsec = static_cast<long>(Time.Nanoseconds);
        entry.time.it_interval.tv_sec = 0;
        entry.time.it_interval.tv_nsec = 0;

        sigevent sigEv{};
        sigEv.sigev_notify = SIGEV_SIGNAL;
        sigEv.sigev_signo = SIGRTMIN;
        sigEv.sigev_value.sival_int = i;
        if (timer_create(CLOCK_REALTIME, &sigEv, &entry.timerID) != 0) {
            print_timer_failure("Create_Timer", i, errno);
            entry.timerID = timer_t{};
            *Status = Create_Timer_Resource_Not_Available;
            *Timer_ID = -1;
            // inUse was never set, so this entry stays free while the search tries the next one.
            continue;
        }
        // Set last, once handle and duration are complete, because from here on valid_entry
        // accepts the index.
        entry.inUse.store(true);
        *Timer_ID = i;
        *Status = Create_Timer_OK;
        timerAdded = true;
    }
    if (timerAdded) {
        sched_yield();
        return;
    }
    Print_Standard_Output("failed to add timer %d to timerList\n", *Timer_ID);
    *Timer_ID = 0;
    *Status = Create_Timer_Resource_Not_Available;
}

void Create_Absolute_Local_Timer(Time_Type, int *, Create_Timer_Status_Type *) {
    apos_print_not_implemented_line();
}

void Start_Timer(int Timer_ID, Start_Timer_Status_Type *Status) {
    if (!valid_entry(Timer_ID)) {
        *Status = Start_Timer_Invalid_Timer;
        return;
    }
    timerListItemType &entry = timerList[static_cast<std::size_t>(Timer_ID)];
    // Flags of 0 make the duration relative to this call. Starting a timer that is already running
    // replaces its remaining time with the full duration.
    if (timer_settime(entry.timerID, 0, &entry.time, nullptr) != 0) {
        print_timer_failure("Start_Timer", Timer_ID, errno);
        *Status = Start_Timer_Failed;
        return;
    }
    *Status = Start_Timer_OK;
}

void Stop_Timer(int Timer_ID, Stop_Timer_Status_Type *Status) {
    if (!valid_entry(Timer_ID)) {
        *Status = Stop_Timer_Invalid_Timer;
        return;
    }
    timerListItemType &entry = timerList[static_cast<std::size_t>(Timer_ID)];
    // An all-zero it_value disarms the timer. The entry keeps its handle and duration, so
    // Start_Timer can arm it again.
    const itimerspec newVal{};
    if (timer_settime(entry.timerID, 0, &newVal, nullptr) != 0) {
        print_timer_failure("Stop_Timer", Timer_ID, errno);
        *Status = Stop_Timer_Failed;
        return;
    }
    *Status = Stop_Timer_OK;
}

void Delete_Timer(int Timer_ID, Delete_Timer_Status_Type *Status) {
    if (!valid_entry(Timer_ID)) {
        *Status = Delete_Timer_Invalid_Timer;
        return;
    }
    timerListItemType &entry = timerList[static_cast<std::size_t>(Timer_ID)];
    // On failure the entry stays in use. The caller gets the same status as for an invalid index,
    // and only the printed line tells the two apart.
    if (timer_delete(entry.timerID) != 0) {
        print_timer_failure("Delete_Timer", Timer_ID, errno);
        *Status = Delete_Timer_Invalid_Timer;
        return;
    }
    // The mark is cleared before the handle, so an entry marked as in use never shows the emptied
    // handle.
    entry.inUse.store(false);
    entry.timerID = timer_t{};
    *Status = Delete_Timer_OK;
}
