#include <gtest/gtest.h>

#include <pthread.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include "apos/capture_stdout.hpp"
#include "doubles/failing_malloc.hpp"
#include "doubles/monotonic_clock.hpp"
#include "osl004_apos.hpp"

namespace {

// Not steady_clock: the cases also run with the monotonic clock far from zero, where a 32-bit C++
// library's reading overflows.
using Clock = drv_test::Monotonic_Clock;

// `at` is when the collector handled the event, so it includes the delay between expiry and
// delivery.
struct Event_Record {
    unsigned id;
    Clock::time_point at;
};

// A condition variable on the monotonic clock, waited on until a deadline of this build's own
// 64-bit reading (std::condition_variable takes its deadlines from steady_clock).
pthread_mutex_t g_mutex = PTHREAD_MUTEX_INITIALIZER;
pthread_cond_t g_changed = [] {
    pthread_condattr_t attr;
    pthread_condattr_init(&attr);
    pthread_condattr_setclock(&attr, CLOCK_MONOTONIC);
    pthread_cond_t cond;
    pthread_cond_init(&cond, &attr);
    pthread_condattr_destroy(&attr);
    return cond;
}();
std::vector<Event_Record> g_events;

void *collect_events(void *) {
    for (;;) {
        Event_Type event = Event_Thread_Destroyed;
        unsigned info = 9999;
        WFE_Status_Type status = Wait_For_Event_Failed;
        Wait_For_Event(&event, &info, &status);
        if (status == Wait_For_Event_OK && event == Event_Timer) {
            pthread_mutex_lock(&g_mutex);
            g_events.push_back({info, Clock::now()});
            pthread_cond_broadcast(&g_changed);
            pthread_mutex_unlock(&g_mutex);
        }
    }
}

// Whether the system lets this process hold `n` POSIX timers at once (qemu-user holds only 32).
bool system_holds_timers(int n) {
    std::vector<timer_t> made;
    sigevent none{};
    // The probe timers are never armed and ask for no notification, so they cannot disturb the
    // collector.
    none.sigev_notify = SIGEV_NONE;
    bool ok = true;
    for (int i = 0; i < n && ok; ++i) {
        timer_t t{};
        ok = timer_create(CLOCK_REALTIME, &none, &t) == 0;
        if (ok) {
            made.push_back(t);
        }
    }
    // The probe timers must be gone before the caller fills the table, or they would use up the
    // room just measured.
    for (timer_t t : made) {
        timer_delete(t);
    }
    return ok;
}

// Waits until n events have been collected, at most `limit`; returns a copy of all of them.
std::vector<Event_Record> wait_events(std::size_t n, std::chrono::milliseconds limit) {
    const auto deadline = (Clock::now() + limit).time_since_epoch().count();
    const timespec until{static_cast<time_t>(deadline / 1000000000),
                         static_cast<long>(deadline % 1000000000)};
    pthread_mutex_lock(&g_mutex);
    int waited = 0;
    while (g_events.size() < n && waited == 0) {
        waited = pthread_cond_timedwait(&g_changed, &g_mutex, &until);
    }
    std::vector<Event_Record> events = g_events;
    pthread_mutex_unlock(&g_mutex);
    return events;
}

class AposTimer : public ::testing::Test {
  protected:
    void SetUp() override {
        setup_signal_handler();
        Thread_Attr_Type attr{Sched_FIFO, 50, 2000000};
        int id = -1;
        Create_Thread_Status_Type status = Create_Thread_Call_OK;
        Create_Thread(&attr, collect_events, nullptr, &id, &status);
    }

    static int create(Time_Type t) {
        // The ID and the status start at values that a successful creation would not leave, so an
        // output left unwritten shows up in the tests.
        int id = -5;
        Create_Timer_Status_Type status = Create_Timer_Resource_Not_Available;
        Create_Timer(t, &id, &status);
        EXPECT_EQ(status, Create_Timer_OK);
        return id;
    }
    static void start(int id) {
        Start_Timer_Status_Type status = Start_Timer_Failed;
        Start_Timer(id, &status);
        EXPECT_EQ(status, Start_Timer_OK);
    }
};

// This is only an upper limit for a busy machine: the wait ends as soon as the events are there.
constexpr auto GENEROUS = std::chrono::milliseconds(5000);

double ms_between(Clock::time_point a, Clock::time_point b) {
    return std::chrono::duration<double, std::milli>(b - a).count();
}

} // namespace

