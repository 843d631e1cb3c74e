// Start-up of the protection domain, ELI sequence numbers and a logged delay.
#pragma once

#include "ECOA.hpp"

// Raises the calling (main) thread to real-time priority, then starts every service and thread
// of the domain in their fixed order and marks this domain up. Main thread, once.
void pdDrovane_PD_Controller__Initialise();

// Hands out 1, 2, ..., 0xFFFFFFFE and then 1 again; never 0 or 0xFFFFFFFF. Any thread.
void pdDrovane_PD_Controller__Allocate_Sequence_Number(ECOA__uint32 *SeqNum);

// The number handed out after `current`.
constexpr ECOA__uint32 pdDrovane_PD_Controller__Next_Sequence_Number(ECOA__uint32 current) {
    const ECOA__uint32 next = current + 1;
    return next == 0xFFFFFFFFu ? 1 : next;
}

// Sleeps for the relative time given; "Sleep failed - %d\n" when the sleep reports a failure.
void pdDrovane_delay(unsigned int seconds, unsigned int nanoseconds);
