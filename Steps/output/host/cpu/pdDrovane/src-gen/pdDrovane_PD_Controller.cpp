#include "pdDrovane_PD_Controller.hpp"

#include <pthread.h>
#include <sched.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdint>
#include <cstdio>

#include "Drovane_Manager.hpp"
#include "ELI_Message.hpp"
#include "osl004_apos.hpp"
#include "osl004_apos_exit.hpp"
#include "osl004_apos_liveness.hpp"
#include "osl004_apos_notify.hpp"
#include "pdDrovane_ELI_Support.hpp"
#include "pdDrovane_PD_Manager.hpp"
#include "pdDrovane_Timer_Event_Handler.hpp"
#include "pdDrovane_Timer_Event_Manager.hpp"
#include "pdDrovane_ecoaLog.hpp"
#include "posix_apos_binding.hpp"
#include "reassemble.hpp"
#include "time_units.hpp"

namespace {
constexpr unsigned char MAIN_THREAD_PRIORITY = 49;
constexpr unsigned char WORKER_THREAD_PRIORITY = 50;
constexpr std::uint32_t WORKER_STACK_SIZE = 2000000;
constexpr int ELI_RECEIVE_VC = 2;

ECOA__uint32 Sequence_Number = 1;
int Sequence_Number_Access_Semaphore = -1;
// The receive thread's argument: lives as long as the process, like the thread.
int vcID_pfManager = 0;

// The period of the pings that the heartbeat pause adds between its passes for the service
// manager's watchdog (zero: no watchdog, or a ping at each pass is often enough).
std::uint64_t pingPeriodNs = 0;
bool readyTaken = false;

constexpr std::uint64_t NS_PER_S = NANOSECONDS_PER_SECOND;
constexpr std::uint64_t NS_PER_MS = NANOSECONDS_PER_MILLISECOND;
// Finer slices would only add wake-ups: an interval this short is named as too short anyway.
constexpr std::uint64_t PING_PERIOD_FLOOR_NS = 100 * NS_PER_MS;
constexpr auto WORK_BOUND_NS = static_cast<std::uint64_t>(Time_Record_Ns(LIVENESS_WORK_BOUND));
// Pings come at most half an interval apart, and on one CPU a worker inside a unit of work,
// which may take up to the bound and runs above the heartbeat, holds the next one up for that
// long: an interval of twice the bound or less may see a healthy domain ended.
constexpr std::uint64_t WATCHDOG_INTERVAL_NEEDED_NS = 2 * WORK_BOUND_NS;

std::uint64_t to_ns(const Time_Type &t) {
    return static_cast<std::uint64_t>(Time_Record_Ns(t));
}

// "S.mmm" of a duration, for a line.
struct Seconds_Text {
    unsigned int seconds;
    unsigned int milliseconds;
};
Seconds_Text seconds_text(std::uint64_t ns) {
    return {static_cast<unsigned int>(ns / NS_PER_S),
            static_cast<unsigned int>((ns % NS_PER_S) / NS_PER_MS)};
}

// A domain whose receive thread or module never runs would heartbeat "up" and answer nobody, and
// one that cannot tell its service manager it is ready would be waited for in vain: it says
// what failed and ends, so that its supervisor starts it again.
template <typename... Args>
[[noreturn]] void end_start_up(int exitStatus, const char *format, Args... args) {
    logContainerLevelFormat<255>(format, args...);
    End_Process(exitStatus);
}
// The same for a line without arguments, which no format has to read.
template <std::size_t N>
[[noreturn]] void end_start_up_text(int exitStatus, const char (&text)[N]) {
    logContainerLevelText(text);
    End_Process(exitStatus);
}

// Reads the service manager's variables and opens its socket; sets the ping period from the
// watchdog interval, and names an interval too short for the domain.
void open_service_notification() {
    Initialise_Service_Notification_Status_Type status{};
    Initialise_Service_Notification(&status);
    if (status == Initialise_Service_Notification_No_Socket) {
        const int err = errno;
        end_start_up(APOS_EXIT_NOT_UP,
                     "Start-up failed: no socket for NOTIFY_SOCKET - errno = %d\n", err);
    }
    Time_Type watchdogInterval{0, 0};
    Get_Service_Watchdog_Interval(&watchdogInterval);
    const std::uint64_t interval = to_ns(watchdogInterval);
    if (interval == 0) {
        return;
    }
    pingPeriodNs = std::max(interval / 2, PING_PERIOD_FLOOR_NS);
    if (interval <= WATCHDOG_INTERVAL_NEEDED_NS) {
        const Seconds_Text asked = seconds_text(interval);
        const Seconds_Text period = seconds_text(pingPeriodNs);
        logContainerLevelFormat<255>(
            "Watchdog interval %u.%03u s (WATCHDOG_USEC) is shorter than the domain can serve: it "
            "needs more than %u s, as one unit of work may hold up a ping for %u s; pinging every "
            "%u.%03u s\n",
            asked.seconds, asked.milliseconds,
            static_cast<unsigned int>(WATCHDOG_INTERVAL_NEEDED_NS / NS_PER_S),
            static_cast<unsigned int>(WORK_BOUND_NS / NS_PER_S), period.seconds,
            period.milliseconds);
    }
}

void ping_if_live() {
    if (!readyTaken || pingPeriodNs == 0) {
        return;
    }
    Check_Liveness_Status_Type live{};
    Check_Liveness(&live);
    if (live == Check_Liveness_OK) {
        Notify_Service_Status_Type status{};
        Notify_Service_Manager("WATCHDOG=1", &status);
    }
}

void delay_ns(std::uint64_t ns) {
    pdDrovane_delay(static_cast<unsigned int>(ns / NS_PER_S),
                    static_cast<unsigned int>(ns % NS_PER_S));
}

void raise_main_thread() {
    sched_param param{};
    param.sched_priority = Scale_ThreadPriority(MAIN_THREAD_PRIORITY, SCHED_FIFO);
    // A refusal is only logged, and start-up goes on with the scheduling the thread already had.
    if (pthread_setschedparam(pthread_self(), SCHED_FIFO, &param) != 0) {
        logContainerLevelText("ERROR - (SELF) pthread_setschedparam\n");
    }
}
} // namespace

