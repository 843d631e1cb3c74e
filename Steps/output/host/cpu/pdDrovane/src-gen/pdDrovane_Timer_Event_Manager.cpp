/*
 * Keeps the table that links an APOS timer to the request, quality-of-service deadline or dynamic
 * trigger it was set for. A set-up creates a timer, records its details and then starts it; the
 * event handler reads the details back by timer ID on expiry; the delete functions find an entry
 * by ID or by key, delete the timer and free the entry. One semaphore guards the table between
 * these threads. Initialise must come first, because it creates the semaphore and marks the
 * entries free.
 */
#include "pdDrovane_Timer_Event_Manager.hpp"

#include "osl004_apos.hpp"
#include "pdDrovane_ecoaLog.hpp"

namespace {
// Marks an unused table entry; lookups and deletions must exclude it, or a request for timer -1
// would match every free entry.
constexpr int FREE_ENTRY = -1;

pdDrovane_Timer_Event_Manager_Timer_Lookup_List_Type
    pdDrovane_Timer_Event_Manager_Timer_Lookup_List;
int Timer_Event_Manager_Access_Semaphore = -1;

// Not recursive: the semaphore has a single count, so a function that already holds it would block
// for ever here, the timeout being infinite.
void lock() {
    Time_Type timeout = INFINITE_TIMEOUT;
    Wait_For_Semaphore_Status_Type status{};
    Wait_For_Semaphore(Timer_Event_Manager_Access_Semaphore, &timeout, &status);
}

void unlock() {
    Post_Semaphore_Status_Type status{};
    Post_Semaphore(Timer_Event_Manager_Access_Semaphore, &status);
}

// Null when every entry is in use. The caller must hold the lock until it has written the timer
// ID, or two set-ups could pick the same entry.
timerLookupType *first_free_entry() {
    for (auto &entry : pdDrovane_Timer_Event_Manager_Timer_Lookup_List) {
        if (entry.timerID == FREE_ENTRY) {
            return &entry;
        }
    }
    return nullptr;
}

// serviceOpUID belongs to the quality-of-service set-up and survives a request's release.
void free_request_entry(timerLookupType &entry) {
    entry.timerID = FREE_ENTRY;
    entry.timerType = REQUEST_TIMEOUT;
    entry.compInstID = 0;
    entry.modInstID = 0;
    entry.operationID = 0;
    entry.seqNum = 0;
    entry.timerArgs = nullptr;
}

// Expects the lock to be held and leaves the table alone; freeing the entry is the caller's job.
// The timer is stopped first because a running one may be refused with Delete_Timer_Still_Running.
// The result of the stop is ignored: *error reflects the deletion alone.
void pdDrovane_Timer_Event_Manager__Delete_Timer(int aposTimerID, ECOA__return_status *error) {
    Stop_Timer_Status_Type stStatus{};
    Stop_Timer(aposTimerID, &stStatus);
    Delete_Timer_Status_Type dtStatus{};
    Delete_Timer(aposTimerID, &dtStatus);
    switch (dtStatus) {
    case Delete_Timer_OK:
        *error = pdDrovane_Timer_Event_Manager_OK;
        break;
    case Delete_Timer_Still_Running:
        *error = pdDrovane_Timer_Event_Manager_STILL_RUNNING;
        break;
    case Delete_Timer_Invalid_Timer:
        *error = pdDrovane_Timer_Event_Manager_INVALID_TIMER;
        break;
    case Invalid_Delete_Timer_Param:
    default:
        *error = pdDrovane_Timer_Event_Manager_INVALID_PARAM;
        break;
    }
}

// Creates the APOS timer and records it through `record`; the timer is started only if it was
// created.
template <typename Record>
void setup(ECOA__duration time, ECOA__return_status *error, Record record) {
    Time_Type aposTime{time.seconds, time.nanoseconds};
    int timerID = FREE_ENTRY;
    Create_Timer_Status_Type ctStatus{};
    // Creation and recording share one locked section, and the start comes after it. An expiry
    // therefore cannot be looked up before its entry has been filled in. `record` runs under the
    // lock, so it must not call a function of this manager that takes it.
    lock();
    Create_Timer(aposTime, &timerID, &ctStatus);
    const bool created = ctStatus == Create_Timer_OK;
    if (created) {
        if (timerLookupType *entry = first_free_entry()) {
            entry->timerID = timerID;
            record(*entry);
        }
    }
    unlock();
    if (!created) {
        *error = pdDrovane_Timer_Event_Manager_INVALID_TIMER;
        return;
    }
    Start_Timer_Status_Type stStatus{};
    Start_Timer(timerID, &stStatus);
    *error = pdDrovane_Timer_Event_Manager_OK;
}
} // namespace

