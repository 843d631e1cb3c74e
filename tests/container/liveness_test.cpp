// The module queue thread's marks for the liveness rule, with the real APOS threads and queue
// and the fake elapsed clock: a module stuck in an entry point is found, and a queue thread that
// ended inside one (a fatal error) leaves no mark once its successor runs.
#include <condition_variable>
#include <mutex>

#include "Drovane_Manager.hpp"
#include "container_fixture.hpp"
#include "doubles/counting_module.hpp"
#include "doubles/fake_clock.hpp"
#include "doubles/liveness_at.hpp"
#include "doubles/log_text.hpp"
#include "doubles/recording_log.hpp"
#include "osl004_apos_liveness.hpp"

namespace {

const bool g_quick_exit = (container_test::end_without_static_destruction(), true);

namespace cm = counting_module;

TEST(ModuleQueueLiveness, AnEntryPointThatDoesNotReturnIsStuckUntilItDoes) {
    container_test::WorkDir dir;
    std::mutex mutex;
    std::condition_variable changed;
    bool inside = false;
    bool release = false;
    fake_clock::set_seconds(1000);
    cm::set_hook(cm::START, [&](Drovane_main__context *) {
        std::unique_lock lock(mutex);
        inside = true;
        changed.notify_all();
        changed.wait(lock, [&] { return release; });
    });
    Drovane_Manager__Initialise();
    Drovane_Manager__Start();
    {
        std::unique_lock lock(mutex);
        ASSERT_TRUE(changed.wait_for(lock, container_test::WAIT_LIMIT, [&] { return inside; }));
    }
    // START was entered at 1000 s.
    EXPECT_EQ(liveness_at(1005), Check_Liveness_OK);
    EXPECT_EQ(liveness_at(1006), Check_Liveness_Worker_Stuck);
    {
        std::lock_guard lock(mutex);
        release = true;
    }
    changed.notify_all();
    ASSERT_TRUE(container_test::eventually([] {
        const auto texts = recording_log::texts();
        return !texts.empty() && texts.back() == "Drovane/Drovane_main_Instance:RUNNING";
    }));
    // Back to waiting for the next entry, which is progress however long it lasts.
    EXPECT_TRUE(container_test::eventually([] { return liveness_at(1008) == Check_Liveness_OK; }));
    EXPECT_EQ(liveness_at(1013), Check_Liveness_OK);
}

TEST(ModuleQueueLiveness, ARestartedQueueThreadLeavesNoStaleMark) {
    container_test::WorkDir dir;
    fake_clock::set_seconds(1000);
    cm::set_hook(cm::START, [](Drovane_main__context *context) {
        Drovane_main_container__raise_fatal_error(context, log_text("boom"));
    });
    Drovane_Manager__Initialise();
    Drovane_Manager__Start();
    ASSERT_TRUE(container_test::eventually([] {
        const auto texts = recording_log::texts();
        return !texts.empty() && texts.back() == "FAULT HANDLER NOT FOUND\n";
    }));
    // The failed thread ended inside START, entered at 1000 s. Nothing is queued, so the fresh
    // thread takes no entry: only its own start can clear the mark.
    EXPECT_TRUE(container_test::eventually([] { return liveness_at(1060) == Check_Liveness_OK; }))
        << "the module queue thread still counts as inside START";
    EXPECT_EQ(cm::calls(cm::START), 1);
}

} // namespace
