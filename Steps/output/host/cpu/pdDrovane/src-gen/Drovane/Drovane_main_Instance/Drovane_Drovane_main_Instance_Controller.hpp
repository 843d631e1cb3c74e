// Controller of the module instance Drovane_main_Instance: its queue and queue thread, its
// lifecycle state, the per-operation occupancy counters, the client lookup table and the open
// PINFO file with its tracked position.
#pragma once

#include "Client_Info_Type.hpp"
#include "ECOA.hpp"
#include "ILI_Message.hpp"

// Names the calling thread "Drovane_main_MQ", creates the queue (1 entry) and the two
// semaphores, opens "DeployedPinfo/Drovane/Drovane.dat" and takes its size, then queues
// INITIALIZE: true. False, with nothing else done, when the queue cannot be created (its own
// line says why). Once, on the start-up thread, before the queue thread exists.
bool Drovane_Drovane_main_Instance_Controller__Initialise();

// Body of the queue thread; never returns. Each count of the activating semaphore lets it take
// entries up to and including the next activating one, dispatching each to the module.
void *Drovane_Drovane_main_Instance_Controller__ProcessQueue(void *);

// Lifecycle operations (IDs 0..3) are always queued and return 0, even when the send fails (the
// entry is then lost). Other operations need RUNNING and room; refused entries return 9 and their
// messageDataPointer is freed. IDs outside the module type are refused with 9 and touch no table.
// Any thread.
ECOA__return_status
Drovane_Drovane_main_Instance_Controller__Queue_Message(ILI_Message *iliMessage,
                                                        ECOA__boolean8 isActivating);

// Queue an activating INITIALIZE (respectively START) entry.
void Drovane_Drovane_main_Instance_Controller__INITIALIZE_received();
void Drovane_Drovane_main_Instance_Controller__START_received();

// Back to IDLE without a state line; the entries queued now are discarded by the queue thread;
// the PINFO file goes back to its start. Queue thread only (inside a fatal error).
void Drovane_Drovane_main_Instance_Controller__Reinitialise();

void Drovane_Drovane_main_Instance_Controller__Get_Lifecycle_State(ECOA__uint32 *moduleState);
// Stores the state and logs its "$3_" line, also when it does not change.
void Drovane_Drovane_main_Instance_Controller__Update_Lifecycle_State(ECOA__uint32 moduleState);

// Occupancy counter of operation ID, under the FIFO size list semaphore. IDs outside the module
// type are ignored.
void Drovane_Drovane_main_Instance_Controller__Increment_FIFO(int ID);
void Drovane_Drovane_main_Instance_Controller__Decrement_FIFO(int ID);
// True when the operation holds as many entries as it may; also for IDs outside the module type.
ECOA__boolean8 Drovane_Drovane_main_Instance_Controller_isQueueFull(ECOA__uint32 iliID);

// Client lookup of request operations; this module type has none, so both do nothing.
void Drovane_Drovane_main_Instance_Controller__Get_Client_Lookup(ECOA__uint32 ID,
                                                                 Client_Info_Type *clientInfo);
void Drovane_Drovane_main_Instance_Controller__Set_Client_Lookup(Client_Info_Type *clientInfo);

// The PINFO file at the tracked position (see ECOA_read_file and ECOA_seek_file). The seek
// always writes the tracked position into *new_position, also when it fails.
ECOA__return_status Drovane_Drovane_main_Instance_Controller__read_myPINFOFile(
    ECOA__byte *memory_address, ECOA__uint32 in_size, ECOA__uint32 *out_size);
ECOA__return_status Drovane_Drovane_main_Instance_Controller__seek_myPINFOFile(
    ECOA__int32 offset, ECOA__seek_whence_type whence, ECOA__uint32 *new_position);
