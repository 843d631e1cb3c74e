// APOS types and status enumerations. Each status enumeration is 32-bit; 0 always means success.
#pragma once

#include <cstdint>

// Timeout_Type is an alias of this type, so the compiler does not tell a clock reading from a
// time-out. Nothing in the type keeps Nanoseconds below one second.
struct Time_Type {
    std::uint32_t Seconds;
    std::uint32_t Nanoseconds;
};
using Timeout_Type = Time_Type;

// A time-out equal to this in both fields waits without limit.
constexpr Time_Type INFINITE_TIMEOUT{2147483647u, 999999999u};

// Both fields must match: {2147483647, 0} is still a finite wait of about 68 years. Test for the
// infinite value before adding a time-out to a clock reading, because 2147483647 is the largest
// signed 32-bit number and any later sum overflows such a field.
constexpr bool Is_Infinite_Timeout(const Time_Type &t) {
    return t.Seconds == INFINITE_TIMEOUT.Seconds && t.Nanoseconds == INFINITE_TIMEOUT.Nanoseconds;
}

// A zeroed attribute record selects Sched_FIFO.
enum Sched_Policy_Enum : std::uint32_t { Sched_FIFO = 0, Sched_RR = 1, Sched_Other = 2 };
using Sched_Policy_Type = Sched_Policy_Enum;

// A zeroed value means FIFO. The create statuses of semaphores and mutexes each have a code for a
// discipline that is not accepted.
enum Queuing_Discipline_Enum : std::uint32_t {
    Queuing_Discipline_FIFO = 0,
    Queuing_Discipline_Priority = 1
};
using Queuing_Discipline_Type = Queuing_Discipline_Enum;

// Takes 12 bytes: the one-byte priority at offset 4 is followed by three padding bytes so that
// Stack_Size is aligned at 8. Compare records field by field, since padding bytes have no defined
// value.
struct Thread_Attr_Struct {
    Sched_Policy_Type Sched_Policy; // not consulted: every thread is SCHED_FIFO
    // The byte type covers exactly this range; a larger number wraps on conversion, so 256 becomes
    // 0.
    std::uint8_t Sched_Priority;    // APOS priority 0..255
    std::uint32_t Stack_Size;       // bytes
};
using Thread_Attr_Type = Thread_Attr_Struct;

using Thread_Entry_Point_Type = void *(*)(void *);

// The enumerators here are unscoped and share the global scope, so a new name must be unique
// across the whole header, not just within its enumeration.
enum Time_Status_Enum : std::uint32_t {
    Time_OK = 0,
    Time_Resource_Not_Available = 1,
    Invalid_Time_Param = 2
};
using Time_Status_Type = Time_Status_Enum;

// The value, initial value and maximum have separate codes, so a caller can tell which argument
// was refused. Running out of semaphores is code 5 and is not an argument error.
enum Create_Semaphore_Status_Enum : std::uint32_t {
    Create_Semaphore_OK = 0,
    Create_Semaphore_Invalid_Semaphore_Value = 1,
    Create_Semaphore_Invalid_Initial_Value = 2,
    Create_Semaphore_Invalid_Max_Value = 3,
    Create_Semaphore_Invalid_Queuing_Policy = 4,
    Create_Semaphore_Max_Number_Of_Semaphores_Reached = 5,
    Create_Semaphore_Invalid_Param = 6
};
using Create_Semaphore_Status_Type = Create_Semaphore_Status_Enum;

// Busy is separate from an invalid ID: the first concerns a semaphore that exists, the second a
// handle that names none.
enum Delete_Semaphore_Status_Enum : std::uint32_t {
    Delete_Semaphore_OK = 0,
    Delete_Semaphore_Invalid_Semaphore_ID = 1,
    Delete_Semaphore_Semaphore_Busy = 2,
    Delete_Semaphore_Invalid_Param = 3
};
using Delete_Semaphore_Status_Type = Delete_Semaphore_Status_Enum;

