// Start-up of the protection domain, ELI sequence numbers and a logged delay.
#pragma once

#include "ECOA.hpp"

// Raises the calling (main) thread to real-time priority, then starts every service and thread
// of the domain in their fixed order and marks this domain up. Main thread, once. Between the
// module instance's initialisation and its queue thread it reads the service manager's
// variables and opens the notification socket (osl004_apos_notify.hpp); a watchdog interval of
// twice LIVENESS_WORK_BOUND or less is named in one line, with what the domain needs. Ends the
// process (End_Process) with a "Start-up failed: ...\n" line: APOS_EXIT_NO_MEMORY when the
// module instance's queue cannot be allocated; APOS_EXIT_NOT_UP when NOTIFY_SOCKET is set but
// no socket can be opened for it, or the module queue thread or ELI_RX cannot be started.
void pdDrovane_PD_Controller__Initialise();

// One pass of the heartbeat loop, after its platform status, for the service manager that
// started the process (if any): it tells it the domain is ready ("READY=1": start-up is done and
// the domain has announced itself up twice; told again at later passes until the datagram is
// taken); when a watchdog is asked for and no worker is stuck (Check_Liveness), it pings it
// ("WATCHDOG=1"), however long ago the previous pass was. Outside a service manager nothing is
// sent or written. Main thread.
void pdDrovane_PD_Controller__Notify_Service_Manager();

// The heartbeat loop's pause of the relative time given, through pdDrovane_delay. Under a
// watchdog whose half interval is shorter than the pause, the pause is cut into slices of half
// the interval (at least 100 ms) and the remainder, with a ping as in
// pdDrovane_PD_Controller__Notify_Service_Manager after each slice but the last, so that the
// pings follow the interval while the heartbeat keeps its period. Otherwise one delay. Main
// thread.
void pdDrovane_PD_Controller__Heartbeat_Pause(unsigned int seconds, unsigned int nanoseconds);

// Hands out 1, 2, ..., 0xFFFFFFFE and then 1 again; never 0 or 0xFFFFFFFF. Any thread.
void pdDrovane_PD_Controller__Allocate_Sequence_Number(ECOA__uint32 *SeqNum);

// The number handed out after `current`.
constexpr ECOA__uint32 pdDrovane_PD_Controller__Next_Sequence_Number(ECOA__uint32 current) {
    const ECOA__uint32 next = current + 1;
    return next == 0xFFFFFFFFu ? 1 : next;
}

// Sleeps for the relative time given; "Sleep failed - %d\n" when the sleep reports a failure.
void pdDrovane_delay(unsigned int seconds, unsigned int nanoseconds);