void pdDrovane_PD_Controller__Initialise() {
    int threadID = 0;
    Thread_Attr_Type threadAttr{};
    threadAttr.Sched_Policy = Sched_FIFO;
    threadAttr.Stack_Size = WORKER_STACK_SIZE;
    Create_Thread_Status_Type ctStatus{};

    raise_main_thread();

    Create_Semaphore_Status_Type csStatus{};
    Create_Semaphore(1, 1, Queuing_Discipline_FIFO, &Sequence_Number_Access_Semaphore, &csStatus);
    if (csStatus != Create_Semaphore_OK) {
        logContainerLevelText("ERROR - creating Sequence_Number_Access_Semaphore\n");
    }

    pdDrovane_PD_Manager__Initialise();
    if (!Drovane_Manager__Initialise()) {
        end_start_up_text(APOS_EXIT_NO_MEMORY,
                          "Start-up failed: cannot allocate the queue of Drovane_main_Instance\n");
    }
    // With the module's PINFO file open, before its thread and the workers: under an open-file
    // limit the socket is the one that does not fit, and the start ends at once rather than never
    // telling the service manager it is ready.
    open_service_notification();
    if (!Drovane_Manager__Start()) {
        end_start_up_text(APOS_EXIT_NOT_UP,
                          "Start-up failed: no module queue thread (Drovane_main_MQ)\n");
    }

    pdDrovane_Timer_Event_Manager__Initialise();
    threadAttr.Sched_Priority = WORKER_THREAD_PRIORITY;
    Create_Thread(&threadAttr, pdDrovane_Timer_Event_Handler__Event_Handler, nullptr, &threadID,
                  &ctStatus);

    pdDrovane_delay(0, 200000);

    pdDrovane_ELI_Support__Initialise();
    vcID_pfManager = ELI_RECEIVE_VC;
    threadAttr.Sched_Priority = WORKER_THREAD_PRIORITY;
    ctStatus = Create_Thread_Max_Number_Threads_Exceeded;
    Create_Thread(&threadAttr, pdDrovane_ELI_Support__ReceiveELIMessage, &vcID_pfManager, &threadID,
                  &ctStatus);
    if (ctStatus != Create_Thread_Call_OK) {
        end_start_up_text(APOS_EXIT_NOT_UP, "Start-up failed: no receive thread (ELI_RX)\n");
    }
    // The last thread of that stack size that start-up starts: a spare stack now is what the
    // module's queue thread, started again after a fatal error, takes instead of the heap.
    Keep_Spare_Thread_Stack(WORKER_STACK_SIZE);

    // With every platform thread's stack in place: what an address-space limit, or a memory
    // limit of the process's cgroup, leaves for partial messages is known now. The tighter one
    // sets the budget.
    Set_Partial_Message_Budget(Partial_Message_Budget_For(std::min(
        Address_Space_Left(), Cgroup_Memory_Left(CGROUP_FILE, CGROUP_ROOT, MOUNTINFO_FILE))));

    // Announced down first; marking this domain up then sends the second status, up.
    pdDrovane_PD_Manager__Send_PD_Status(ELI_PD_PLATFORM_MANAGER);
    pdDrovane_PD_Manager__Set_PD_Status(ELI_PD_THIS_DOMAIN, ELI_Message__PlatformStatus_UP);
}

