// Start-up order, the main thread's real-time raise, sequence numbers and the logged delay,
// over doubles of the APOS layer, the component manager and the system's own scheduling call.
#include <gtest/gtest.h>

#include <pthread.h>
#include <sched.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "apos/capture_stdout.hpp"
#include "apos/notify_socket.hpp"
#include "doubles/apos_core_scripted.hpp"
#include "doubles/component_manager_noting.hpp"
#include "doubles/fake_clock.hpp"
#include "doubles/recording_channel.hpp"
#include "doubles/recording_log.hpp"
#include "eli_bytes.hpp"
#include "osl004_apos_liveness.hpp"
#include "pdDrovane_ELI_Support.hpp"
#include "pdDrovane_PD_Controller.hpp"
#include "pdDrovane_PD_Manager.hpp"
#include "pdDrovane_Timer_Event_Handler.hpp"
#include "reassemble.hpp"

namespace {
// The result that the replaced call hands back, and the arguments it last received. -1 means that
// no call has been seen; a result of 0 grants the request, an error number refuses it.
int g_setschedparam_result = 0;
int g_setschedparam_policy = -1;
int g_setschedparam_priority = -1;
} // namespace

// Replaces the system's call at link time: the test decides whether real-time scheduling is
// granted, whatever the rights of the account that runs it.
extern "C" int pthread_setschedparam(pthread_t, int policy, const sched_param *param) noexcept {
    g_setschedparam_policy = policy;
    g_setschedparam_priority = param->sched_priority;
    // Noted in the same list as the APOS calls, so that the raise has its place in the order
    // checked below.
    apos_double::note("pthread_setschedparam");
    return g_setschedparam_result;
}