// Unavailable (1) and Timeout_Expired (5) are different results, so code that handles a failed
// wait must consider both. Invalid_Timeout (3) concerns the argument, not the passing of time.
enum Wait_For_Semaphore_Status_Enum : std::uint32_t {
    Wait_For_Semaphore_OK = 0,
    Wait_For_Semaphore_Semaphore_Unavailable = 1,
    Wait_For_Semaphore_Invalid_Semaphore_ID = 2,
    Wait_For_Semaphore_Invalid_Timeout = 3,
    Wait_For_Semaphore_Timer_Unavailable = 4,
    Wait_For_Semaphore_Timeout_Expired = 5,
    Wait_For_Semaphore_Invalid_Param = 6
};
using Wait_For_Semaphore_Status_Type = Wait_For_Semaphore_Status_Enum;

// Exceeded_Semaphore_Value is the counterpart of the maximum given at creation: a post that would
// take the count over it has its own code.
enum Post_Semaphore_Status_Enum : std::uint32_t {
    Post_Semaphore_OK = 0,
    Post_Semaphore_Invalid_Semaphore_ID = 1,
    Post_Semaphore_Invalid_Timer = 2,
    Post_Semaphore_Exceeded_Semaphore_Value = 3,
    Post_Semaphore_Invalid_Param = 4
};
using Post_Semaphore_Status_Type = Post_Semaphore_Status_Enum;

// Out_Of_Memory and Max_Number_Threads_Exceeded concern resources; codes 3 to 7 concern the
// arguments. Success is spelt Call_OK here, as in the other thread and sleep enumerations.
enum Create_Thread_Status_Enum : std::uint32_t {
    Create_Thread_Call_OK = 0,
    Create_Thread_Max_Number_Threads_Exceeded = 1,
    Create_Thread_Out_Of_Memory = 2,
    Create_Thread_Invalid_Policy = 3,
    Create_Thread_Invalid_Priority = 4,
    Create_Thread_Invalid_Stack_Size = 5,
    Create_Thread_Invalid_Entry_Point = 6,
    Create_Thread_Invalid_Param = 7
};
using Create_Thread_Status_Type = Create_Thread_Status_Enum;

// Sleep_Failed is kept apart from the two argument errors, so a caller can tell a refused time-out
// from a sleep that went wrong.
enum Sleep_Status_Enum : std::uint32_t {
    Sleep_Call_OK = 0,
    Sleep_Invalid_Timeout = 1,
    Sleep_Failed = 2,
    Sleep_Invalid_Param = 3
};
using Sleep_Status_Type = Sleep_Status_Enum;

// Numbers do not carry over between enumerations: the limit on objects is 2 here but 5 for
// semaphores. Compare a status only with names of its own enumeration.
enum Create_Mutex_Status_Enum : std::uint32_t {
    Create_Mutex_OK = 0,
    Create_Mutex_Invalid_Queuing_Policy = 1,
    Create_Mutex_Max_Number_Reached = 2,
    Create_Mutex_Invalid_Param = 3
};
using Create_Mutex_Status_Type = Create_Mutex_Status_Enum;

// Delete_Mutex_Locked plays the part that Semaphore_Busy plays for semaphores, with the same value
// 2.
enum Delete_Mutex_Status_Enum : std::uint32_t {
    Delete_Mutex_OK = 0,
    Delete_Mutex_Invalid_ID = 1,
    Delete_Mutex_Locked = 2,
    Delete_Mutex_Invalid_Param = 3
};
using Delete_Mutex_Status_Type = Delete_Mutex_Status_Enum;

// An expired wait is 2 here but 5 for a semaphore, so the two wait results cannot share one
// numeric test. Already_Locked has its own code, apart from Unavailable.
enum Lock_Mutex_Status_Enum : std::uint32_t {
    Lock_Mutex_OK = 0,
    Lock_Mutex_Unavailable = 1,
    Lock_Mutex_Timeout_Expired = 2,
    Lock_Mutex_Invalid_ID = 3,
    Lock_Mutex_Invalid_Timeout = 4,
    Lock_Mutex_Already_Locked = 5,
    Lock_Mutex_Timer_Unavailable = 6,
    Lock_Mutex_Invalid_Param = 7
};
using Lock_Mutex_Status_Type = Lock_Mutex_Status_Enum;

