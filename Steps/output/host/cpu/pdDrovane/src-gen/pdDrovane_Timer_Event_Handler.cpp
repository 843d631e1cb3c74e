/*
 * Turns timer expiries into lookups in the timer event manager's table, in an endless loop meant
 * for a thread of its own. A pass blocks for an event, takes the timer ID from it and asks the
 * manager for the matching entry. The manager must be initialised before this thread runs, because
 * the lookup takes its semaphore.
 */
#include "pdDrovane_Timer_Event_Handler.hpp"

#include <cstdio>

#include "osl004_apos.hpp"
#include "osl004_apos_liveness.hpp"
#include "pdDrovane_Timer_Event_Manager.hpp"
#include "pdDrovane_ecoaLog.hpp"

void *pdDrovane_Timer_Event_Handler__Event_Handler(void *) {
    for (;;) {
        Event_Type event{};
        unsigned int eventInfo = 0;
        WFE_Status_Type status{};
        Wait_For_Event(&event, &eventInfo, &status);
        if (status != Wait_For_Event_OK) {
            logContainerLevelNumber("Wait_For_Event failed - status = %d\n",
                                    static_cast<int>(status));
            continue;
        }
        // Set after the wait, so the time spent blocked is outside the marked span; the failure
        // path above skips both marks and keeps them paired.
        Mark_Work_Started(Liveness_Worker_Timer_Events);
        const auto timerID = static_cast<int>(eventInfo);
        Timer_Type type{};
        ECOA__uint32 compInstID = 0;
        ECOA__uint32 modInstID = 0;
        ECOA__uint32 operationID = 0;
        ECOA__uint32 serviceOpUID = 0;
        ECOA__uint32 seqNum = 0;
        void *timerArgs = nullptr;
        const Timer_Manager_Error_Type gtStatus = pdDrovane_Timer_Event_Manager__Get_Timer(
            timerID, &type, &compInstID, &modInstID, &operationID, &serviceOpUID, &seqNum,
            &timerArgs);
        if (gtStatus != Timer_Manager_Error_Type_OK) {
            logContainerLevelNumber(
                "INFO - CAUGHT TIMER EXPIRED BUT RESPONSE ALREADY RECEIVED - timerID %d\n",
                timerID);
        }
        // A found timer has no action in this assembly: no component has request time-outs,
        // quality-of-service deadlines or dynamic triggers.
        Mark_Work_Done(Liveness_Worker_Timer_Events);
    }
}
