// Start-up order, the main thread's real-time raise, sequence numbers and the logged delay,
// over doubles of the APOS layer, the component manager and the system's own scheduling call.
#include <gtest/gtest.h>

#include <pthread.h>
#include <sched.h>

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
#include "doubles/fake_clock.hpp"
#include "doubles/recording_channel.hpp"
#include "doubles/recording_log.hpp"
#include "eli_bytes.hpp"
#include "osl004_apos_liveness.hpp"
#include "pdDrovane_ELI_Support.hpp"
#include "pdDrovane_PD_Controller.hpp"
#include "pdDrovane_PD_Manager.hpp"
#include "pdDrovane_Timer_Event_Handler.hpp"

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

// Checks the state that Initialise leaves behind. The call list is compared as a whole, so an
// added, missing or moved call fails. A failing ASSERT leaves only this helper, not the test that
// called it.
void expect_started_in_order() {
    EXPECT_EQ(apos_double::calls(),
              (Strings{"pthread_setschedparam",
                       "Create_Semaphore", // sequence numbers
                       "Drovane_Manager__Initialise", "Drovane_Manager__Start",
                       "Create_Semaphore", // timer event manager
                       "Create_Thread",    // timer event handler
                       "Sleep 0 200000",
                       "Create_Semaphore", // ELI send
                       "Create_Thread"})); // ELI receive
    const auto threads = apos_double::threads();
    ASSERT_EQ(threads.size(), 2u);
    EXPECT_EQ(threads[0].entry, &pdDrovane_Timer_Event_Handler__Event_Handler);
    EXPECT_EQ(threads[0].argument, nullptr);
    EXPECT_EQ(threads[1].entry, &pdDrovane_ELI_Support__ReceiveELIMessage);
    ASSERT_NE(threads[1].argument, nullptr);
    // Read after Initialise has returned, so the channel number must outlive that call; the
    // address of a local variable would dangle here.
    EXPECT_EQ(*static_cast<int *>(threads[1].argument), 2) << "the receive channel";
    for (const auto &t : threads) {
        EXPECT_EQ(t.attr.Sched_Policy, Sched_FIFO);
        EXPECT_EQ(t.attr.Sched_Priority, 50);
        EXPECT_EQ(t.attr.Stack_Size, 2000000u);
    }
    // Announced down, then up once marked up; this domain then takes messages.
    EXPECT_EQ(sent_bytes(1), (std::vector<Bytes>{status_datagram(0, 0), status_datagram(1, 1)}));
    // Two in total, and two on channel 1 above: no other channel was used.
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

// What one pass of the heartbeat loop tells the service manager. Each pass sets the elapsed
// clock, optionally moves a worker in or out of its unit of work first, and expects the
// datagrams that the pass sends.
struct Pass {
    std::uint32_t at;
    // Busy and Idle mark the ELI receive worker's work as started and done; Bind creates the
    // manager's socket.
    enum { None, Busy, Idle, Bind } before = None;
    Strings sent;
};

struct Supervision_Case {
    // Becomes the last part of the gtest name, so it must be unique and made of characters allowed
    // in an identifier.
    const char *name;
    bool watchdog; // WATCHDOG_USEC=15000000
    bool bound;    // the manager's socket exists from the start
    std::vector<Pass> passes;
};

// Found by gtest through the argument's namespace; without it a failure would print the case as
// raw bytes.
void PrintTo(const Supervision_Case &c, std::ostream *os) {
    *os << c.name;
}

// These must stay above the case table: objects in one source file are initialised in order of
// definition, and the table copies them.
const Strings READY{"READY=1"};
const Strings PING{"WATCHDOG=1"};
const Strings READY_AND_PING{"READY=1", "WATCHDOG=1"};

// Work begun at 105 is 5 s old at 110 and the ping still goes out; at 115 it is 10 s old and the
// ping is held back until the worker is idle. A late pass is measured from the pass before it: 111
// comes 11 s after 100 and sends nothing, while 116 comes only 5 s after 111 and pings again.
const Supervision_Case SUPERVISION_CASES[] = {
    {"ReadyOnceThenAPingAtEveryLivePass",
     true,
     true,
     {{100, Pass::None, READY_AND_PING}, {105, Pass::None, PING}, {110, Pass::None, PING}}},
    {"NoPingWhileAWorkerIsStuck",
     true,
     true,
     {{100, Pass::None, READY_AND_PING},
      {105, Pass::Busy, PING},
      {110, Pass::None, PING},
      {115, Pass::None, {}},
      {120, Pass::Idle, PING}}},
    {"NoPingForALateHeartbeat",
     true,
     true,
     {{100, Pass::None, READY_AND_PING}, {111, Pass::None, {}}, {116, Pass::None, PING}}},
    {"ReadyWithoutAWatchdog",
     false,
     true,
     {{100, Pass::None, READY}, {105, Pass::None, {}}, {110, Pass::Busy, {}}}},
    // The manager's socket is not there yet at the first pass: ready is told at the next.
    {"ReadyToldAgainUntilTaken",
     true,
     false,
     {{100, Pass::None, {}}, {105, Pass::Bind, READY_AND_PING}, {110, Pass::None, PING}}},
};

class Supervision : public ::testing::TestWithParam<Supervision_Case> {};

TEST_P(Supervision, TellsTheServiceManagerWhatEachPassShows) {
    const Supervision_Case &c = GetParam();
    // The process id keeps test processes running side by side off each other's socket. A file
    // left at this path would make the bind fail, so it is removed first.
    const std::string path =
        (std::filesystem::temp_directory_path() / ("drv-pd-notify-" + std::to_string(getpid())))
            .string();
    std::filesystem::remove(path);
    std::optional<Manager_Socket> manager;
    if (c.bound) {
        manager.emplace(path);
        ASSERT_TRUE(manager->bound());
    }
    // Set even when nothing is bound there yet, so that the first pass of such a case has an
    // address but nobody to take its message.
    setenv("NOTIFY_SOCKET", path.c_str(), 1);
    if (c.watchdog) {
        setenv("WATCHDOG_USEC", "15000000", 1);
    } else {
        unsetenv("WATCHDOG_USEC");
    }
    // An inherited value could name another process, and the watchdog setting would then not apply
    // to this one.
    unsetenv("WATCHDOG_PID");

    int i = 0;
    for (const Pass &p : c.passes) {
        fake_clock::set_seconds(p.at);
        if (p.before == Pass::Busy) {
            Mark_Work_Started(Liveness_Worker_ELI_Receive);
        } else if (p.before == Pass::Idle) {
            Mark_Work_Done(Liveness_Worker_ELI_Receive);
        } else if (p.before == Pass::Bind) {
            manager.emplace(path);
            ASSERT_TRUE(manager->bound());
        }
        pdDrovane_PD_Controller__Notify_Service_Manager();
        // Emptied after each pass, so that a datagram counts for the pass that sent it.
        const Strings sent = manager ? manager->take_waiting() : Strings{};
        EXPECT_EQ(sent, p.sent) << "pass " << i << " at " << p.at << " s";
        ++i;
    }
    EXPECT_TRUE(recording_log::texts().empty());
    std::filesystem::remove(path);
}

INSTANTIATE_TEST_SUITE_P(Passes, Supervision, ::testing::ValuesIn(SUPERVISION_CASES),
                         [](const auto &info) { return std::string(info.param.name); });

// The parameterised cases are registered as Passes/Supervision, so this plain test can use the
// same suite name.
TEST(Supervision, OutsideAServiceManagerNothingIsSentOrWritten) {
    unsetenv("NOTIFY_SOCKET");
    setenv("WATCHDOG_USEC", "15000000", 1);
    Stdout_Capture out;
    // The gaps are 5 s and 15 s, so both a timely and a late pass are shown to stay silent.
    for (std::uint32_t at : {100u, 105u, 120u}) {
        fake_clock::set_seconds(at);
        pdDrovane_PD_Controller__Notify_Service_Manager();
    }
    EXPECT_EQ(out.text(), "");
    EXPECT_TRUE(recording_log::texts().empty());
    EXPECT_TRUE(apos_double::calls().empty());
}

} // namespace