TEST_F(AposTimer, OneShotFiresOnceAfterItsDuration) {
    // The second field is in nanoseconds: 300000000 is 300 ms.
    const int id = create(Time_Type{0, 300000000});
    EXPECT_EQ(id, 0);
    // The time is taken before the start call, so the measured wait cannot come out shorter than
    // the real one.
    const auto started = Clock::now();
    start(id);
    auto events = wait_events(1, GENEROUS);
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].id, 0u);
    const double waited = ms_between(started, events[0].at);
    // The lower bound leaves 1 ms of slack. There is no tight upper bound, because a loaded
    // machine may deliver late.
    EXPECT_GE(waited, 299.0) << "expected at least 300 ms, fired after " << waited << " ms";
    // Restarting after the expiry runs the full duration again; no repeat came in between.
    const auto restarted = Clock::now();
    start(id);
    events = wait_events(2, GENEROUS);
    ASSERT_EQ(events.size(), 2u);
    EXPECT_EQ(events[1].id, 0u);
    const double again = ms_between(restarted, events[1].at);
    EXPECT_GE(again, 299.0) << "expected at least 300 ms, fired after " << again << " ms";
}

TEST_F(AposTimer, ReportedInOrderOfExpiry) {
    // The timers are created and started in the order 300, 100, 200 ms, so the expected order of
    // IDs 1, 2, 0 can come neither from the IDs nor from the order of starting.
    const int t300 = create(Time_Type{0, 300000000});
    const int t100 = create(Time_Type{0, 100000000});
    const int t200 = create(Time_Type{0, 200000000});
    EXPECT_EQ(t300, 0);
    EXPECT_EQ(t100, 1);
    EXPECT_EQ(t200, 2);
    start(t300);
    start(t100);
    start(t200);
    const auto events = wait_events(3, GENEROUS);
    ASSERT_EQ(events.size(), 3u);
    EXPECT_EQ(events[0].id, static_cast<unsigned>(t100));
    EXPECT_EQ(events[1].id, static_cast<unsigned>(t200));
    EXPECT_EQ(events[2].id, static_cast<unsigned>(t300));
}

// A stopped timer and a zero timer stay silent: a later reference timer is the first event.
TEST_F(AposTimer, StoppedAndZeroTimersNeverFire) {
    const int stopped = create(Time_Type{0, 100000000});
    const int zero = create(Time_Type{0, 0});
    const int reference = create(Time_Type{0, 400000000});
    start(stopped);
    Stop_Timer_Status_Type ss = Stop_Timer_Failed;
    Stop_Timer(stopped, &ss);
    EXPECT_EQ(ss, Stop_Timer_OK);
    // Starting a zero timer succeeds like any other start; it just must not produce an event.
    start(zero);
    start(reference);
    auto events = wait_events(1, GENEROUS);
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].id, static_cast<unsigned>(reference));
    // This wait is meant to time out: 300 ms more of silence show that neither of the other two
    // timers fires late.
    events = wait_events(2, std::chrono::milliseconds(300));
    EXPECT_EQ(events.size(), 1u);
}

TEST_F(AposTimer, FullTableRefusesWithIdZeroAndDeleteFreesTheEntry) {
    // One timer more than the table holds is asked for, so that the refusal below comes from the
    // full table and not from the system.
    if (!system_holds_timers(APOS_MAX_TIMERS + 1)) {
        GTEST_SKIP() << "this system cannot hold " << APOS_MAX_TIMERS + 1
                     << " POSIX timers at once (an emulator limit), so the table cannot be filled";
    }
    for (int i = 0; i < APOS_MAX_TIMERS; ++i) {
        ASSERT_EQ(create(Time_Type{1, 0}), i);
    }
    Stdout_Capture out;
    // The value passed in turns up in the printed line, and only then is the ID set to 0.
    int id = 77;
    Create_Timer_Status_Type status = Create_Timer_OK;
    Create_Timer(Time_Type{1, 0}, &id, &status);
    EXPECT_EQ(status, Create_Timer_Resource_Not_Available);
    EXPECT_EQ(id, 0);
    EXPECT_EQ(out.text(), "failed to add timer 77 to timerList\n");

    Delete_Timer_Status_Type ds = Delete_Timer_Invalid_Timer;
    Delete_Timer(0, &ds);
    EXPECT_EQ(ds, Delete_Timer_OK);
    // Entry 0 is the only free one, so the new timer must get it.
    EXPECT_EQ(create(Time_Type{1, 0}), 0);
}

