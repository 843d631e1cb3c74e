// Whether the long-lived threads of the domain make progress, for the service manager's watchdog.
//
// Each worker marks its entry into one unit of work (ELI_RX a datagram, the module queue thread a
// queue entry, the timer event handler a timer event) and its leaving it. Waiting for work is
// progress; being inside one unit for longer than LIVENESS_WORK_BOUND is not. The heartbeat loop
// asks once per pass; the domain is live when that loop itself ran within
// LIVENESS_HEARTBEAT_BOUND of its previous pass and no worker is stuck. Times are read from the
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
// A pass of the heartbeat loop is its five-second pause plus the body (a status send, a line);
// a pass that comes more than one further period late is a heartbeat that no longer runs.
constexpr Time_Type LIVENESS_HEARTBEAT_BOUND{10, 0};

// Worker `Worker` enters one unit of work now. Lock-free: one clock reading and one atomic
// store. Only the worker itself calls it.
void Mark_Work_Started(Liveness_Worker_Type Worker);
// Worker `Worker` is out of its unit of work, or waits for work: it is not stuck whatever the
// time. A thread that takes over the work of one that ended inside a unit calls it first, so
// that the ended thread leaves no stale mark.
void Mark_Work_Done(Liveness_Worker_Type Worker);

enum Check_Liveness_Status_Type : int {
    Check_Liveness_OK = 0,
    // This pass came more than LIVENESS_HEARTBEAT_BOUND after the previous one.
    Check_Liveness_Heartbeat_Late = 1,
    // A worker has been inside one unit of work for more than LIVENESS_WORK_BOUND.
    Check_Liveness_Worker_Stuck = 2,
};
// One pass of the heartbeat loop: records it as the loop's latest pass and reports whether the
// domain is live (the first pass has no previous one and is on time). A late heartbeat is
// reported before a stuck worker. Heartbeat thread only.
void Check_Liveness(Check_Liveness_Status_Type *Status);
