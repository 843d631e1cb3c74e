// The timer event manager's lookup list and the handler thread, over an APOS double that
// records every timer call and scripts the event wait.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "doubles/apos_core_scripted.hpp"
#include "doubles/fake_clock.hpp"
#include "doubles/liveness_at.hpp"
#include "doubles/recording_log.hpp"
#include "osl004_apos_liveness.hpp"
#include "pdDrovane_Timer_Event_Handler.hpp"
#include "pdDrovane_Timer_Event_Manager.hpp"

namespace {

using Strings = std::vector<std::string>;

// Everything one lookup gives back, so a case can check the status and the stored fields from a
// single call.
struct Found {
    Timer_Manager_Error_Type status;
    Timer_Type type;
    ECOA__uint32 compInstID, modInstID, operationID, serviceOpUID, seqNum;
    void *timerArgs;
};

Found get(int timerID) {
    // The 99s and the null pointer are marks that a failed lookup must leave alone; the setups in
    // this file use other numbers. The status is overwritten by the return value in any case.
    Found f{Timer_Manager_Error_Type_OK, DYNTRIG_TIMER, 99, 99, 99, 99, 99, nullptr};
    f.status = pdDrovane_Timer_Event_Manager__Get_Timer(timerID, &f.type, &f.compInstID,
                                                        &f.modInstID, &f.operationID,
                                                        &f.serviceOpUID, &f.seqNum, &f.timerArgs);
    return f;
}

bool found(int timerID) {
    return get(timerID).status == Timer_Manager_Error_Type_OK;
}

// One second and 500 nanoseconds: the two parts differ, so the recorded call "Create_Timer 1 500"
// shows that both arrive and in which order.
constexpr ECOA__duration ONE_SECOND{1, 500};

// Sets up a timer under the fixed key of component instance 3, module instance 4 and operation 5,
// leaving type and sequence number to the case. The status starts at 77, which no case expects, so
// a call that fails to write it is noticed.
ECOA__return_status setup(Timer_Type type, ECOA__uint32 seqNum, void *args = nullptr) {
    ECOA__return_status error = 77;
    pdDrovane_Timer_Event_Manager__Setup_Timer(ONE_SECOND, type, 3, 4, 5, seqNum, args, &error);
    return error;
}

class PdTimerEvents : public ::testing::Test {
  protected:
    // Initialise empties the lookup list, and the recorded calls are cleared after it, so a case
    // sees just the timer calls it caused itself. The cases count on 10 as the first timer ID
    // given out by the double.
    void SetUp() override {
        pdDrovane_Timer_Event_Manager__Initialise();
        apos_double::clear_calls();
    }
};

TEST_F(PdTimerEvents, NothingIsFoundAfterInitialisation) {
    // Covers a negative ID, zero, the first ID the double gives out, and the two values around
    // 100, the number of entries the list can hold.
    for (int id : {-1, 0, 10, 99, 100}) {
        SCOPED_TRACE(id);
        const Found f = get(id);
        EXPECT_EQ(f.status, Timer_Manager_Error_Type_FAILED_TO_FIND_TIMER);
        EXPECT_EQ(f.seqNum, 99u) << "out-parameters untouched";
    }
    EXPECT_TRUE(recording_log::texts().empty());
}

TEST_F(PdTimerEvents, SetupCreatesRecordsAndThenStartsTheTimer) {
    int args = 0;
    EXPECT_EQ(setup(REQUEST_TIMEOUT, 8, &args), 0u);
    // The order matters as much as the calls: the ID returned by the creation, 10, is the one that
    // is started and the one under which the lookup finds the entry.
    EXPECT_EQ(apos_double::timer_calls(), (Strings{"Create_Timer 1 500", "Start_Timer 10"}));
    const Found f = get(10);
    EXPECT_EQ(f.status, Timer_Manager_Error_Type_OK);
    EXPECT_EQ(f.type, REQUEST_TIMEOUT);
    EXPECT_EQ(f.compInstID, 3u);
    EXPECT_EQ(f.modInstID, 4u);
    EXPECT_EQ(f.operationID, 5u);
    EXPECT_EQ(f.seqNum, 8u);
    EXPECT_EQ(f.timerArgs, &args);
    EXPECT_TRUE(found(10)) << "a lookup leaves the entry in the list";
}

// Covers both setup functions: when the creation fails, each returns 4 and makes no Start_Timer
// call. The second half then measures the room left in the list.
TEST_F(PdTimerEvents, FailedCreationStartsAndRecordsNothing) {
    apos_double::set_create_timer_status(Create_Timer_Resource_Not_Available);
    EXPECT_EQ(setup(REQUEST_TIMEOUT, 1), 4u);
    ECOA__return_status error = 77;
    pdDrovane_Timer_Event_Manager__Setup_RequestQoS_Timer(ONE_SECOND, REQUEST_QOS_TIMEOUT, 6, 1,
                                                          &error);
    EXPECT_EQ(error, 4u);
    EXPECT_EQ(apos_double::timer_calls(), (Strings{"Create_Timer 1 500", "Create_Timer 1 500"}));
    // A failed creation yields no timer, so a lookup with -1 must not hit an entry left behind by
    // it.
    EXPECT_FALSE(found(-1));

    // No entry was used up: the whole list is still free for timers that were created.
    apos_double::set_create_timer_status(Create_Timer_OK);
    for (int i = 0; i < 100; ++i) {
        ASSERT_EQ(setup(DYNTRIG_TIMER, static_cast<ECOA__uint32>(i)), 0u);
    }
    // The 100 timers get the IDs 10 to 109. Had the two failed setups each used up an entry, there
    // would be room for 98 and the lookups of 108 and 109 would fail.
    for (int id = 10; id < 110; ++id) {
        ASSERT_TRUE(found(id)) << id;
    }
    // A full list: the timer runs, unrecorded.
    EXPECT_EQ(setup(DYNTRIG_TIMER, 100), 0u);
    EXPECT_EQ(apos_double::timer_calls().back(), "Start_Timer 110");
    EXPECT_FALSE(found(110));
}

// One deletion against a list filled by the case. The IDs in it are written as if the first timer
// were always 10; the loop converts them to the IDs really given out.
struct DeleteCase {
    const char *name;
    std::vector<Timer_Type> setups; // seqNum 1, IDs 10, 11, ...
    Timer_Type deleteType;
    ECOA__uint32 deleteSeqNum;
    Timer_Manager_Error_Type expected;
    Strings expectedTimerCalls;
    // The timers set up but not listed here must be gone after the deletion.
    std::vector<int> stillFound;
};

// Each case fills a fresh list, deletes by key and compares the result, the timer calls and the
// remaining entries. A request deletion ends at the first match, so 10 goes and 11 stays, while a
// dynamic trigger deletion takes both matching entries in one call.
TEST_F(PdTimerEvents, DeleteTimerIdRemovesOneRequestOrEveryDynamicTrigger) {
    const std::vector<DeleteCase> cases = {
        {"one request of two",
         {REQUEST_TIMEOUT, REQUEST_TIMEOUT},
         REQUEST_TIMEOUT,
         1,
         Timer_Manager_Error_Type_OK,
         {"Stop_Timer 10", "Delete_Timer 10"},
         {11}},
        {"every dynamic trigger",
         {DYNTRIG_TIMER, REQUEST_TIMEOUT, DYNTRIG_TIMER},
         DYNTRIG_TIMER,
         1,
         Timer_Manager_Error_Type_OK,
         {"Stop_Timer 10", "Delete_Timer 10", "Stop_Timer 12", "Delete_Timer 12"},
         {11}},
        {"type is part of the key",
         {DYNTRIG_TIMER},
         REQUEST_TIMEOUT,
         1,
         Timer_Manager_Error_Type_FAILED_TO_FIND_TIMER,
         {},
         {10}},
        {"sequence number is part of the key",
         {REQUEST_TIMEOUT},
         REQUEST_TIMEOUT,
         2,
         Timer_Manager_Error_Type_FAILED_TO_FIND_TIMER,
         {},
         {10}},
        {"empty list",
         {},
         REQUEST_TIMEOUT,
         0,
         Timer_Manager_Error_Type_FAILED_TO_FIND_TIMER,
         {},
         {}},
    };
    int nextID = 10;
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        pdDrovane_Timer_Event_Manager__Initialise();
        // Remembers where this case's IDs begin. Initialise empties the list but does not reset
        // the numbering of the double.
        const int firstID = nextID;
        for (Timer_Type type : c.setups) {
            ASSERT_EQ(setup(type, 1), 0u);
            ++nextID;
        }
        apos_double::clear_calls();
        // The double numbers timers on from case to case: shift the expectations.
        Strings expectedCalls;
        // Moves the number in each call by the same distance. The first case uses 10 and 11, so
        // the second starts at 12 and its "Stop_Timer 12" becomes "Stop_Timer 14" (12 - 10 + 12).
        for (const auto &call : c.expectedTimerCalls) {
            const auto space = call.find(' ');
            expectedCalls.push_back(
                call.substr(0, space + 1) +
                std::to_string(std::stoi(call.substr(space + 1)) - 10 + firstID));
        }

        EXPECT_EQ(
            pdDrovane_Timer_Event_Manager__Delete_Timer_ID(c.deleteType, 3, 4, 5, c.deleteSeqNum),
            c.expected);
        EXPECT_EQ(apos_double::timer_calls(), expectedCalls);
        for (int id = firstID; id < nextID; ++id) {
            // The shift the other way round: in the second case timer 13 is looked up as 13 - 12 +
            // 10 = 11, which is listed, so it must still be found.
            const bool expectFound = std::find(c.stillFound.begin(), c.stillFound.end(),
                                               id - firstID + 10) != c.stillFound.end();
            EXPECT_EQ(found(id), expectFound) << "timer " << id;
        }
    }
}

