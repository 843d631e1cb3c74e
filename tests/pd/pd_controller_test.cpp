// Start-up order, the main thread's real-time raise, sequence numbers and the logged delay,
// over doubles of the APOS layer, the component manager and the system's own scheduling call.
#include <gtest/gtest.h>

#include <pthread.h>
#include <sched.h>

#include <cerrno>
#include <string>
#include <vector>

#include "doubles/apos_core_scripted.hpp"
#include "doubles/recording_channel.hpp"
#include "doubles/recording_log.hpp"
#include "eli_bytes.hpp"
#include "pdDrovane_ELI_Support.hpp"
#include "pdDrovane_PD_Controller.hpp"
#include "pdDrovane_PD_Manager.hpp"
#include "pdDrovane_Timer_Event_Handler.hpp"

namespace {
int g_setschedparam_result = 0;
int g_setschedparam_policy = -1;
int g_setschedparam_priority = -1;
} // namespace

// Replaces the system's call at link time: the test decides whether real-time scheduling is
// granted, whatever the rights of the account that runs it.
extern "C" int pthread_setschedparam(pthread_t, int policy, const sched_param *param) noexcept {
    g_setschedparam_policy = policy;
    g_setschedparam_priority = param->sched_priority;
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
                       "Create_Thread"})); // ELI receive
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
    g_setschedparam_result = EPERM;
    pdDrovane_PD_Controller__Initialise();
    EXPECT_EQ(recording_log::texts(), Strings{"ERROR - (SELF) pthread_setschedparam\n"});
    EXPECT_EQ(recording_log::lines().at(0).tag, "pdDrovane");
    EXPECT_EQ(recording_log::lines().at(0).level, LOG_LEVEL_CONTAINER_LEVEL_1);
    expect_started_in_order();
}

TEST(PdController, SemaphoresThatCannotBeCreatedAreReportedAndStartUpGoesOn) {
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
    apos_double::set_sleep_status(Sleep_Failed);
    pdDrovane_delay(0, 200000);
    EXPECT_EQ(recording_log::texts(), Strings{"Sleep failed - 2\n"});
    EXPECT_EQ(apos_double::calls(), (Strings{"Sleep 5 0", "Sleep 0 200000"}));
}

} // namespace
