// Whether the long-lived threads of the domain make progress, for the service manager's watchdog.
//
// Each worker marks its entry into one unit of work (ELI_RX a datagram, the module queue thread a
// queue entry, the timer event handler a timer event) and its leaving it. Waiting for work is
// progress; being inside one unit for longer than LIVENESS_WORK_BOUND is not, and neither is
// failing at the work, again and again, for longer than that. The heartbeat loop asks whenever
// it is about to ping the watchdog; the domain is live when no worker is stuck, however long the
// heartbeat itself took to ask (a process that was stopped, or starved, and runs again is live).
// A heartbeat loop that no longer runs asks nothing and so pings nothing. Times are read from the
// elapsed clock (Get_Elapsed_Time), which a step of the wall clock does not move.
#pragma once

#include "osl004_apos_types.hpp"

enum Liveness_Worker_Type : int {
    Liveness_Worker_ELI_Receive = 0,
    Liveness_Worker_Module_Queue = 1,
    Liveness_Worker_Timer_Events = 2,
};
constexpr int LIVENESS_WORKER_COUNT = 3;

// A datagram, a queue entry or a timer event takes milliseconds, even for the module's START,
// which reads the PINFO file; one whole heartbeat period inside one of them is a stuck thread.
constexpr Time_Type LIVENESS_WORK_BOUND{5, 0};

// Worker `Worker` enters one unit of work now. Lock-free: one clock reading and one atomic
// store. Only the worker itself calls it.
void Mark_Work_Started(Liveness_Worker_Type Worker);
// Worker `Worker` is out of its unit of work, or waits for work: it is not stuck whatever the
// time. A thread that takes over the work of one that ended inside a unit calls it first, so
// that the ended thread leaves no stale mark.
void Mark_Work_Done(Liveness_Worker_Type Worker);
// Worker `Worker` failed to get its next unit of work (a receive that failed) and tries again.
// Failures that follow each other, each within LIVENESS_WORK_BOUND of the one before and with
// no unit of work started between them, are one run; a run that has lasted longer than
// LIVENESS_WORK_BOUND is a stuck worker until LIVENESS_WORK_BOUND has passed without a failure
// or the worker starts a unit of work. A lone failure, then a wait, is progress. A failure that
// follows traffic (Mark_Work_Arrived since the worker's last mark) is none: it ends the run
// instead. Lock-free; only the worker itself calls it.
void Mark_Work_Failed(Liveness_Worker_Type Worker);
// Something arrived for worker `Worker` (ELI_RX: any datagram on its socket, an empty one or
// one of a host that is not accepted included), whatever the worker then makes of it: if its
// receive then fails, nothing was wrong with the worker. One relaxed atomic store, no clock
// reading; only the worker's own thread calls it.
void Mark_Work_Arrived(Liveness_Worker_Type Worker);

enum Check_Liveness_Status_Type : int {
    Check_Liveness_OK = 0,
    // A worker has been inside one unit of work, or failing, for more than LIVENESS_WORK_BOUND.
    Check_Liveness_Worker_Stuck = 1,
};
// Whether the domain is live now. Heartbeat thread only.
void Check_Liveness(Check_Liveness_Status_Type *Status);
