// The liveness rule on the fake clock: what the heartbeat loop is told of the workers' marks,
// whenever it asks.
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
    enum Kind { Started, Done, Failed, Arrived, Check } kind;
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
Step failed(Liveness_Worker_Type w, Time_Type at) {
    return {Step::Failed, at, w};
}
// Something arrives for the receive, and the receive then fails: an empty datagram.
Step arrived(Liveness_Worker_Type w, Time_Type at) {
    return {Step::Arrived, at, w};
}
Step check(Time_Type at, Check_Liveness_Status_Type expected) {
    return {Step::Check, at, Liveness_Worker_ELI_Receive, expected};
}

struct Case {
    std::string name;
    std::vector<Step> steps;
};

constexpr auto OK = Check_Liveness_OK;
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
    // A heartbeat that was held up (the process stopped, or starved) and runs again is no
    // reason to be ended: only the workers count.
    {"LateHeartbeatIsLive",
     {check(at(1000), OK), check(at(1011, 500000000), OK), check(at(1016), OK),
      check(at(1100), OK)}},
    {"LateHeartbeatStillFindsAStuckWorker",
     {check(at(1000), OK), started(TE, at(1000)), check(at(1011), STUCK), check(at(1016), STUCK)}},
    {"WorkerCaughtInsideAUnitByAFreeze",
     {check(at(1000), OK), started(RX, at(1000, 1)), check(at(1011, 500000000), STUCK),
      done(RX, at(1011, 500000001)), check(at(1011, 600000000), OK)}},
    // The module queue thread ended inside an entry point (a fatal error) and its successor
    // marked itself out of work before waiting for the next entry.
    {"RestartedQueueThreadLeavesNoStaleMark",
     {check(at(1000), OK), started(MQ, at(1001)), done(MQ, at(1001, 500)), check(at(1005), OK),
      check(at(1010), OK), check(at(1015), OK)}},
    // The wall clock's seconds field wraps; elapsed time is a difference and carries on.
    {"ElapsedSecondsWrap",
     {check(at(0xFFFFFFFEu), OK), started(RX, at(0xFFFFFFFFu)), check(at(3), OK),
      check(at(5), STUCK)}},
    // A receive that fails at every call (once a second, as the channel pauses) is stuck once
    // it has failed for longer than the bound, and live again once a datagram comes.
    {"FailingAtEveryCall",
     {failed(RX, at(1000)), failed(RX, at(1001)), failed(RX, at(1002)), failed(RX, at(1003)),
      failed(RX, at(1004)), failed(RX, at(1005)), check(at(1005), OK),
      failed(RX, at(1005, 1000000)), check(at(1005, 1000000), STUCK), failed(RX, at(1006)),
      check(at(1009), STUCK), started(RX, at(1010)), check(at(1010), OK), done(RX, at(1010)),
      check(at(1020), OK)}},
    // Failures that come quickly, as empty datagrams do, count by their time, not their number.
    {"ManyFailuresWithinTheBound",
     {failed(RX, at(1000)), failed(RX, at(1000, 1000000)), failed(RX, at(1000, 2000000)),
      failed(RX, at(1004, 999000000)), check(at(1005), OK)}},
    // A lone failure, then waiting for the next datagram, is progress however long the wait.
    {"LoneFailureThenAWait", {failed(RX, at(1000)), check(at(1003), OK), check(at(1100), OK)}},
    // Failures further apart than the bound are separate runs, never one long one.
    {"SparseFailuresAreSeparateRuns",
     {failed(RX, at(1000)), failed(RX, at(1005, 1000000)), failed(RX, at(1010, 2000000)),
      check(at(1010, 2000000), OK), failed(RX, at(1014)), check(at(1014), OK)}},
    // A run that stopped failing, the worker then waiting, is live once the bound has passed
    // since its latest failure.
    {"RunThatStopsFailing",
     {failed(RX, at(1000)), failed(RX, at(1003)), failed(RX, at(1006)), check(at(1006), STUCK),
      check(at(1011), STUCK), check(at(1011, 1000000), OK)}},
    // Each worker's run is its own.
    {"RunsArePerWorker",
     {failed(RX, at(1000)), failed(MQ, at(1003)), failed(TE, at(1006)), check(at(1006), OK)}},
    // An empty datagram is traffic, however they are spaced: its failed receive is none.
    {"EmptyDatagramsEveryFourSeconds",
     {arrived(RX, at(1000)), failed(RX, at(1000)), arrived(RX, at(1004)), failed(RX, at(1004)),
      check(at(1005), OK), arrived(RX, at(1008)), failed(RX, at(1008)), check(at(1010), OK),
      arrived(RX, at(1012)), failed(RX, at(1012)), check(at(1015), OK), check(at(1020), OK)}},
    {"FloodOfEmptyDatagrams",
     {arrived(RX, at(1000)), failed(RX, at(1000)), arrived(RX, at(1000, 1000000)),
      failed(RX, at(1000, 1000000)), arrived(RX, at(1003)), failed(RX, at(1003)),
      arrived(RX, at(1005, 500000000)), failed(RX, at(1005, 500000000)),
      arrived(RX, at(1006, 500000000)), failed(RX, at(1006, 500000000)),
      check(at(1006, 500000000), OK), check(at(1010), OK)}},
    // Errors after traffic are a run from the first error, not from the traffic.
    {"ErrorsAfterAnEmptyDatagramStillCount",
     {arrived(RX, at(1000)), failed(RX, at(1000)), failed(RX, at(1001)), failed(RX, at(1002)),
      failed(RX, at(1003)), failed(RX, at(1004)), failed(RX, at(1005)), check(at(1005), OK),
      failed(RX, at(1006)), check(at(1006), OK), failed(RX, at(1006, 500000000)),
      check(at(1006, 500000000), STUCK)}},
    // Anything received ends a run of errors.
    {"TrafficEndsARunOfErrors",
     {failed(RX, at(1000)), failed(RX, at(1003)), failed(RX, at(1006)), check(at(1006), STUCK),
      arrived(RX, at(1006, 500000000)), failed(RX, at(1006, 500000000)),
      check(at(1006, 500000000), OK), check(at(1011), OK)}},
    // The runs count milliseconds modulo 2^32, which wrap at 4294967.296 s of elapsed time.
    {"RunOfErrorsAcrossTheMillisecondWrap",
     {failed(RX, at(4294965)), failed(RX, at(4294966)), failed(RX, at(4294967)),
      failed(RX, at(4294968)), failed(RX, at(4294969)), check(at(4294969), OK),
      failed(RX, at(4294970, 500000000)), check(at(4294970, 500000000), STUCK)}},
    {"LoneErrorAcrossTheMillisecondWrap",
     {failed(RX, at(4294967, 200000000)), check(at(4294967, 400000000), OK), check(at(4294980), OK),
      failed(RX, at(4294985)), check(at(4294990), OK)}},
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
        case Step::Failed:
            Mark_Work_Failed(s.worker);
            break;
        case Step::Arrived:
            Mark_Work_Arrived(s.worker);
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
