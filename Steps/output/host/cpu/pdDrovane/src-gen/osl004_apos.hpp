// The APOS layer: the one way the protection domain reaches the operating system.
//
// Operations return nothing and report through a status out-parameter (0 is success), except
// Scale_ThreadPriority, Get_My_Thread_ID and Ada_Get_My_Thread_ID. Errors of this layer are
// printed directly on standard output as single lines (through osl004_apos_stdout.hpp: whole,
// and without waiting on the reader), never through the log records.
// Stubs print "APOS interface not yet implemented" and write no out-parameter.
#pragma once

#include "osl004_apos_types.hpp"

constexpr int APOS_MAX_SEMAPHORES = 500;
constexpr int APOS_MAX_THREADS = 100;
constexpr int APOS_MAX_TIMERS = 100;

// ---- Clocks (osl004_apos_clock.cpp; replaced by a settable clock in unit tests) ----
// Each reads the real-time (wall) clock and reports Time_OK.
void Get_Absolute_Local_Time(Time_Type *Time, Time_Status_Type *Status);
void Get_Relative_Local_Time(Time_Type *Time, Time_Status_Type *Status);
void Get_Absolute_Global_Time(Time_Type *Time, Time_Status_Type *Status);
// Elapsed time for time-outs: the monotonic clock plus an offset taken once at start-up, so
// that it reads as the wall clock did then and turns its whole seconds at the same moments,
// but a later step of the wall clock leaves it alone. Never logged or sent. Always Time_OK.
void Get_Elapsed_Time(Time_Type *Time, Time_Status_Type *Status);

// ---- Semaphores (pool of 500, IDs handed out in creation order, never reused) ----
// Takes the next semaphore of the pool with Init_Value; Max_Value and the discipline are unused
// (a count has no upper bound). "ERROR %d - sem_init\n" on failure; the ID is still handed out.
// When the pool is exhausted: Create_Semaphore_Max_Number_Of_Semaphores_Reached, nothing touched.
void Create_Semaphore(int Init_Value, int Max_Value, Queuing_Discipline_Type Queuing_Discipline,
                      int *Semaphore_ID, Create_Semaphore_Status_Type *Status);
// Always Delete_Semaphore_Invalid_Semaphore_ID; nothing is deleted.
void Delete_Semaphore(int Semaphore_ID, Delete_Semaphore_Status_Type *Status);
// INFINITE_TIMEOUT waits without limit ("ERROR %d - sem_wait\n" on failure); any other time-out
// waits until now + *Timeout on the real-time clock ("ERROR %d - sem_timedwait\n"). Errors map
// EINTR->3, ETIMEDOUT->5, EINVAL->6, other->2. An interrupted wait is not resumed. IDs never
// handed out are refused with Wait_For_Semaphore_Invalid_Semaphore_ID.
void Wait_For_Semaphore(int Semaphore_ID, Time_Type *Timeout,
                        Wait_For_Semaphore_Status_Type *Status);
// "ERROR %d - sem_post\n" on failure, status still OK. IDs never handed out are refused with
// Post_Semaphore_Invalid_Semaphore_ID.
void Post_Semaphore(int Semaphore_ID, Post_Semaphore_Status_Type *Status);

// ---- Threads (table of 100 slots, taken lowest first, never given back) ----
// The mapping of an APOS priority (0 to 255) onto a system range priMin..priMax:
// priMin + ((priMax - priMin) * Thread_Priority) / 255.
constexpr int APOS_Scaled_Priority(unsigned char Thread_Priority, int priMin, int priMax) {
    return priMin + ((priMax - priMin) * static_cast<int>(Thread_Priority)) / 255;
}
static_assert(APOS_Scaled_Priority(0, 1, 99) == 1 && APOS_Scaled_Priority(255, 1, 99) == 99);
// APOS_Scaled_Priority over the range of the system policy Sched_Policy.
int Scale_ThreadPriority(unsigned char Thread_Priority, int Sched_Policy);
// Starts a SCHED_FIFO thread at the mapped priority with the given stack size in the lowest free
// slot; *Thread_ID names the slot. No free slot: returns at once, nothing printed or written.
// Attribute failures print "ERROR %d - pthread_attr_...\n" and go on. When real-time scheduling
// is refused, "ERROR %d - pthread_create\n" is printed and the thread is started again with
// default scheduling and the same stack size (once per process a line names the missing right).
// The slot is claimed atomically, so concurrent callers never share a slot or a start record.
// *Status: Create_Thread_Call_OK when a thread runs; Create_Thread_Out_Of_Memory (EAGAIN) or
// Create_Thread_Invalid_Param (any other error) when none could be started, the slot staying
// free; not written when no slot is free.
void Create_Thread(Thread_Attr_Type *Thread_Attr, Thread_Entry_Point_Type Entry_Point,
                   void *Argument, int *Thread_ID, Create_Thread_Status_Type *Status);
