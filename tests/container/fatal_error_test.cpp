// A module that raises errors from its START entry point, with the real APOS threads and queue:
// the restart of the queue thread, what is logged and in which order, and what is discarded.
#include <pthread.h>
#include <sched.h>

#include <algorithm>
#include <mutex>

#include "Drovane_Drovane_main_Instance_Controller.hpp"
#include "Drovane_Drovane_main_t_ILI.hpp"
#include "Drovane_Manager.hpp"
#include "container_fixture.hpp"
#include "doubles/counting_module.hpp"
#include "doubles/log_text.hpp"
#include "doubles/real_time.hpp"
#include "doubles/recording_log.hpp"
#include "osl004_apos.hpp"

namespace {

// The call runs for its side effect while this file's globals are initialised; the comma operator
// then supplies the true that the bool holds.
const bool g_quick_exit = (container_test::end_without_static_destruction(), true);

namespace cm = counting_module;

// The defaults mark what could not be obtained: if pthread_getattr_np fails, stack stays 0 and the
// lower bound checked in the test fails.
struct Thread_Facts {
    int slot = -1;
    int policy = -1;
    int priority = -1;
    std::size_t stack = 0;
};

std::mutex g_facts_mutex;
// Filled in the order the hooks run, START's thread first and SHUTDOWN's second, so the test can
// rely on seen[0] and seen[1].
std::vector<Thread_Facts> g_facts;

// Must run on the thread being described, since it asks about the calling thread throughout. The
// mutex is taken only for the final push.
void record_calling_thread() {
    Thread_Facts facts;
    facts.slot = Get_My_Thread_ID();
    sched_param param{};
    pthread_getschedparam(pthread_self(), &facts.policy, &param);
    facts.priority = param.sched_priority;
    pthread_attr_t attr;
    // attr holds something to read and destroy only after success, so both calls stay inside this
    // branch.
    if (pthread_getattr_np(pthread_self(), &attr) == 0) {
        pthread_attr_getstacksize(&attr, &facts.stack);
        pthread_attr_destroy(&attr);
    }
    std::lock_guard lock(g_facts_mutex);
    g_facts.push_back(facts);
}

std::vector<Thread_Facts> facts() {
    std::lock_guard lock(g_facts_mutex);
    return g_facts;
}

// Queues a message in which everything but the id is zero and hands back the status, which the
// tests compare with 0.
ECOA__return_status queue(ECOA__int32 id) {
    ILI_Message entry{};
    entry.messageID = id;
    return Drovane_Drovane_main_Instance_Controller__Queue_Message(&entry, ECOA__TRUE);
}

std::vector<std::string> task_ids() {
    std::vector<std::string> ids;
    for (const auto &task : std::filesystem::directory_iterator("/proc/self/task")) {
        ids.push_back(task.path().filename().string());
    }
    return ids;
}

// Threads that exist before the platform starts: this one and any helper of the runtime (a
// sanitizer starts its own when the process first creates a thread, hence the warm-up).
std::vector<std::string> threads_before_start_up() {
    std::thread([] {}).join();
    return task_ids();
}

// Threads started since, that carry the queue thread's name (the start-up thread names itself
// so before it creates the queue thread).
int queue_threads(const std::vector<std::string> &before) {
    int count = 0;
    // Ids from the earlier snapshot are skipped whatever their name, so the test's own thread and
    // runtime helpers cannot be counted.
    for (const std::string &id : task_ids()) {
        if (std::find(before.begin(), before.end(), id) != before.end()) {
            continue;
        }
        // The kernel ends comm with a newline, hence the one in the comparison, and keeps at most
        // 15 characters of a name; this one has exactly 15.
        if (container_test::read_text(std::filesystem::path("/proc/self/task") / id / "comm") ==
            "Drovane_main_MQ\n") {
            ++count;
        }
    }
    return count;
}

// START queues a STOP and then raises the error on the same thread, so the STOP is still waiting
// when that thread ends. The test follows the log, the thread count and the lifecycle state, then
// queues a SHUTDOWN to show that the successor works.
TEST(FatalError, RestartsOneQueueThreadAndDiscardsWhatWasQueued) {
    container_test::WorkDir dir;
    cm::set_hook(cm::START, [](Drovane_main__context *context) {
        record_calling_thread();
        // Waiting in the queue when the error is raised: must never reach the module.
        EXPECT_EQ(queue(Drovane_Drovane_main_t_ILI_STOP), 0U);
        Drovane_main_container__raise_fatal_error(context, log_text("boom"));
    });
    cm::set_hook(cm::SHUTDOWN, [](Drovane_main__context *) { record_calling_thread(); });

    const std::vector<std::string> before = threads_before_start_up();
    Drovane_Manager__Initialise();
    Drovane_Manager__Start();
    ASSERT_TRUE(container_test::eventually([] {
        const auto texts = recording_log::texts();
        return !texts.empty() && texts.back() == "FAULT HANDLER NOT FOUND\n";
    }));

    const std::vector<recording_log::Line> lines = recording_log::lines();
    std::vector<std::string> tail;
    // The guard keeps the unsigned subtraction from wrapping when there are fewer than four lines.
    // With six lines, i runs from 2 to 5.
    for (std::size_t i = lines.size() >= 4 ? lines.size() - 4 : 0; i < lines.size(); ++i) {
        tail.push_back(lines[i].tag + "|" + lines[i].text);
    }
    EXPECT_EQ(tail,
              (std::vector<std::string>{"state|Drovane/Drovane_main_Instance:READY", "module|boom",
                                        "state|Drovane/Drovane_main_Instance:IDLE",
                                        "pdDrovane|FAULT HANDLER NOT FOUND\n"}));
    // Third from the end is the "boom" line; its level is checked here because the tail holds only
    // tag and text.
    EXPECT_EQ(lines[lines.size() - 3].level, LOG_LEVEL_FATAL);

    // The failing thread ends itself; one queue thread is left.
    EXPECT_TRUE(container_test::eventually([&before] { return queue_threads(before) == 1; }))
        << queue_threads(before) << " queue threads";
    // Starts at 99 so that a call that leaves the output untouched cannot pass for state 0.
    ECOA__uint32 state = 99;
    Drovane_Drovane_main_Instance_Controller__Get_Lifecycle_State(&state);
    EXPECT_EQ(state, 0U);

    // The fresh thread has taken the STOP off without calling the module.
    ASSERT_TRUE(container_test::eventually([] {
        return Drovane_Drovane_main_Instance_Controller_isQueueFull(
                   Drovane_Drovane_main_t_ILI_STOP) == 0;
    }));
    // This also orders the checks: once SHUTDOWN has run, a STOP handed to the module earlier
    // would already be counted, so the zero below is conclusive.
    EXPECT_EQ(queue(Drovane_Drovane_main_t_ILI_SHUTDOWN), 0U);
    ASSERT_TRUE(cm::wait_for_calls(cm::SHUTDOWN, 1));
    EXPECT_EQ(cm::calls(cm::STOP), 0);
    EXPECT_EQ(cm::calls(cm::START), 1);
    EXPECT_EQ(cm::calls(cm::INITIALIZE), 1);
    EXPECT_EQ(queue_threads(before), 1);

    // The call count and the recorded facts are separate, so the second record is waited for on
    // its own.
    ASSERT_TRUE(container_test::eventually([] { return facts().size() == 2; }));
    const std::vector<Thread_Facts> seen = facts();
    EXPECT_EQ(seen[1].slot, seen[0].slot + 1) << "the restart takes the next free slot";
    // With 4096-byte pages, 2000000 rounds up to 489 pages, or 2002944 bytes, which lies below the
    // upper bound of 2008192.
    for (const Thread_Facts &f : seen) {
        // glibc rounds the stack up to whole pages.
        EXPECT_GE(f.stack, 2000000U);
        EXPECT_LT(f.stack, 2000000U + 2 * 4096U);
    }
    // GTEST_SKIP leaves the test here, so checks that need no privilege have to come before it.
    if (!real_time_permitted()) {
        GTEST_SKIP() << "no right to real-time scheduling here: policy and priority not checked";
    }
    for (const Thread_Facts &f : seen) {
        EXPECT_EQ(f.policy, SCHED_FIFO) << "slot " << f.slot;
        EXPECT_EQ(f.priority, Scale_ThreadPriority(50, SCHED_FIFO)) << "slot " << f.slot;
        // The line above follows whatever the mapping gives; this one pins the number, so a
        // changed mapping is noticed.
        EXPECT_EQ(f.priority, 20) << "APOS 50 on the system range 1..99";
    }
}

// Here the hook goes on after the error: its info line is logged, START completes and RUNNING
// follows. The list is compared whole, so an extra line fails too.
TEST(RaiseError, ReturnsToTheModuleAfterItsTwoLines) {
    container_test::WorkDir dir;
    const std::vector<std::string> before = threads_before_start_up();
    cm::set_hook(cm::START, [](Drovane_main__context *context) {
        Drovane_main_container__raise_error(context, log_text("bad thing"));
        ECOA__log after = log_text("still here");
        Drovane_main_container__log_info(context, after);
    });
    Drovane_Manager__Initialise();
    Drovane_Manager__Start();
    ASSERT_TRUE(container_test::eventually([] {
        const auto texts = recording_log::texts();
        return !texts.empty() && texts.back() == "Drovane/Drovane_main_Instance:RUNNING";
    }));
    std::vector<std::string> seen;
    for (const auto &l : recording_log::lines()) {
        seen.push_back(l.tag + "|" + std::to_string(l.level) + "|" + l.text);
    }
    EXPECT_EQ(seen,
              (std::vector<std::string>{
                  "pdDrovane|6|FAILED TO OPEN PINFO FILE: DeployedPinfo/Drovane/Drovane.dat\n",
                  "state|9|Drovane/Drovane_main_Instance:READY", "module|4|bad thing",
                  "pdDrovane|6|FAULT HANDLER NOT FOUND\n", "module|2|still here",
                  "state|9|Drovane/Drovane_main_Instance:RUNNING"}));
    EXPECT_EQ(queue_threads(before), 1);
}

} // namespace