TEST_F(AposTimer, InvalidOrFreeIdsAreRefusedSilently) {
    const int live = create(Time_Type{1, 0});
    Delete_Timer_Status_Type ds = Delete_Timer_Invalid_Timer;
    Delete_Timer(live, &ds);
    ASSERT_EQ(ds, Delete_Timer_OK);
    Stdout_Capture out;
    // In turn: below the range, an entry that was used and freed, two entries never used, the
    // first ID past the table, and one far beyond it.
    for (int id : {-1, live, 1, APOS_MAX_TIMERS - 1, APOS_MAX_TIMERS, 1 << 20}) {
        // Each status starts as OK, so a call that refuses without writing its status fails the
        // check.
        Start_Timer_Status_Type st = Start_Timer_OK;
        Start_Timer(id, &st);
        EXPECT_EQ(st, Start_Timer_Invalid_Timer) << id;
        Stop_Timer_Status_Type sp = Stop_Timer_OK;
        Stop_Timer(id, &sp);
        EXPECT_EQ(sp, Stop_Timer_Invalid_Timer) << id;
        Delete_Timer_Status_Type dl = Delete_Timer_OK;
        Delete_Timer(id, &dl);
        EXPECT_EQ(dl, Delete_Timer_Invalid_Timer) << id;
    }
    EXPECT_EQ(out.text(), "");
}

TEST_F(AposTimer, AbsoluteTimerIsAStub) {
    Stdout_Capture out;
    int id = 55;
    // 55 is a marker put into both outputs; finding it again shows that the call wrote neither.
    auto status = static_cast<Create_Timer_Status_Type>(55);
    Create_Absolute_Local_Timer(Time_Type{1, 0}, &id, &status);
    EXPECT_EQ(out.text(), "APOS interface not yet implemented\n");
    EXPECT_EQ(id, 55);
    EXPECT_EQ(status, static_cast<Create_Timer_Status_Type>(55));
}

// A system that refuses every timer (no queued signal allowed to this process): each free entry
// is tried once with its line, the scan ends with the summary line, ID 0 and
// Resource_Not_Available, and the table stays as it was, so a later creation takes entry 0.
TEST(AposTimerRefused, EveryEntryTriedThenTheTableIsLeftUnchanged) {
    // The child keeps the lowered limit away from this process. It ends with 77 to ask for a skip,
    // with 2 or 3 for a failed step and with 0 for success.
    const Child_Result child = run_in_child([] {
        const rlimit before = [] {
            rlimit r{};
            getrlimit(RLIMIT_SIGPENDING, &r);
            return r;
        }();
        // Only the soft limit drops to 0. The hard limit stays, so the old value can be set again
        // without special rights.
        const rlimit none{0, before.rlim_max};
        if (setrlimit(RLIMIT_SIGPENDING, &none) != 0) {
            return 77;
        }
        sigevent probe{};
        probe.sigev_notify = SIGEV_SIGNAL;
        probe.sigev_signo = SIGRTMIN;
        timer_t t{};
        // A system may accept the limit and still create timers, so one is tried before the real
        // check.
        if (timer_create(CLOCK_REALTIME, &probe, &t) == 0) {
            timer_delete(t);
            return 77;
        }
        int id = -5;
        Create_Timer_Status_Type status = Create_Timer_OK;
        Create_Timer(Time_Type{1, 0}, &id, &status);
        if (id != 0 || status != Create_Timer_Resource_Not_Available) {
            return 2;
        }
        setrlimit(RLIMIT_SIGPENDING, &before);
        Create_Timer(Time_Type{1, 0}, &id, &status);
        return id == 0 && status == Create_Timer_OK ? 0 : 3;
    });
    ASSERT_TRUE(child.exited) << child.text;
    if (child.status == 77) {
        GTEST_SKIP() << "this system creates timers without a queued-signal allowance";
    }
    ASSERT_EQ(child.status, 0) << child.text;
    std::string expected;
    for (int i = 0; i < APOS_MAX_TIMERS; ++i) {
        expected += "Create_Timer " + std::to_string(i) +
                    " (0x0) failed - errno = " + std::to_string(EAGAIN) + "\n";
    }
    // Here the line shows -1 although -5 was passed in, unlike the full table, where it shows the
    // caller's own value.
    expected += "failed to add timer -1 to timerList\n";
    EXPECT_EQ(child.text, expected);
}