// Equal keys are not merged: the two setups make two entries, timers 10 and 11. Each deletion
// removes one of them, and the third finds nothing left.
TEST_F(PdTimerEvents, RequestTimeoutsOfOneKeyNeedOneDeleteEach) {
    ASSERT_EQ(setup(REQUEST_TIMEOUT, 1), 0u);
    ASSERT_EQ(setup(REQUEST_TIMEOUT, 1), 0u);
    EXPECT_EQ(pdDrovane_Timer_Event_Manager__Delete_Timer_ID(REQUEST_TIMEOUT, 3, 4, 5, 1),
              Timer_Manager_Error_Type_OK);
    EXPECT_EQ(pdDrovane_Timer_Event_Manager__Delete_Timer_ID(REQUEST_TIMEOUT, 3, 4, 5, 1),
              Timer_Manager_Error_Type_OK);
    EXPECT_EQ(pdDrovane_Timer_Event_Manager__Delete_Timer_ID(REQUEST_TIMEOUT, 3, 4, 5, 1),
              Timer_Manager_Error_Type_FAILED_TO_FIND_TIMER);
    EXPECT_FALSE(found(10));
    EXPECT_FALSE(found(11));
}

TEST_F(PdTimerEvents, QosDeleteFindsOnlyItsOwnType) {
    ECOA__return_status error = 77;
    // Same serviceOpUID and seqNum, set up under another type.
    pdDrovane_Timer_Event_Manager__Setup_RequestQoS_Timer(ONE_SECOND, REQUEST_TIMEOUT, 6, 7,
                                                          &error);
    ASSERT_EQ(error, 0u);
    pdDrovane_Timer_Event_Manager__Setup_RequestQoS_Timer(ONE_SECOND, REQUEST_QOS_TIMEOUT, 6, 7,
                                                          &error);
    ASSERT_EQ(error, 0u);
    EXPECT_EQ(get(11).serviceOpUID, 6u);
    apos_double::clear_calls();

    EXPECT_EQ(pdDrovane_Timer_Event_Manager__Delete_RequestQoS_Timer_ID(6, 7),
              Timer_Manager_Error_Type_OK);
    EXPECT_EQ(apos_double::timer_calls(), (Strings{"Stop_Timer 11", "Delete_Timer 11"}));
    EXPECT_TRUE(found(10));
    EXPECT_FALSE(found(11));
    // With timer 11 gone, the entry of the other type is the sole one with these numbers, and it
    // must not be taken as a substitute.
    EXPECT_EQ(pdDrovane_Timer_Event_Manager__Delete_RequestQoS_Timer_ID(6, 7),
              Timer_Manager_Error_Type_FAILED_TO_FIND_TIMER);
    EXPECT_TRUE(found(10));
}

