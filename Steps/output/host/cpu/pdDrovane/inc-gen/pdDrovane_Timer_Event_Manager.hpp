// Lookup list tying running APOS timers to the requests they guard. Every operation holds the
// manager's access semaphore; pdDrovane_Timer_Event_Manager__Initialise comes first.
#pragma once

#include "ECOA.hpp"

enum Timer_Type : ECOA__uint32 { REQUEST_TIMEOUT = 0, REQUEST_QOS_TIMEOUT = 1, DYNTRIG_TIMER = 2 };

enum Timer_Manager_Error_Type : ECOA__uint32 {
    Timer_Manager_Error_Type_OK = 0,
    Timer_Manager_Error_Type_FAILED_TO_FIND_TIMER = 1
};

struct timerLookupType {
    int timerID; // -1: free entry
    Timer_Type timerType;
    ECOA__uint32 compInstID;
    ECOA__uint32 modInstID;
    ECOA__uint32 operationID;
    ECOA__uint32 serviceOpUID;
    ECOA__uint32 seqNum;
    void *timerArgs; // handed back on expiry, not owned
};

constexpr int pdDrovane_Timer_Event_Manager_MAX_TIMERS = 100;
using pdDrovane_Timer_Event_Manager_Timer_Lookup_List_Type =
    timerLookupType[pdDrovane_Timer_Event_Manager_MAX_TIMERS];

// Statuses reported through `error`.
constexpr ECOA__return_status pdDrovane_Timer_Event_Manager_OK = 0;
constexpr ECOA__return_status pdDrovane_Timer_Event_Manager_INVALID_TIMER = 4;
constexpr ECOA__return_status pdDrovane_Timer_Event_Manager_STILL_RUNNING = 9;
constexpr ECOA__return_status pdDrovane_Timer_Event_Manager_INVALID_PARAM = 10;

// Creates the access semaphore ("ERROR - creating Timer_Event_Manager_Access_Semaphore\n" on
// failure) and frees every entry.
void pdDrovane_Timer_Event_Manager__Initialise();

// Creates a one-shot APOS timer of `time`, records it in the first free entry and starts it.
// *error: 0 when the timer was created; 4 when Create_Timer failed, and then nothing is recorded
// or started. With no free entry the timer still runs, unrecorded.
void pdDrovane_Timer_Event_Manager__Setup_Timer(ECOA__duration time, Timer_Type type,
                                                ECOA__uint32 compInstID, ECOA__uint32 modInstID,
                                                ECOA__uint32 operationID, ECOA__uint32 seqNum,
                                                void *timerArgs, ECOA__return_status *error);
// The same for a quality-of-service deadline: records timerID, type, serviceOpUID and seqNum.
void pdDrovane_Timer_Event_Manager__Setup_RequestQoS_Timer(ECOA__duration time, Timer_Type type,
                                                           ECOA__uint32 serviceOpUID,
                                                           ECOA__uint32 seqNum,
                                                           ECOA__return_status *error);

// Copies the first entry of timerID to the out-parameters (untouched when there is none).
Timer_Manager_Error_Type pdDrovane_Timer_Event_Manager__Get_Timer(
    int timerID, Timer_Type *type, ECOA__uint32 *compInstID, ECOA__uint32 *modInstID,
    ECOA__uint32 *operationID, ECOA__uint32 *serviceOpUID, ECOA__uint32 *seqNum, void **timerArgs);

// Stops, deletes and frees the entry with this key: the first one, or for DYNTRIG_TIMER every
// one.
Timer_Manager_Error_Type pdDrovane_Timer_Event_Manager__Delete_Timer_ID(Timer_Type type,
                                                                        ECOA__uint32 compInstID,
                                                                        ECOA__uint32 modInstID,
                                                                        ECOA__uint32 operationID,
                                                                        ECOA__uint32 seqNum);
// Stops, deletes and frees the first REQUEST_QOS_TIMEOUT entry with this serviceOpUID and seqNum.
Timer_Manager_Error_Type
pdDrovane_Timer_Event_Manager__Delete_RequestQoS_Timer_ID(ECOA__uint32 serviceOpUID,
                                                          ECOA__uint32 seqNum);

// Stops and deletes the APOS timer aposTimerID and frees every entry holding it. *error: from the
// deletion (0 OK, 9 still running, 4 invalid timer, 10 invalid parameter); 4 without any APOS
// timer call when no entry holds aposTimerID (-1 included).
void pdDrovane_Timer_Event_Manager__Delete_Timer_ByID(int aposTimerID, ECOA__return_status *error);