// Already_Unlocked and Not_Owner separate a mutex nobody holds from one held by another thread.
enum Unlock_Mutex_Status_Enum : std::uint32_t {
    Unlock_Mutex_OK = 0,
    Unlock_Mutex_Invalid_ID = 1,
    Unlock_Mutex_Already_Unlocked = 2,
    Unlock_Mutex_Not_Owner = 3,
    Unlock_Mutex_Invalid_Timer = 4,
    Unlock_Mutex_Invalid_Param = 5
};
using Unlock_Mutex_Status_Type = Unlock_Mutex_Status_Enum;

// A second join has its own code, Already_Joined, distinct from an invalid thread ID.
enum Join_Thread_Status_Enum : std::uint32_t {
    Join_Thread_Call_OK = 0,
    Join_Thread_Invalid_Thread_ID = 1,
    Join_Thread_Already_Joined = 2,
    Join_Thread_Failed = 3,
    Join_Thread_Invalid_Param = 4
};
using Join_Thread_Status_Type = Join_Thread_Status_Enum;

// Unlike the join statuses there is no code for a repeated call, and Failed is 2 here but 3 there.
enum Destroy_Thread_Status_Enum : std::uint32_t {
    Destroy_Thread_Call_OK = 0,
    Destroy_Thread_Invalid_Thread_ID = 1,
    Destroy_Thread_Failed = 2,
    Destroy_Thread_Invalid_Param = 3
};
using Destroy_Thread_Status_Type = Destroy_Thread_Status_Enum;

// Reading the parameters has no general failure code, unlike the two enumerations for setting
// them.
enum Get_Scheduling_Parameters_Status_Enum : std::uint32_t {
    Get_Scheduling_Parameters_Call_OK = 0,
    Get_Scheduling_Parameters_Invalid_Thread_ID = 1,
    Get_Scheduling_Parameters_Invalid_Param = 2
};
using Get_Scheduling_Parameters_Status_Type = Get_Scheduling_Parameters_Status_Enum;

// Covers policy and priority together, so a refusal names which of the two was wrong.
enum Set_Scheduling_Parameters_Status_Enum : std::uint32_t {
    Set_Scheduling_Parameters_Call_OK = 0,
    Set_Scheduling_Parameters_Invalid_Thread_ID = 1,
    Set_Scheduling_Parameters_Invalid_Policy = 2,
    Set_Scheduling_Parameters_Invalid_Priority = 3,
    Set_Scheduling_Parameters_Failed = 4,
    Set_Scheduling_Parameters_Invalid_Param = 5
};
using Set_Scheduling_Parameters_Status_Type = Set_Scheduling_Parameters_Status_Enum;

// With no policy code, the later values move down by one: Invalid_Priority is 2 here but 3 in the
// enumeration above.
enum Set_Scheduling_Priority_Status_Enum : std::uint32_t {
    Set_Scheduling_Priority_Call_OK = 0,
    Set_Scheduling_Priority_Invalid_Thread_ID = 1,
    Set_Scheduling_Priority_Invalid_Priority = 2,
    Set_Scheduling_Priority_Failed = 3,
    Set_Scheduling_Priority_Invalid_Param = 4
};
using Set_Scheduling_Priority_Status_Type = Set_Scheduling_Priority_Status_Enum;

// Not_Time_Stamped and Overflow have the same values as in LE_Status_Enum, but the parameter error
// is 4 here and 3 there, because this one also has a code for the error code itself.
enum RAE_Status_Enum : std::uint32_t {
    Raise_Application_Error_OK = 0,
    Raise_Application_Error_Not_Time_Stamped = 1,
    Raise_Application_Error_Overflow = 2,
    Invalid_Raise_Application_Error_Code = 3,
    Invalid_Raise_Application_Error_Param = 4
};
using RAE_Status_Type = RAE_Status_Enum;

enum LE_Status_Enum : std::uint32_t {
    Log_Error_OK = 0,
    Log_Error_Not_Time_Stamped = 1,
    Log_Error_Overflow = 2,
    Invalid_Log_Error_Param = 3
};
using LE_Status_Type = LE_Status_Enum;