// Starts a thread of Stack_Size bytes of stack that ends at once, and waits for its end: the C
// library keeps the stack, with its thread-local block, for the next thread of that size, so
// that a thread started again after start-up (the module's queue thread after a fatal error)
// takes nothing from the heap. A thread that ends hands its own back the same way. Where the
// unwinder can be loaded, the thread ends as Exit_Thread does, so that what the first such end
// loads is loaded at start-up. Call after the last thread of that size that start-up starts.
// False if none could be started.
bool Keep_Spare_Thread_Stack(std::uint32_t Stack_Size);
// Ends the calling thread; its slot stays taken.
[[noreturn]] void Exit_Thread(int Termination_Value);
// One relative nanosleep; a signal cuts it short. Always Sleep_Call_OK.
void Sleep(Timeout_Type *Timeout, Sleep_Status_Type *Status);
// Slot of the calling thread; the main thread (not in the table) gets
// "ERROR - APOS failed to Get_My_Thread_ID" and 0.
int Get_My_Thread_ID();
// Bytes of address space the process may still map under its address-space limit (RLIMIT_AS):
// UINT64_MAX without a limit, half the limit where the space in use cannot be read.
std::uint64_t Address_Space_Left();
// Where the process's cgroups are found: its membership, the cgroup v2 hierarchy, and the mounts
// that show where a cgroup v1 memory hierarchy is.
constexpr const char *CGROUP_FILE = "/proc/self/cgroup";
constexpr const char *CGROUP_ROOT = "/sys/fs/cgroup";
constexpr const char *MOUNTINFO_FILE = "/proc/self/mountinfo";
// Bytes of memory the process may still take under its cgroups' memory limits, the least that
// any of them leaves:
// - cgroup v2: its own cgroup (the "0::" line of Cgroup_File, below Cgroup_Root) and each one
//   above it that sets memory.max, that limit less its memory.current;
// - cgroup v1: its cgroup of the memory controller (the "N:...memory...:" line), found below the
//   mount point of that hierarchy in Mountinfo_File, and each one above it up to the mount point,
//   memory.limit_in_bytes less memory.usage_in_bytes.
// UINT64_MAX where no cgroup sets a limit or none can be read (no memory controller, a path that
// leaves its root). Reads a few small files, without the heap.
std::uint64_t Cgroup_Memory_Left(const char *Cgroup_File, const char *Cgroup_Root,
                                 const char *Mountinfo_File);

// Stubs.
void Suspend_Self();
void Raise_Application_Error(int Code, unsigned char *Log_Entry, RAE_Status_Type *Status);
void Log_Error(unsigned char *Log_Entry, LE_Status_Type *Status);
void Create_Mutex(Queuing_Discipline_Type Queuing_Discipline, int *Mutex_ID,
                  Create_Mutex_Status_Type *Status);
