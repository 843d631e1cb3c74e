// Reinitialise discards exactly the entries queued when it ran. The instance queue holds one
// entry, so a queue with room for several stands in for it here.
#include <cstdlib>

#include "Drovane_Drovane_main_Instance_Controller.hpp"
#include "Drovane_Drovane_main_t_ILI.hpp"
#include "Drovane_Manager.hpp"
#include "container_fixture.hpp"
#include "doubles/counting_module.hpp"
#include "doubles/recording_log.hpp"

namespace {

const bool g_quick_exit = (container_test::end_without_static_destruction(), true);

namespace cm = counting_module;

ECOA__return_status queue(ECOA__int32 id, void *data) {
    ILI_Message entry{};
    entry.messageID = id;
    entry.messageDataPointer = data;
    return Drovane_Drovane_main_Instance_Controller__Queue_Message(&entry, ECOA__TRUE);
}

class Discard : public ::testing::TestWithParam<int> {};

TEST_P(Discard, EntriesQueuedAtReinitialiseAreDroppedAndTheNextIsDispatched) {
    const int queued = GetParam();
    container_test::WorkDir dir;
    // Inside START, on the queue thread: queue `queued` SHUTDOWNs, each with a data block, then
    // reinitialise as the fatal-error path does.
    cm::set_hook(cm::START, [queued](Drovane_main__context *) {
        for (int i = 0; i < queued; ++i) {
            EXPECT_EQ(queue(Drovane_Drovane_main_t_ILI_SHUTDOWN, std::malloc(16)), 0U);
        }
        Drovane_Drovane_main_Instance_Controller__Reinitialise();
    });
    Drovane_Manager__Initialise();
    Drovane_Manager__Start();
    // RUNNING is logged once START, hook included, has returned.
    ASSERT_TRUE(container_test::eventually([] {
        const auto texts = recording_log::texts();
        return !texts.empty() && texts.back() == "Drovane/Drovane_main_Instance:RUNNING";
    }));

    EXPECT_EQ(queue(Drovane_Drovane_main_t_ILI_STOP, std::malloc(16)), 0U);
    ASSERT_TRUE(cm::wait_for_calls(cm::STOP, 1));
    EXPECT_EQ(cm::calls(cm::SHUTDOWN), 0) << queued << " discarded entries reached the module";

    // Discarding is over: the next entry goes through as well.
    EXPECT_EQ(queue(Drovane_Drovane_main_t_ILI_SHUTDOWN, nullptr), 0U);
    ASSERT_TRUE(cm::wait_for_calls(cm::SHUTDOWN, 1));
    EXPECT_EQ(cm::calls(cm::STOP), 1);
    EXPECT_EQ(cm::calls(cm::START), 1);
}

INSTANTIATE_TEST_SUITE_P(Queued, Discard, ::testing::Values(0, 1, 2, 3));

} // namespace
