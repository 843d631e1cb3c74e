// Start-up of the protection domain, ELI sequence numbers and a logged delay.
#pragma once

#include "ECOA.hpp"

// Raises the calling (main) thread to real-time priority, then starts every service and thread
// of the domain in their fixed order and marks this domain up. Main thread, once.
void pdDrovane_PD_Controller__Initialise();

// One pass of the heartbeat loop, after its platform status, for the service manager that
// started the process (if any): the first pass reads its variables and tells it the domain is
// ready ("READY=1": start-up is done and the domain has announced itself up twice; told again
// at later passes until the datagram is taken); every pass records the heartbeat and, when a
// watchdog is asked for and the domain is live (Check_Liveness), pings it ("WATCHDOG=1").
// Outside a service manager nothing is sent or written. Main thread.
void pdDrovane_PD_Controller__Notify_Service_Manager();

// Hands out 1, 2, ..., 0xFFFFFFFE and then 1 again; never 0 or 0xFFFFFFFF. Any thread.
void pdDrovane_PD_Controller__Allocate_Sequence_Number(ECOA__uint32 *SeqNum);

// The number handed out after `current`.
constexpr ECOA__uint32 pdDrovane_PD_Controller__Next_Sequence_Number(ECOA__uint32 current) {
    const ECOA__uint32 next = current + 1;
    return next == 0xFFFFFFFFu ? 1 : next;
}

// Sleeps for the relative time given; "Sleep failed - %d\n" when the sleep reports a failure.
void pdDrovane_delay(unsigned int seconds, unsigned int nanoseconds);
