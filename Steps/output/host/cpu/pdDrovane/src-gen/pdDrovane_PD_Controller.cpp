/*
 * Brings the protection domain up and provides services used while it runs. Initialise prepares
 * the managers, starts the module, the timer event thread and the ELI receive thread, and only
 * then marks the domain as up. Afterwards the heartbeat reports readiness and liveness to the
 * service manager, and senders draw their message sequence numbers from one counter guarded by a
 * semaphore.
 */
#include "pdDrovane_PD_Controller.hpp"

#include <pthread.h>
#include <sched.h>

#include <algorithm>
#include <array>
#include <cstdio>

#include "Drovane_Manager.hpp"
#include "ELI_Message.hpp"
#include "osl004_apos.hpp"
#include "osl004_apos_liveness.hpp"
#include "osl004_apos_notify.hpp"
#include "osl004_apos_stdout.hpp"
#include "pdDrovane_ELI_Support.hpp"
#include "pdDrovane_PD_Manager.hpp"
#include "pdDrovane_Timer_Event_Handler.hpp"
#include "pdDrovane_Timer_Event_Manager.hpp"
#include "pdDrovane_ecoaLog.hpp"
#include "posix_apos_binding.hpp"

namespace {
constexpr unsigned char MAIN_THREAD_PRIORITY = 49;
constexpr unsigned char WORKER_THREAD_PRIORITY = 50;
constexpr std::uint32_t WORKER_STACK_SIZE = 2000000;
constexpr int ELI_RECEIVE_VC = 2;

ECOA__uint32 Sequence_Number = 1;
int Sequence_Number_Access_Semaphore = -1;
// The receive thread's argument: lives as long as the process, like the thread.
int vcID_pfManager = 0;

// The service manager's variables are read once, at the first heartbeat.
bool serviceNotificationRead = false;
bool readyTaken = false;

// A domain whose receive thread or module never runs would heartbeat "up" and answer nobody:
// it says what failed and ends, so that its supervisor starts it again.
[[noreturn]] void end_start_up(const char *what) {
    logContainerLevelFormat<100>("Start-up failed: %s\n", what);
    End_Process_After_Output(APOS_EXIT_NOT_UP);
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
    Drovane_Manager__Initialise();
    // Checked before any other thread is started here, since without its queue thread the module
    // could not serve anything.
    if (!Drovane_Manager__Start()) {
        end_start_up("no module queue thread (Drovane_main_MQ)");
    }

    pdDrovane_Timer_Event_Manager__Initialise();
    threadAttr.Sched_Priority = WORKER_THREAD_PRIORITY;
    Create_Thread(&threadAttr, pdDrovane_Timer_Event_Handler__Event_Handler, nullptr, &threadID,
                  &ctStatus);

    pdDrovane_delay(0, 200000);

    // This has to precede the receive thread, whose replies take the send semaphore created here.
    pdDrovane_ELI_Support__Initialise();
    vcID_pfManager = ELI_RECEIVE_VC;
    threadAttr.Sched_Priority = WORKER_THREAD_PRIORITY;
    // The variable still holds the result of the previous thread creation. Presetting a failure
    // means that only a success reported by this call lets start-up continue.
    ctStatus = Create_Thread_Max_Number_Threads_Exceeded;
    Create_Thread(&threadAttr, pdDrovane_ELI_Support__ReceiveELIMessage, &vcID_pfManager, &threadID,
                  &ctStatus);
    if (ctStatus != Create_Thread_Call_OK) {
        end_start_up("no receive thread (ELI_RX)");
    }

    // Announced down first; marking this domain up then sends the second status, up.
    pdDrovane_PD_Manager__Send_PD_Status(ELI_PD_PLATFORM_MANAGER);
    // Kept last because received messages are dropped while this domain is down; from here on they
    // are acted upon.
    pdDrovane_PD_Manager__Set_PD_Status(ELI_PD_THIS_DOMAIN, ELI_Message__PlatformStatus_UP);
}

// Meant to be called repeatedly and from one thread, as its two flags are not guarded.
void pdDrovane_PD_Controller__Notify_Service_Manager() {
    if (!serviceNotificationRead) {
        Initialise_Service_Notification();
        serviceNotificationRead = true;
    }
    Check_Liveness_Status_Type live{};
    Check_Liveness(&live);
    Notify_Service_Status_Type status{};
    if (!readyTaken) {
        Notify_Service_Manager("READY=1", &status);
        // Without a service manager there is nobody to tell, now or later.
        readyTaken = status != Notify_Service_Send_Failed;
    }
    Time_Type watchdog{};
    Get_Service_Watchdog_Interval(&watchdog);
    // Either part being non-zero counts, so an interval of 0 s and 500000000 ns is watched.
    const bool watched = watchdog.Seconds != 0 || watchdog.Nanoseconds != 0;
    // The keep-alive is withheld when the liveness check does not pass, so that the service
    // manager's watchdog can run out and notice a stalled worker.
    if (readyTaken && watched && live == Check_Liveness_OK) {
        Notify_Service_Manager("WATCHDOG=1", &status);
    }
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