// Must finish before another thread uses the manager. The semaphore starts with a count of 1 and a
// maximum of 1, which makes it a mutex. Free entries have to hold -1, the one value
// first_free_entry accepts.
void pdDrovane_Timer_Event_Manager__Initialise() {
    Create_Semaphore_Status_Type status{};
    Create_Semaphore(1, 1, Queuing_Discipline_FIFO, &Timer_Event_Manager_Access_Semaphore, &status);
    if (status != Create_Semaphore_OK) {
        logContainerLevelText("ERROR - creating Timer_Event_Manager_Access_Semaphore\n");
    }
    for (auto &entry : pdDrovane_Timer_Event_Manager_Timer_Lookup_List) {
        entry = timerLookupType{FREE_ENTRY, REQUEST_TIMEOUT, 0, 0, 0, 0, 0, nullptr};
    }
}

void pdDrovane_Timer_Event_Manager__Setup_Timer(ECOA__duration time, Timer_Type type,
                                                ECOA__uint32 compInstID, ECOA__uint32 modInstID,
                                                ECOA__uint32 operationID, ECOA__uint32 seqNum,
                                                void *timerArgs, ECOA__return_status *error) {
    setup(time, error, [&](timerLookupType &entry) {
        entry.timerType = type;
        entry.compInstID = compInstID;
        entry.modInstID = modInstID;
        entry.operationID = operationID;
        entry.seqNum = seqNum;
        entry.timerArgs = timerArgs;
    });
}

void pdDrovane_Timer_Event_Manager__Setup_RequestQoS_Timer(ECOA__duration time, Timer_Type type,
                                                           ECOA__uint32 serviceOpUID,
                                                           ECOA__uint32 seqNum,
                                                           ECOA__return_status *error) {
    // Writes just the quality-of-service key. The component, module and operation fields keep what
    // the entry held before, which is 0 after Initialise or a request's release.
    setup(time, error, [&](timerLookupType &entry) {
        entry.timerType = type;
        entry.serviceOpUID = serviceOpUID;
        entry.seqNum = seqNum;
    });
}

// Leaves the outputs untouched when nothing is found, so callers should initialise them. A hit
// does not free the entry: it stays in the table after the expiry until one of the delete
// functions removes it.
Timer_Manager_Error_Type pdDrovane_Timer_Event_Manager__Get_Timer(
    int timerID, Timer_Type *type, ECOA__uint32 *compInstID, ECOA__uint32 *modInstID,
    ECOA__uint32 *operationID, ECOA__uint32 *serviceOpUID, ECOA__uint32 *seqNum, void **timerArgs) {
    Timer_Manager_Error_Type gtStatus = Timer_Manager_Error_Type_FAILED_TO_FIND_TIMER;
    // A free entry holds -1: never a timer to find.
    if (timerID == FREE_ENTRY) {
        return gtStatus;
    }
    lock();
    for (const auto &entry : pdDrovane_Timer_Event_Manager_Timer_Lookup_List) {
        if (entry.timerID == timerID) {
            *type = entry.timerType;
            *compInstID = entry.compInstID;
            *modInstID = entry.modInstID;
            *operationID = entry.operationID;
            *serviceOpUID = entry.serviceOpUID;
            *seqNum = entry.seqNum;
            *timerArgs = entry.timerArgs;
            gtStatus = Timer_Manager_Error_Type_OK;
            break;
        }
    }
    unlock();
    return gtStatus;
}

