// The timer event handler thread.
#pragma once

// Entry of the thread (no argument): waits for each timer expiry and looks it up in the timer
// event manager; an expiry without an entry logs
// "INFO - CAUGHT TIMER EXPIRED BUT RESPONSE ALREADY RECEIVED - timerID %d\n". Never returns.
void *pdDrovane_Timer_Event_Handler__Event_Handler(void *);
