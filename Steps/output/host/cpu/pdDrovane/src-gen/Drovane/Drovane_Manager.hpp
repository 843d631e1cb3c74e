// Component manager of the component Drovane: its one module instance Drovane_main_Instance.
#pragma once

#include "ECOA.hpp"

// Initialises the module instance controller (its queue, semaphores, PINFO file) and queues
// INITIALIZE. False when the instance's queue cannot be created: the module cannot run.
// Start-up thread, before Drovane_Manager__Start.
bool Drovane_Manager__Initialise();
// Starts the queue thread (SCHED_FIFO, APOS priority 50, 2000000-byte stack). False when no
// thread could be started, even with default scheduling.
bool Drovane_Manager__Start();
// Reinitialises the controller and, for module 0, starts a fresh queue thread. Called from the
// failing queue thread, which then ends itself.
void Drovane_Manager__Raise_Fatal_Error(ECOA__uint32 moduleID);