void pdDrovane_PD_Controller__Notify_Service_Manager() {
    if (!readyTaken) {
        Notify_Service_Status_Type status{};
        Notify_Service_Manager("READY=1", &status);
        // Without a service manager there is nobody to tell, now or later.
        readyTaken = status != Notify_Service_Send_Failed;
    }
    ping_if_live();
}

void pdDrovane_PD_Controller__Heartbeat_Pause(unsigned int seconds, unsigned int nanoseconds) {
    std::uint64_t left = static_cast<std::uint64_t>(seconds) * NS_PER_S + nanoseconds;
    if (pingPeriodNs != 0) {
        while (left > pingPeriodNs) {
            delay_ns(pingPeriodNs);
            left -= pingPeriodNs;
            ping_if_live();
        }
    }
    delay_ns(left);
}

// Reading and advancing happen under one semaphore, so concurrent senders get different numbers.
// The first caller gets 1, and the semaphore must already exist, which Initialise sees to.
void pdDrovane_PD_Controller__Allocate_Sequence_Number(ECOA__uint32 *SeqNum) {
    Time_Type timeout = INFINITE_TIMEOUT;
    Wait_For_Semaphore_Status_Type wfsStatus{};
    Wait_For_Semaphore(Sequence_Number_Access_Semaphore, &timeout, &wfsStatus);
    *SeqNum = Sequence_Number;
    Sequence_Number = pdDrovane_PD_Controller__Next_Sequence_Number(Sequence_Number);
    Post_Semaphore_Status_Type psStatus{};
    Post_Semaphore(Sequence_Number_Access_Semaphore, &psStatus);
}

// Suspends the calling thread for the sum of both parts: 0 and 200000 give 0.2 ms. A failed sleep
// is logged and the function returns, so callers cannot rely on the full time having passed.
void pdDrovane_delay(unsigned int seconds, unsigned int nanoseconds) {
    Timeout_Type S_Timeout{seconds, nanoseconds};
    Sleep_Status_Type S_Status{};
    Sleep(&S_Timeout, &S_Status);
    if (S_Status != Sleep_Call_OK) {
        logContainerLevelNumber("Sleep failed - %d\n", static_cast<int>(S_Status));
    }
}