// Message queues.
using Message_Queue_ID_Type = void *;

// The four queue enumerations have a single failure value, so the status alone cannot tell a bad
// handle from a full queue.
enum Create_Message_Queue_Status_Enum : std::uint32_t {
    Create_Message_Queue_OK = 0,
    Create_Message_Queue_Failed = 1
};
using Create_Message_Queue_Status_Type = Create_Message_Queue_Status_Enum;
enum Delete_Message_Queue_Status_Enum : std::uint32_t {
    Delete_Message_Queue_OK = 0,
    Delete_Message_Queue_Failed = 1
};
using Delete_Message_Queue_Status_Type = Delete_Message_Queue_Status_Enum;
enum Send_Message_Queue_Status_Enum : std::uint32_t {
    Send_Message_Queue_OK = 0,
    Send_Message_Queue_Failed = 1
};
using Send_Message_Queue_Status_Type = Send_Message_Queue_Status_Enum;
// An expired wait, if there is one, has no value of its own and can only appear as Failed.
enum Receive_Message_Queue_Status_Enum : std::uint32_t {
    Receive_Message_Queue_OK = 0,
    Receive_Message_Queue_Failed = 1
};
using Receive_Message_Queue_Status_Type = Receive_Message_Queue_Status_Enum;

// Timers and events.
enum Event_Enum : std::uint32_t {
    // Being 0, this is also what a zeroed event variable reads as, so it does not prove that a
    // timer fired.
    Event_Timer = 0,
    Event_Thread_Self_Exit = 1,
    Event_Thread_Destroyed = 2
};
using Event_Type = Event_Enum;

// There is no time-out code, in contrast to the semaphore and mutex waits.
enum WFE_Status_Enum : std::uint32_t {
    Wait_For_Event_OK = 0,
    Wait_For_Event_Failed = 1,
    Wait_For_Event_Invalid_Param = 2
};
using WFE_Status_Type = WFE_Status_Enum;

// The parameter error puts Invalid first, as in the other timer enumerations, where semaphores and
// mutexes put it last.
enum Create_Timer_Status_Enum : std::uint32_t {
    Create_Timer_OK = 0,
    Create_Timer_Invalid_Time = 1,
    Create_Timer_Resource_Not_Available = 2,
    Invalid_Create_Timer_Param = 3
};
using Create_Timer_Status_Type = Create_Timer_Status_Enum;

// Code 1 means that the timer was already in the wanted state. The start and stop enumerations
// match value for value.
enum Start_Timer_Status_Enum : std::uint32_t {
    Start_Timer_OK = 0,
    Start_Timer_Already_Running = 1,
    Start_Timer_Invalid_Timer = 2,
    Start_Timer_Failed = 3,
    Invalid_Start_Timer_Param = 4
};
using Start_Timer_Status_Type = Start_Timer_Status_Enum;

enum Stop_Timer_Status_Enum : std::uint32_t {
    Stop_Timer_OK = 0,
    Stop_Timer_Already_Stopped = 1,
    Stop_Timer_Invalid_Timer = 2,
    Stop_Timer_Failed = 3,
    Invalid_Stop_Timer_Param = 4
};
using Stop_Timer_Status_Type = Stop_Timer_Status_Enum;

// Still_Running implies an order of calls: stop the timer, then delete it. The parameter error is
// 3 here but 4 for start and stop.
enum Delete_Timer_Status_Enum : std::uint32_t {
    Delete_Timer_OK = 0,
    Delete_Timer_Still_Running = 1,
    Delete_Timer_Invalid_Timer = 2,
    Invalid_Delete_Timer_Param = 3
};
using Delete_Timer_Status_Type = Delete_Timer_Status_Enum;

// Virtual channels.
using VC_Set_Type = std::uint16_t[6];