// Matches on all five values. With two entries of the same key, a DYNTRIG_TIMER call removes both,
// while a REQUEST_TIMEOUT call removes the one earlier in the table and leaves the other.
Timer_Manager_Error_Type pdDrovane_Timer_Event_Manager__Delete_Timer_ID(Timer_Type type,
                                                                        ECOA__uint32 compInstID,
                                                                        ECOA__uint32 modInstID,
                                                                        ECOA__uint32 operationID,
                                                                        ECOA__uint32 seqNum) {
    Timer_Manager_Error_Type dtidStatus = Timer_Manager_Error_Type_FAILED_TO_FIND_TIMER;
    lock();
    for (auto &entry : pdDrovane_Timer_Event_Manager_Timer_Lookup_List) {
        if (entry.timerID == FREE_ENTRY || entry.timerType != type ||
            entry.compInstID != compInstID || entry.modInstID != modInstID ||
            entry.operationID != operationID || entry.seqNum != seqNum) {
            continue;
        }
        ECOA__return_status unused{};
        // The helper is called under the lock already held here. Its result is dropped and the
        // entry is freed regardless, so OK means an entry was found, not that the APOS layer
        // deleted the timer.
        pdDrovane_Timer_Event_Manager__Delete_Timer(entry.timerID, &unused);
        free_request_entry(entry);
        dtidStatus = Timer_Manager_Error_Type_OK;
        // A request time-out is removed once; every dynamic trigger of the key goes.
        if (type != DYNTRIG_TIMER) {
            break;
        }
    }
    unlock();
    return dtidStatus;
}

Timer_Manager_Error_Type
pdDrovane_Timer_Event_Manager__Delete_RequestQoS_Timer_ID(ECOA__uint32 serviceOpUID,
                                                          ECOA__uint32 seqNum) {
    Timer_Manager_Error_Type dtidStatus = Timer_Manager_Error_Type_FAILED_TO_FIND_TIMER;
    lock();
    for (auto &entry : pdDrovane_Timer_Event_Manager_Timer_Lookup_List) {
        if (entry.timerID == FREE_ENTRY || entry.timerType != REQUEST_QOS_TIMEOUT ||
            entry.serviceOpUID != serviceOpUID || entry.seqNum != seqNum) {
            continue;
        }
        ECOA__return_status unused{};
        pdDrovane_Timer_Event_Manager__Delete_Timer(entry.timerID, &unused);
        // Clears serviceOpUID, unlike free_request_entry, because here it is part of the key. The
        // component, module and operation fields are not reset, as the quality-of-service set-up
        // never writes them.
        entry.timerID = FREE_ENTRY;
        entry.timerType = REQUEST_TIMEOUT;
        entry.serviceOpUID = 0;
        entry.seqNum = 0;
        entry.timerArgs = nullptr;
        dtidStatus = Timer_Manager_Error_Type_OK;
        break;
    }
    unlock();
    return dtidStatus;
}

// *error carries the APOS result for a recorded timer, and its entry is freed even when that
// result is a failure.
void pdDrovane_Timer_Event_Manager__Delete_Timer_ByID(int aposTimerID, ECOA__return_status *error) {
    lock();
    bool recorded = false;
    for (const auto &entry : pdDrovane_Timer_Event_Manager_Timer_Lookup_List) {
        // The test against -1 matters because free entries hold that value: without it, an ID of
        // -1 would count as recorded whenever the table had a free entry.
        recorded = recorded || (aposTimerID != FREE_ENTRY && entry.timerID == aposTimerID);
    }
    // Only a timer that a set-up recorded is handed to the APOS layer.
    if (!recorded) {
        *error = pdDrovane_Timer_Event_Manager_INVALID_TIMER;
        unlock();
        return;
    }
    // Search, deletion and release stay in one locked section, so no other thread can free or
    // reuse the entry between the steps.
    pdDrovane_Timer_Event_Manager__Delete_Timer(aposTimerID, error);
    for (auto &entry : pdDrovane_Timer_Event_Manager_Timer_Lookup_List) {
        if (entry.timerID == aposTimerID) {
            free_request_entry(entry);
        }
    }
    unlock();
}