TEST_F(PdTimerEvents, DeleteByIdTouchesOnlyTimersThatWereRecorded) {
    ASSERT_EQ(setup(REQUEST_TIMEOUT, 1), 0u); // 10
    apos_double::clear_calls();
    // None of these IDs was recorded, so the call must return 4 without passing a stop or delete
    // on to APOS.
    for (int id : {-1, 11, 55, 100}) {
        SCOPED_TRACE(id);
        ECOA__return_status error = 77;
        pdDrovane_Timer_Event_Manager__Delete_Timer_ByID(id, &error);
        EXPECT_EQ(error, 4u);
    }
    EXPECT_TRUE(apos_double::timer_calls().empty());
    EXPECT_TRUE(found(10));

    // Pairs the outcome of Delete_Timer with the status the manager returns. Whatever the outcome,
    // the timer is stopped before it is deleted and its entry is freed.
    const struct {
        Delete_Timer_Status_Type dtStatus;
        ECOA__return_status error;
    } mapping[] = {{Delete_Timer_OK, 0},
                   {Delete_Timer_Still_Running, 9},
                   {Delete_Timer_Invalid_Timer, 4},
                   {Invalid_Delete_Timer_Param, 10}};
    // ID 10 belongs to the timer set up at the start, so the loop's timers are 11 to 14, one for
    // each row.
    int id = 11;
    for (const auto &m : mapping) {
        SCOPED_TRACE(m.dtStatus);
        ASSERT_EQ(setup(REQUEST_TIMEOUT, 2), 0u);
        apos_double::clear_calls();
        apos_double::set_delete_timer_status(m.dtStatus);
        ECOA__return_status error = 77;
        pdDrovane_Timer_Event_Manager__Delete_Timer_ByID(id, &error);
        EXPECT_EQ(error, m.error);
        EXPECT_EQ(apos_double::timer_calls(), (Strings{"Stop_Timer " + std::to_string(id),
                                                       "Delete_Timer " + std::to_string(id)}));
        EXPECT_FALSE(found(id));
        ++id;
    }
    EXPECT_TRUE(found(10));
}