// A send that does not wait has no time-out codes; Buffer_Unavailable reports that it could not be
// taken at once.
enum SMNB_Status_Enum : std::uint32_t {
    Non_Blocking_Message_Sent_OK = 0,
    Invalid_Send_Non_Blocking_VC = 1,
    Invalid_Send_Non_Blocking_Buffer = 2,
    Invalid_Send_Non_Blocking_Length = 3,
    Send_Non_Blocking_Comms_Failure = 4,
    Send_Non_Blocking_Buffer_Unavailable = 5,
    Invalid_Send_Message_Non_Blocking_Param = 6
};
using SMNB_Status_Type = SMNB_Status_Enum;

// Overflow (1) and time-out (2) come before the argument errors, so a test for any non-zero value
// lumps an ordinary time-out with real failures.
enum RM_Status_Enum : std::uint32_t {
    Blocking_Message_Received_OK = 0,
    Received_Blocking_Buffer_Overflow = 1,
    Received_Blocking_Timeout = 2,
    Invalid_Receive_Blocking_VC = 3,
    Invalid_Receive_Blocking_Buffer = 4,
    Invalid_Receive_Blocking_Length = 5,
    Invalid_Receive_Blocking_Timeout = 6,
    Receive_Blocking_Comms_Failure = 7,
    Receive_Blocking_Timer_Failure = 8,
    Invalid_Receive_Message_Param = 9
};
using RM_Status_Type = RM_Status_Enum;

// Having no data is code 1 here, where the blocking receive uses 1 for an overflow. Mixing the two
// enumerations as integers would turn an empty channel into an error.
enum RMNB_Status_Enum : std::uint32_t {
    Non_Blocking_Message_Received_OK = 0,
    Received_No_Non_Blocking_Data = 1,
    Received_Non_Blocking_Buffer_Overflow = 2,
    Invalid_Receive_Non_Blocking_VC = 3,
    Invalid_Receive_Non_Blocking_Buffer = 4,
    Invalid_Receive_Non_Blocking_Length = 5,
    Receive_Non_Blocking_Comms_Failure = 6,
    Invalid_Receive_Message_Non_Blocking_Param = 7
};
using RMNB_Status_Type = RMNB_Status_Enum;

// Invalid_Send_Blocking_Timeout (5) is a refused argument, while Send_Blocking_Timeout (7) is a
// wait that ran out.
enum SM_Status_Enum : std::uint32_t {
    Blocking_Message_Sent_OK = 0,
    Invalid_Send_Blocking_VC = 1,
    Invalid_Send_Blocking_Buffer = 2,
    Invalid_Send_Blocking_Length = 3,
    Send_Blocking_Comms_Failure = 4,
    Invalid_Send_Blocking_Timeout = 5,
    Send_Blocking_Timer_Failure = 6,
    Send_Blocking_Timeout = 7,
    Invalid_Send_Message_Blocking_Param = 8
};
using SM_Status_Type = SM_Status_Enum;

// The time-out is 1 here, 2 for a blocking receive and 7 for a blocking send. Codes 2 to 5 check
// the channel set: its members, its size, the minimum to receive and duplicates.
enum WOMC_Status_Enum : std::uint32_t {
    Wait_On_Multi_Channel_Received_OK = 0,
    Wait_On_Multi_Channel_Timeout = 1,
    Invalid_Wait_On_Multi_Channel_VC = 2,
    Invalid_Wait_On_Multi_Channel_Too_Many_VCs = 3,
    Invalid_Wait_On_Multi_Channel_Min_VCs_To_Receive = 4,
    Invalid_Wait_On_Multi_Channel_Duplicate_VCs = 5,
    Invalid_Wait_On_Multi_Channel_Timeout = 6,
    Wait_On_Multi_Channel_Comms_Failure = 7,
    Wait_On_Multi_Channel_Timer_Failure = 8,
    Invalid_Wait_On_Multi_Channel_Param = 9
};
using WOMC_Status_Type = WOMC_Status_Enum;

// Checks only samples; the other enumerations get their 32 bits from the uint32_t written in each
// declaration.
static_assert(sizeof(Time_Type) == 8 && sizeof(Wait_For_Semaphore_Status_Type) == 4 &&
              sizeof(RM_Status_Type) == 4 && sizeof(Sched_Policy_Type) == 4);