namespace {

using Strings = std::vector<std::string>;

std::vector<Bytes> sent_bytes(int vc) {
    std::vector<Bytes> out;
    for (auto &d : recording_channel::sent_on(vc)) {
        out.push_back(d.bytes);
    }
    return out;
}

void expect_started_in_order() {
    EXPECT_EQ(apos_double::calls(),
              (Strings{"pthread_setschedparam",
                       "Create_Semaphore", // sequence numbers
                       "Drovane_Manager__Initialise", "Drovane_Manager__Start",
                       "Create_Semaphore", // timer event manager
                       "Create_Thread",    // timer event handler
                       "Sleep 0 200000",
                       "Create_Semaphore", // ELI send
                       "Create_Thread",    // ELI receive
                       // after the last worker of its size: the module's restart takes it
                       "Keep_Spare_Thread_Stack 2000000"}));
    const auto threads = apos_double::threads();
    ASSERT_EQ(threads.size(), 2u);
    EXPECT_EQ(threads[0].entry, &pdDrovane_Timer_Event_Handler__Event_Handler);
    EXPECT_EQ(threads[0].argument, nullptr);
    EXPECT_EQ(threads[1].entry, &pdDrovane_ELI_Support__ReceiveELIMessage);
    ASSERT_NE(threads[1].argument, nullptr);
    EXPECT_EQ(*static_cast<int *>(threads[1].argument), 2) << "the receive channel";
    for (const auto &t : threads) {
        EXPECT_EQ(t.attr.Sched_Policy, Sched_FIFO);
        EXPECT_EQ(t.attr.Sched_Priority, 50);
        EXPECT_EQ(t.attr.Stack_Size, 2000000u);
    }
    // Announced down, then up once marked up; this domain then takes messages.
    EXPECT_EQ(sent_bytes(1), (std::vector<Bytes>{status_datagram(0, 0), status_datagram(1, 1)}));
    EXPECT_EQ(recording_channel::sent().size(), 2u);
    ELI_Message__PlatformStatus own = 0;
    pdDrovane_PD_Manager__Get_PD_Status(1, &own);
    EXPECT_EQ(own, 1u);
}

TEST(PdController, StartsEverythingInOrderAndRaisesTheMainThread) {
    pdDrovane_PD_Controller__Initialise();
    expect_started_in_order();
    EXPECT_EQ(g_setschedparam_policy, SCHED_FIFO);
    // APOS 49 on Linux's FIFO range 1..99: 1 + (98 * 49) / 255.
    EXPECT_EQ(g_setschedparam_priority, 19);
    EXPECT_TRUE(recording_log::texts().empty());
}

TEST(PdController, WithoutRealTimeRightsStartUpIsLoggedOnceAndGoesOn) {
    // This call reports failure through its return value, so setting the result is enough to play
    // a refusal. Calls, threads and datagrams must then be the same as with the rights granted.
    g_setschedparam_result = EPERM;
    pdDrovane_PD_Controller__Initialise();
    EXPECT_EQ(recording_log::texts(), Strings{"ERROR - (SELF) pthread_setschedparam\n"});
    EXPECT_EQ(recording_log::lines().at(0).tag, "pdDrovane");
    EXPECT_EQ(recording_log::lines().at(0).level, LOG_LEVEL_CONTAINER_LEVEL_1);
    expect_started_in_order();
}

TEST(PdController, SemaphoresThatCannotBeCreatedAreReportedAndStartUpGoesOn) {
    // Set before Initialise so that it meets all three creations; each leaves its own line, in the
    // order of creation.
    apos_double::set_create_semaphore_status(Create_Semaphore_Max_Number_Of_Semaphores_Reached);
    pdDrovane_PD_Controller__Initialise();
    EXPECT_EQ(recording_log::texts(),
              (Strings{"ERROR - creating Sequence_Number_Access_Semaphore\n",
                       "ERROR - creating Timer_Event_Manager_Access_Semaphore\n",
                       "ERROR - creating pdDrovane_Send_ELI_SemaphoreID\n"}));
    EXPECT_EQ(apos_double::threads().size(), 2u);
}

// The partial-message budget follows the tighter of the two memory limits read at start-up.
TEST(PdController, PartialMessageBudgetFollowsTheTighterLimit) {
    constexpr std::uint64_t MIB = 1024 * 1024;
    const struct {
        std::uint64_t addressSpace, cgroup;
        std::uint32_t budget;
    } cases[] = {
        {UINT64_MAX, UINT64_MAX, PARTIAL_MESSAGE_BUDGET},
        {UINT64_MAX, 10 * MIB, Partial_Message_Budget_For(10 * MIB)},
        {10 * MIB, UINT64_MAX, Partial_Message_Budget_For(10 * MIB)},
        {12 * MIB, 7 * MIB, Partial_Message_Budget_For(7 * MIB)},
        {7 * MIB, 12 * MIB, Partial_Message_Budget_For(7 * MIB)},
    };
    for (const auto &c : cases) {
        apos_double::set_memory_left(c.addressSpace, c.cgroup);
        pdDrovane_PD_Controller__Initialise();
        EXPECT_EQ(Partial_Message_Budget(), c.budget) << c.addressSpace << " " << c.cgroup;
    }
    EXPECT_LT(Partial_Message_Budget_For(7 * MIB), Partial_Message_Budget_For(10 * MIB));
}

TEST(PdController, SequenceNumbersStartAtOneAndSkipZeroAndAllOnes) {
    pdDrovane_PD_Controller__Initialise();
    for (ECOA__uint32 expected : {1u, 2u, 3u}) {
        ECOA__uint32 seq = 0;
        pdDrovane_PD_Controller__Allocate_Sequence_Number(&seq);
        EXPECT_EQ(seq, expected);
    }
    // The successor is computed from a given value, so the wrap is reached without four billion
    // allocations: 0xFFFFFFFE is followed by 1, passing over 0xFFFFFFFF and 0.
    const struct {
        ECOA__uint32 current, next;
    } wrap[] = {{1, 2}, {0xFFFFFFFD, 0xFFFFFFFE}, {0xFFFFFFFE, 1}};
    for (const auto &w : wrap) {
        EXPECT_EQ(pdDrovane_PD_Controller__Next_Sequence_Number(w.current), w.next) << w.current;
    }
}

TEST(PdController, DelayLogsOnlyAFailedSleep) {
    pdDrovane_delay(5, 0);
    EXPECT_TRUE(recording_log::texts().empty());
    // The status appears in the line as its number. The failed sleep is still listed among the
    // calls, as it was attempted.
    apos_double::set_sleep_status(Sleep_Failed);
    pdDrovane_delay(0, 200000);
    EXPECT_EQ(recording_log::texts(), Strings{"Sleep failed - 2\n"});
    EXPECT_EQ(apos_double::calls(), (Strings{"Sleep 5 0", "Sleep 0 200000"}));
}

// Where this case's service manager listens.
std::string notify_path() {
    return (std::filesystem::temp_directory_path() / ("drv-pd-notify-" + std::to_string(getpid())))
        .string();
}

// What the heartbeat loop tells the service manager: at each pass, and within each pause. Each
// step sets the elapsed clock, optionally moves a worker in or out of its unit of work first,
// then runs a pass or a five-second pause and expects the datagrams it sends (and, for a pause,
// the sleeps it is made of).
struct Step {
    std::uint32_t at;
    enum { None, Busy, Idle, Bind } before = None;
    Strings sent;
    enum { Pass, Pause } kind = Pass;
    Strings sleeps = {};
    Time_Type pause = {5, 0};
};

struct Supervision_Case {
    const char *name;
    const char *watchdog_usec; // nullptr: unset
    bool bound;                // the manager's socket exists from the start
    std::vector<Step> steps;
};

// Found by gtest through the argument's namespace; without it a failure would print the case as
// raw bytes.
void PrintTo(const Supervision_Case &c, std::ostream *os) {
    *os << c.name;
}

const Strings READY{"READY=1"};
const Strings PING{"WATCHDOG=1"};
const Strings READY_AND_PING{"READY=1", "WATCHDOG=1"};
const Strings WHOLE_PAUSE{"Sleep 5 0"};

Step pause(std::uint32_t at, Strings sent, Strings sleeps,
           decltype(Step::None) before = Step::None) {
    return {at, before, std::move(sent), Step::Pause, std::move(sleeps)};
}

Strings times(int n, const std::string &text) {
    return Strings(static_cast<std::size_t>(n), text);
}

const Supervision_Case SUPERVISION_CASES[] = {
    {"ReadyOnceThenAPingAtEveryLivePass",
     "15000000",
     true,
     {{100, Step::None, READY_AND_PING},
      pause(100, {}, WHOLE_PAUSE),
      {105, Step::None, PING},
      {110, Step::None, PING}}},
    {"NoPingWhileAWorkerIsStuck",
     "15000000",
     true,
     {{100, Step::None, READY_AND_PING},
      {105, Step::Busy, PING},
      {110, Step::None, PING},
      {115, Step::None, {}},
      {120, Step::Idle, PING}}},
    // A pass held up by a stop of the process, or by starvation, still pings: waiting for the
    // next one would let the service manager end a domain that has recovered.
    {"LateHeartbeatStillPings",
     "15000000",
     true,
     {{100, Step::None, READY_AND_PING}, {112, Step::None, PING}, {117, Step::None, PING}}},
    {"ReadyWithoutAWatchdog",
     nullptr,
     true,
     {{100, Step::None, READY},
      pause(100, {}, WHOLE_PAUSE),
      {105, Step::None, {}},
      {110, Step::Busy, {}}}},
    // The manager's socket is not there yet at the first pass: ready is told at the next.
    {"ReadyToldAgainUntilTaken",
     "15000000",
     false,
     {{100, Step::None, {}},
      pause(100, {}, WHOLE_PAUSE),
      {105, Step::Bind, READY_AND_PING},
      {110, Step::None, PING}}},
    // Half the interval is the pause or more: the pause stays whole.
    {"TenSecondsKeepsThePauseWhole",
     "10000000",
     true,
     {{100, Step::None, READY_AND_PING}, pause(100, {}, WHOLE_PAUSE)}},
    // Pings at half the interval, the heartbeat at its own period.
    {"FourSecondsPingsEveryTwo",
     "4000000",
     true,
     {{100, Step::None, READY_AND_PING},
      pause(100, times(2, "WATCHDOG=1"), {"Sleep 2 0", "Sleep 2 0", "Sleep 1 0"}),
      {105, Step::None, PING}}},
    {"ThreeSecondsPingsEveryOneAndAHalf",
     "3000000",
     true,
     {{100, Step::None, READY_AND_PING},
      pause(100, times(3, "WATCHDOG=1"),
            {"Sleep 1 500000000", "Sleep 1 500000000", "Sleep 1 500000000", "Sleep 0 500000000"})}},
    {"ShortIntervalNoPingWhileAWorkerIsStuck",
     "4000000",
     true,
     {{100, Step::Busy, READY_AND_PING},
      pause(106, {}, {"Sleep 2 0", "Sleep 2 0", "Sleep 1 0"}),
      pause(106, times(2, "WATCHDOG=1"), {"Sleep 2 0", "Sleep 2 0", "Sleep 1 0"}, Step::Idle)}},
    // Before ready is taken, a pause pings nothing.
    {"NoPingInThePauseBeforeReady",
     "4000000",
     false,
     {{100, Step::None, {}}, pause(100, {}, {"Sleep 2 0", "Sleep 2 0", "Sleep 1 0"})}},
    // Below the finest ping period, pings come at that period (a shorter pause here, so that
    // the manager's socket, read only after the pause, holds them all).
    {"TinyIntervalPingsAtTheFloor",
     "100000",
     true,
     {{100, Step::None, READY_AND_PING},
      {100,
       Step::None,
       times(4, "WATCHDOG=1"),
       Step::Pause,
       times(5, "Sleep 0 100000000"),
       {0, 500000000}}}},
};

void set_or_unset(const char *name, const char *value) {
    if (value != nullptr) {
        setenv(name, value, 1);
    } else {
        unsetenv(name);
    }
}

class Supervision : public ::testing::TestWithParam<Supervision_Case> {};

TEST_P(Supervision, TellsTheServiceManagerWhatEachPassAndPauseShows) {
    const Supervision_Case &c = GetParam();
    const std::string path = notify_path();
    std::filesystem::remove(path);
    std::optional<Manager_Socket> manager;
    if (c.bound) {
        manager.emplace(path);
        ASSERT_TRUE(manager->bound());
    }
    setenv("NOTIFY_SOCKET", path.c_str(), 1);
    set_or_unset("WATCHDOG_USEC", c.watchdog_usec);
    unsetenv("WATCHDOG_PID");
    pdDrovane_PD_Controller__Initialise();
    recording_log::clear();

    int i = 0;
    for (const Step &p : c.steps) {
        fake_clock::set_seconds(p.at);
        if (p.before == Step::Busy) {
            Mark_Work_Started(Liveness_Worker_ELI_Receive);
        } else if (p.before == Step::Idle) {
            Mark_Work_Done(Liveness_Worker_ELI_Receive);
        } else if (p.before == Step::Bind) {
            manager.emplace(path);
            ASSERT_TRUE(manager->bound());
        }
        apos_double::clear_calls();
        if (p.kind == Step::Pass) {
            pdDrovane_PD_Controller__Notify_Service_Manager();
        } else {
            pdDrovane_PD_Controller__Heartbeat_Pause(p.pause.Seconds, p.pause.Nanoseconds);
            EXPECT_EQ(apos_double::calls(), p.sleeps) << "step " << i;
        }
        const Strings sent = manager ? manager->take_waiting() : Strings{};
        EXPECT_EQ(sent, p.sent) << "step " << i << " at " << p.at << " s";
        ++i;
    }
    EXPECT_TRUE(recording_log::texts().empty());
    std::filesystem::remove(path);
}

INSTANTIATE_TEST_SUITE_P(Steps, Supervision, ::testing::ValuesIn(SUPERVISION_CASES),
                         [](const auto &info) { return std::string(info.param.name); });

struct Interval_Line_Case {
    const char *name;
    const char *watchdog_usec;
    Strings lines;
};

void PrintTo(const Interval_Line_Case &c, std::ostream *os) {
    *os << c.name;
}

std::string too_short(const char *asked, const char *period) {
    return std::string("Watchdog interval ") + asked +
           " s (WATCHDOG_USEC) is shorter than the domain can serve: it needs more than 10 s, as "
           "one unit of work may hold up a ping for 5 s; pinging every " +
           period + " s\n";
}

const Interval_Line_Case INTERVAL_LINE_CASES[] = {
    {"Unset", nullptr, {}},
    {"Fifteen", "15000000", {}},
    {"JustOverTen", "10000001", {}},
    {"Ten", "10000000", {too_short("10.000", "5.000")}},
    {"Four", "4000000", {too_short("4.000", "2.000")}},
    {"Fraction", "2500999", {too_short("2.500", "1.250")}},
    {"BelowTheFloor", "1", {too_short("0.000", "0.100")}},
};

class Watchdog_Interval_Line : public ::testing::TestWithParam<Interval_Line_Case> {};

// Said once, at start-up: a service manager that ends the domain every
// cycle would otherwise leave nothing in its log to say why.
TEST_P(Watchdog_Interval_Line, NamesAnIntervalTooShortOnceAtStartUp) {
    const std::string path = notify_path();
    std::filesystem::remove(path);
    Manager_Socket manager(path);
    ASSERT_TRUE(manager.bound());
    setenv("NOTIFY_SOCKET", path.c_str(), 1);
    set_or_unset("WATCHDOG_USEC", GetParam().watchdog_usec);
    unsetenv("WATCHDOG_PID");
    pdDrovane_PD_Controller__Initialise();
    EXPECT_EQ(recording_log::texts(), GetParam().lines);
    if (!GetParam().lines.empty()) {
        EXPECT_EQ(recording_log::lines().at(0).level, LOG_LEVEL_CONTAINER_LEVEL_1);
    }
    std::filesystem::remove(path);
}

INSTANTIATE_TEST_SUITE_P(Values, Watchdog_Interval_Line, ::testing::ValuesIn(INTERVAL_LINE_CASES),
                         [](const auto &info) { return std::string(info.param.name); });

// An open-file limit at the lowest free descriptor: the next one opened fails with EMFILE.
void leave_no_descriptor_free() {
    const int lowest_free = dup(STDIN_FILENO);
    close(lowest_free);
    const rlimit tight{static_cast<rlim_t>(lowest_free), static_cast<rlim_t>(lowest_free)};
    setrlimit(RLIMIT_NOFILE, &tight);
}

// The start ends rather than run a domain that a service manager would wait for in vain, or
// whose module has no queue.
TEST(PdControllerDeathTest, NoSocketForNotifySocketEndsTheStartWithStatusThree) {
    const std::string path = notify_path();
    setenv("NOTIFY_SOCKET", path.c_str(), 1);
    EXPECT_EXIT(
        {
            leave_no_descriptor_free();
            pdDrovane_PD_Controller__Initialise();
        },
        ::testing::ExitedWithCode(3), "");
    unsetenv("NOTIFY_SOCKET");
    EXPECT_EXIT(
        {
            leave_no_descriptor_free();
            pdDrovane_PD_Controller__Initialise();
            _exit(0);
        },
        ::testing::ExitedWithCode(0), "")
        << "without NOTIFY_SOCKET the limit takes nothing from the start";
}

TEST(PdControllerDeathTest, ModuleQueueThatCannotBeCreatedEndsTheStartWithStatusOne) {
    component_manager_noting::set_initialise_result(false);
    EXPECT_EXIT(pdDrovane_PD_Controller__Initialise(), ::testing::ExitedWithCode(1), "");
}

TEST(Supervision, OutsideAServiceManagerNothingIsSentOrWritten) {
    unsetenv("NOTIFY_SOCKET");
    setenv("WATCHDOG_USEC", "4000000", 1);
    Stdout_Capture out;
    pdDrovane_PD_Controller__Initialise();
    recording_log::clear();
    apos_double::clear_calls();
    for (std::uint32_t at : {100u, 105u, 120u}) {
        fake_clock::set_seconds(at);
        pdDrovane_PD_Controller__Notify_Service_Manager();
    }
    EXPECT_EQ(out.text(), "");
    EXPECT_TRUE(recording_log::texts().empty());
    EXPECT_TRUE(apos_double::calls().empty());
}

} // namespace