namespace {

std::atomic<pid_t> g_handled_on{0};
std::atomic<int> g_handled{0};

extern "C" void note_handled(int) {
    g_handled_on = static_cast<pid_t>(syscall(SYS_gettid));
    ++g_handled;
}

// The scheduler state of one thread of this process ('S': asleep in a wait).
char state_of(pid_t tid) {
    std::ifstream stat("/proc/self/task/" + std::to_string(tid) + "/stat");
    std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
    const auto close = text.rfind(')');
    return close == std::string::npos || close + 2 >= text.size() ? '?' : text[close + 2];
}

bool eventually(const std::function<bool()> &met) {
    const auto deadline = Clock::now() + GENEROUS;
    while (!met()) {
        if (Clock::now() > deadline) {
            return false;
        }
        std::this_thread::yield();
    }
    return true;
}

} // namespace

// The threads of this process by their thread ID.
std::vector<pid_t> tasks() {
    std::vector<pid_t> ids;
    for (const auto &entry : std::filesystem::directory_iterator("/proc/self/task")) {
        ids.push_back(static_cast<pid_t>(std::stol(entry.path().filename().string())));
    }
    return ids;
}

// A stop and continue of the process (or any handled signal) cuts the timer signal thread's wait
// short with EINTR: it is no failure, nothing is printed, and expiries are still turned into
// events.
TEST(AposTimerSignalThread, AnInterruptedWaitIsTakenUpAgainWithoutALine) {
    struct sigaction handled {};
    handled.sa_handler = note_handled;
    sigemptyset(&handled.sa_mask);
    ASSERT_EQ(sigaction(SIGUSR1, &handled, nullptr), 0);
    Stdout_Capture out;
    const std::vector<pid_t> before = tasks();
    setup_signal_handler();
    // The one thread start-up added.
    pid_t signal_thread = 0;
    for (const pid_t t : tasks()) {
        if (std::find(before.begin(), before.end(), t) == before.end()) {
            signal_thread = t;
        }
    }
    ASSERT_NE(signal_thread, 0);
    for (int round = 1; round <= 3; ++round) {
        // Asleep: inside its wait, the only place it sleeps, which the signal interrupts.
        ASSERT_TRUE(eventually([&] { return state_of(signal_thread) == 'S'; }));
        syscall(SYS_tgkill, getpid(), signal_thread, SIGUSR1);
        ASSERT_TRUE(eventually([&] { return g_handled.load() == round; }));
        EXPECT_EQ(g_handled_on.load(), signal_thread);
    }

    int id = -1;
    Create_Timer_Status_Type created = Create_Timer_Resource_Not_Available;
    Create_Timer(Time_Type{0, 1000000}, &id, &created);
    ASSERT_EQ(created, Create_Timer_OK);
    Start_Timer_Status_Type started = Start_Timer_Failed;
    Start_Timer(id, &started);
    ASSERT_EQ(started, Start_Timer_OK);
    Event_Type event = Event_Thread_Destroyed;
    unsigned info = 9999;
    WFE_Status_Type waited = Wait_For_Event_Failed;
    Wait_For_Event(&event, &info, &waited);
    EXPECT_EQ(waited, Wait_For_Event_OK);
    EXPECT_EQ(info, static_cast<unsigned>(id));
    // Without the right to real-time scheduling the thread start has its own lines.
    EXPECT_EQ(out.text().find("sigwaitinfo"), std::string::npos) << out.text();
}

// No event queue, no timers: start-up ends with its line and the status of a failed allocation
// rather than run on with a queue handle that every expiry would use.
TEST(AposTimerSignalThread, EventQueueThatCannotBeAllocatedEndsTheProcess) {
    const Child_Result child = run_in_child([] {
        // The store of 100 events of 4 bytes; the queue record itself is smaller.
        failing_malloc::fail_from_size(400);
        setup_signal_handler();
        return 0;
    });
    ASSERT_TRUE(child.exited) << child.text;
    EXPECT_EQ(child.status, 1);
    EXPECT_EQ(child.text, "Start-up failed: cannot allocate the timer event queue\n");
}
