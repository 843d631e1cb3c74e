// The liveness rule on the fake clock: what the heartbeat loop is told of itself and of the
// workers' marks.
#include <gtest/gtest.h>

#include <cstdint>
#include <ostream>
#include <string>
#include <vector>

#include "doubles/fake_clock.hpp"
#include "osl004_apos_liveness.hpp"

namespace {

// One step of a case: the clock is set, then a worker marks or the heartbeat checks.
struct Step {
    enum Kind { Started, Done, Check } kind;
    Time_Type at;
    Liveness_Worker_Type worker = Liveness_Worker_ELI_Receive;
    Check_Liveness_Status_Type expected = Check_Liveness_OK;
};

Step started(Liveness_Worker_Type w, Time_Type at) {
    return {Step::Started, at, w};
}
Step done(Liveness_Worker_Type w, Time_Type at) {
    return {Step::Done, at, w};
}
Step check(Time_Type at, Check_Liveness_Status_Type expected) {
    return {Step::Check, at, Liveness_Worker_ELI_Receive, expected};
}

struct Case {
    std::string name;
    std::vector<Step> steps;
};

constexpr auto OK = Check_Liveness_OK;
constexpr auto LATE = Check_Liveness_Heartbeat_Late;
constexpr auto STUCK = Check_Liveness_Worker_Stuck;
constexpr auto RX = Liveness_Worker_ELI_Receive;
constexpr auto MQ = Liveness_Worker_Module_Queue;
constexpr auto TE = Liveness_Worker_Timer_Events;

Time_Type at(std::uint32_t seconds, std::uint32_t nanoseconds = 0) {
    return {seconds, nanoseconds};
}

// A heartbeat every five seconds from 1000 s on, as the loop makes it.
const std::vector<Case> CASES = {
    {"IdleWorkersAtEveryBeat",
     {check(at(1000), OK), check(at(1005), OK), check(at(1010), OK), check(at(1015), OK)}},
    {"FirstBeatHasNoPreviousOne", {check(at(4000000000u), OK)}},
    {"EachWorkerBusyWithinTheBound",
     {check(at(1000), OK), started(RX, at(1000)), check(at(1005), OK), done(RX, at(1005)),
      started(MQ, at(1005)), check(at(1010), OK), done(MQ, at(1010)), started(TE, at(1010)),
      check(at(1015), OK)}},
    {"ELIReceiveOverTheBound",
     {check(at(1000), OK), started(RX, at(1000)), check(at(1005), OK), check(at(1005, 1), STUCK)}},
    {"ModuleQueueOverTheBound",
     {check(at(1000), OK), started(MQ, at(1001)), check(at(1005), OK), check(at(1010), STUCK),
      check(at(1015), STUCK)}},
    {"TimerEventsOverTheBound",
     {check(at(1000), OK), started(TE, at(999, 999999999)), check(at(1005), STUCK)}},
    // Waiting for work is progress, however long it lasts.
    {"LongUnitDoneIsNoLongerStuck",
     {check(at(1000), OK), started(MQ, at(1000)), check(at(1006), STUCK), done(MQ, at(1007)),
      check(at(1011), OK), check(at(1016), OK)}},
    // A worker that starts its next unit is measured from that start, not from the first.
    {"EachUnitMeasuredFromItsOwnStart",
     {check(at(1000), OK), started(RX, at(1000)), done(RX, at(1004)), started(RX, at(1004)),
      check(at(1005), OK), check(at(1009), OK), check(at(1010), STUCK)}},
    {"HeartbeatLateThenOnTimeAgain",
     {check(at(1000), OK), check(at(1010), OK), check(at(1020, 1), LATE), check(at(1025), OK)}},
    // The heartbeat's own delay is told first; the worker is still found at the next beat.
    {"LateHeartbeatAndStuckWorker",
     {check(at(1000), OK), started(TE, at(1000)), check(at(1011), LATE), check(at(1016), STUCK)}},
    // The module queue thread ended inside an entry point (a fatal error) and its successor
    // marked itself out of work before waiting for the next entry.
    {"RestartedQueueThreadLeavesNoStaleMark",
     {check(at(1000), OK), started(MQ, at(1001)), done(MQ, at(1001, 500)), check(at(1005), OK),
      check(at(1010), OK), check(at(1015), OK)}},
    // The wall clock's seconds field wraps; elapsed time is a difference and carries on.
    {"ElapsedSecondsWrap",
     {check(at(0xFFFFFFFEu), OK), started(RX, at(0xFFFFFFFFu)), check(at(3), OK),
      check(at(5), STUCK)}},
    // A mark taken by a worker just after the heartbeat read the clock is no time at all.
    {"MarkNewerThanTheBeat", {check(at(1000), OK), started(RX, at(1001)), check(at(1000), OK)}},
};

void PrintTo(const Case &c, std::ostream *os) {
    *os << c.name;
}

class Liveness : public ::testing::TestWithParam<Case> {};

TEST_P(Liveness, FollowsTheRule) {
    int i = 0;
    for (const Step &s : GetParam().steps) {
        fake_clock::set(s.at);
        switch (s.kind) {
        case Step::Started:
            Mark_Work_Started(s.worker);
            break;
        case Step::Done:
            Mark_Work_Done(s.worker);
            break;
        case Step::Check: {
            Check_Liveness_Status_Type status = static_cast<Check_Liveness_Status_Type>(99);
            Check_Liveness(&status);
            EXPECT_EQ(status, s.expected)
                << "step " << i << " at " << s.at.Seconds << " s " << s.at.Nanoseconds << " ns";
            break;
        }
        }
        ++i;
    }
}

INSTANTIATE_TEST_SUITE_P(Cases, Liveness, ::testing::ValuesIn(CASES),
                         [](const ::testing::TestParamInfo<Case> &info) {
                             return info.param.name;
                         });

} // namespace