// The handler thread never ends: it is left blocked in the event wait when the case ends.
TEST_F(PdTimerEvents, HandlerReportsOnlyFailedWaitsAndExpiriesWithoutEntry) {
    ASSERT_EQ(setup(REQUEST_TIMEOUT, 1), 0u); // 10
    apos_double::clear_calls();
    apos_double::push_event(Wait_For_Event_OK, 10);
    apos_double::push_event(Wait_For_Event_OK, 42);
    apos_double::push_event(Wait_For_Event_Failed, 0);
    apos_double::push_event(Wait_For_Event_OK, 10);
    // Detached because a join would never return, and because destroying a std::thread that is
    // still joinable ends the program.
    std::thread(pdDrovane_Timer_Event_Handler__Event_Handler, nullptr).detach();

    // The thread writes the log on its own time, so the checks must wait until it has worked
    // through the script.
    ASSERT_TRUE(apos_double::wait_until_idle(1, std::chrono::seconds(10)));
    EXPECT_EQ(recording_log::texts(),
              (Strings{"INFO - CAUGHT TIMER EXPIRED BUT RESPONSE ALREADY RECEIVED - timerID 42\n",
                       "Wait_For_Event failed - status = 1\n"}));
    EXPECT_TRUE(found(10)) << "an expiry does not free the entry";
    EXPECT_TRUE(apos_double::timer_calls().empty()) << "nothing stopped or deleted";
}

// The handler is live while it waits for an expiry, however long; inside one (here its lookup
// held for good at the manager's semaphore) it is stuck once the bound has passed.
TEST_F(PdTimerEvents, HandlerWaitingForAnExpiryIsLive) {
    fake_clock::set_seconds(1000);
    apos_double::push_event(Wait_For_Event_OK, 42);
    std::thread(pdDrovane_Timer_Event_Handler__Event_Handler, nullptr).detach();
    ASSERT_TRUE(apos_double::wait_until_idle(1, std::chrono::seconds(10)));
    // 100 s is far beyond the bound tested in the next case, so waiting itself must not be
    // counted.
    EXPECT_EQ(liveness_at(1100), Check_Liveness_OK) << "handled at 1000 s, waiting since";
}

TEST_F(PdTimerEvents, HandlerInsideAnExpiryIsStuckAfterTheBound) {
    fake_clock::set_seconds(1000);
    // Switched on before the event is queued and the thread started, so that the lookup of timer
    // 42 is sure to block. The fixture's own initialisation is over by then.
    apos_double::park_semaphore_waits();
    apos_double::push_event(Wait_For_Event_OK, 42);
    std::thread(pdDrovane_Timer_Event_Handler__Event_Handler, nullptr).detach();
    ASSERT_TRUE(apos_double::wait_for_parked(1, std::chrono::seconds(10)));
    EXPECT_EQ(liveness_at(1005), Check_Liveness_OK);
    // The expiry was taken at 1000 s: 5 s inside still pass, 6 s count as stuck.
    EXPECT_EQ(liveness_at(1006), Check_Liveness_Worker_Stuck);
}

} // namespace