void Delete_Mutex(int Mutex_ID, Delete_Mutex_Status_Type *Status);
void Lock_Mutex(int Mutex_ID, Time_Type *Timeout, Lock_Mutex_Status_Type *Status);
void Unlock_Mutex(int Mutex_ID, Unlock_Mutex_Status_Type *Status);
void Ada_Destroy_Thread(int Thread_ID, Destroy_Thread_Status_Type *Status);
void Destroy_Thread(int Thread_ID, Destroy_Thread_Status_Type *Status);
void Yield_Thread();
void Join_Thread(int Thread_ID, int *Exit_Value, Join_Thread_Status_Type *Status);
void Get_Scheduling_Parameters(int Thread_ID, Sched_Policy_Type *Policy, unsigned char *Priority,
                               Get_Scheduling_Parameters_Status_Type *Status);
void Set_Scheduling_Parameters(int Thread_ID, Sched_Policy_Type Policy, unsigned char Priority,
                               Set_Scheduling_Parameters_Status_Type *Status);
void Set_Scheduling_Priority(int Thread_ID, unsigned char Priority,
                             Set_Scheduling_Priority_Status_Type *Status);
int Ada_Get_My_Thread_ID(); // always 0

// ---- Timers and event wait (osl004_apos_timer.cpp) ----
// Creates the event queue (100 x 4 bytes), blocks SIGRTMIN in the caller and starts the timer
// signal thread (APOS priority 240, 200000-byte stack). Called once, on the main thread, before
// it starts any other thread, so that every later thread inherits the blocked timer signal.
// A queue that cannot be created ends the process (End_Process, APOS_EXIT_NO_MEMORY) after
// "Start-up failed: cannot allocate the timer event queue\n".
void setup_signal_handler();
// Entry of the timer signal thread: turns each expiry into its timer ID on the event queue. A
// wait cut short (EINTR: the process stopped and continued, a handled signal) is taken up again
// without a line; any other failed wait prints "sigwaitinfo failed - errno = %d\n".
void *Timer_Sig_Handler(void *);
// Blocks until an expiry is queued: Event_Timer, *Event_Info = the timer ID, Wait_For_Event_OK.
void Wait_For_Event(Event_Type *Event, unsigned int *Event_Info, WFE_Status_Type *Status);
// Takes the lowest free entry for a disarmed one-shot timer of duration Time.
void Create_Timer(Time_Type Time, int *Timer_ID, Create_Timer_Status_Type *Status);
void Create_Absolute_Local_Timer(Time_Type Time, int *Timer_ID, Create_Timer_Status_Type *Status);
// IDs outside 0..99 or of a free entry are refused with the Invalid_Timer status, no system call.
void Start_Timer(int Timer_ID, Start_Timer_Status_Type *Status);
void Stop_Timer(int Timer_ID, Stop_Timer_Status_Type *Status);
void Delete_Timer(int Timer_ID, Delete_Timer_Status_Type *Status);

// ---- Virtual channels (osl004_apos_vc.cpp; replaced by a recording channel in unit tests) ----
// VC 1: to the platform manager (port 60001); VC 255: to the monitoring tool (port 60421);
// any other VC sends nothing. Always Non_Blocking_Message_Sent_OK.
void Send_Message_Non_Blocking(int VC_ID, const void *Msg_Buffer, int Msg_Length,
                               SMNB_Status_Type *Status);
void Send_Message(int VC_ID, const void *Msg_Buffer, int Msg_Length, Time_Type Timeout,
                  SM_Status_Type *Status);
void Receive_Message_Non_Blocking(int VC_ID, void *Msg_Buffer, int Msg_Length_Available,
                                  int *Msg_Length, RMNB_Status_Type *Status);
// VC 2 only (others: Invalid_Receive_Blocking_VC). Blocks for one datagram from this host;
// copies at most Msg_Length_Available bytes. An empty datagram or a failed receive:
// "failed to receive message - errno = %d\n" and Received_Blocking_Timeout; a failed receive
// then pauses one second, an empty datagram does not.
void Receive_Message(int VC_ID, void *Msg_Buffer, int Msg_Length_Available, Time_Type Timeout,
                     int *Msg_Length, RM_Status_Type *Status);
void Wait_On_Multi_Channel(const std::uint16_t *VC_Set_In, int Min_VCs_To_Receive,
                           Time_Type Timeout, VC_Set_Type *VC_Set_Out, WOMC_Status_Type *Status);
