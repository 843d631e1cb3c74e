/*
 * Checks the APOS calls for semaphores, threads, sleeping, clocks and unimplemented stubs by their
 * status values, timing and the exact text they print on stdout. Small helpers create, wait on and
 * post semaphores; a started thread fills a report and then posts, and its creator waits for that
 * post before reading. Several tests expect the first semaphore or thread ID to be 0, so each of
 * those needs a process in which none was created before. Status variables mostly start at a value
 * other than the expected one, so a call that writes nothing fails the test.
 */
#include <gtest/gtest.h>

#include <pthread.h>
#include <sched.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <functional>
#include <string>
#include <thread>

#include "apos/capture_stdout.hpp"
#include "doubles/real_time.hpp"
#include "osl004_apos.hpp"

namespace {

using Clock = std::chrono::steady_clock;

// Measured on the steady clock, so a step of the wall clock during a test cannot distort the
// result.
double seconds_since(Clock::time_point start) {
    return std::chrono::duration<double>(Clock::now() - start).count();
}

// Only the start count varies; the maximum passed is 1 throughout. A failed creation is recorded
// but does not stop the caller, which then goes on with whatever ID was written, or -1.
int new_semaphore(int init) {
    int id = -1;
    Create_Semaphore_Status_Type status = Create_Semaphore_Invalid_Param;
    Create_Semaphore(init, 1, Queuing_Discipline_FIFO, &id, &status);
    EXPECT_EQ(status, Create_Semaphore_OK);
    return id;
}

// The timeout arrives by value because the call wants an address, and this lets callers pass a
// temporary.
Wait_For_Semaphore_Status_Type wait_for(int id, Time_Type timeout) {
    Wait_For_Semaphore_Status_Type status = Wait_For_Semaphore_Semaphore_Unavailable;
    Wait_For_Semaphore(id, &timeout, &status);
    return status;
}

void post(int id) {
    Post_Semaphore_Status_Type status = Post_Semaphore_Invalid_Param;
    Post_Semaphore(id, &status);
    EXPECT_EQ(status, Post_Semaphore_OK);
}

// What a started thread saw of itself; the creator waits on `done`.
struct Thread_Report {
    // The defaults are values no healthy thread reports: -2 is neither a slot nor the -1 of a
    // failed creation, so a thread that never ran cannot pass for one that did.
    int done_semaphore = -1;
    int my_id = -2;
    int policy = -1;
    int priority = -1;
    std::size_t stack_size = 0;
};

// Runs as the body of a started thread. If the attributes cannot be read, stack_size stays 0 and
// fails the lower bounds that the callers check.
void *report_self(void *arg) {
    auto *r = static_cast<Thread_Report *>(arg);
    r->my_id = Get_My_Thread_ID();
    sched_param p{};
    pthread_getschedparam(pthread_self(), &r->policy, &p);
    r->priority = p.sched_priority;
    pthread_attr_t attr;
    if (pthread_getattr_np(pthread_self(), &attr) == 0) {
        pthread_attr_getstacksize(&attr, &r->stack_size);
        pthread_attr_destroy(&attr);
    }
    // Must come after the last write to the report: the creator reads the fields as soon as this
    // post wakes it, and the report lives on the creator's stack.
    post(r->done_semaphore);
    return nullptr;
}

// A limit for threads that should answer almost at once, so that one that never starts fails the
// test and does not hang it.
constexpr Time_Type FIVE_SECONDS{5, 0};

} // namespace

TEST(AposPriority, MapsOntoTheFifoRange) {
    struct Case {
        unsigned char apos;
        int system;
    };
    // The pairs fit 1 + apos * 98 / 255 in integer division, which spreads 0..255 over the Linux
    // range 1..99. For 49 that is 4802 / 255 = 18, so 19; for 50 it is 4900 / 255 = 19, so 20.
    // These neighbours pin down the rounding.
    constexpr Case cases[] = {{0, 1}, {49, 19}, {50, 20}, {240, 93}, {255, 99}, {128, 50}};
    for (const Case &c : cases) {
        EXPECT_EQ(Scale_ThreadPriority(c.apos, SCHED_FIFO), c.system) << "APOS " << int{c.apos};
    }
}

TEST(AposSemaphore, IdsInCreationOrderAndDeleteRefusedButHarmless) {
    for (int expected = 0; expected < 3; ++expected) {
        EXPECT_EQ(new_semaphore(0), expected);
    }
    // Starts as OK, so the refusal has to be written by the call.
    Delete_Semaphore_Status_Type ds = Delete_Semaphore_OK;
    Delete_Semaphore(1, &ds);
    EXPECT_EQ(ds, Delete_Semaphore_Invalid_Semaphore_ID);
    // A post and a wait on the same ID show that the refused delete left the semaphore usable.
    post(1);
    EXPECT_EQ(wait_for(1, Time_Type{0, 100000000}), Wait_For_Semaphore_OK);
}

TEST(AposSemaphore, CountHasNoUpperBound) {
    // The start count of 1 and two posts make 3, so three waits succeed and the fourth finds
    // nothing.
    const int id = new_semaphore(1); // max 1, ignored
    post(id);
    post(id);
    Stdout_Capture out;
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(wait_for(id, Time_Type{0, 50000000}), Wait_For_Semaphore_OK) << "wait " << i;
    }
    EXPECT_EQ(out.text(), "");
    EXPECT_EQ(wait_for(id, Time_Type{0, 50000000}), Wait_For_Semaphore_Timeout_Expired);
    // The capture accumulates, so this also shows that the expired wait printed one line and no
    // more. 110 is ETIMEDOUT on Linux.
    EXPECT_EQ(out.text(), "ERROR 110 - sem_timedwait\n");
}

TEST(AposSemaphore, InfiniteWaitReturnsOnlyAfterAPost) {
    const int id = new_semaphore(0);
    std::atomic<bool> posted{false};
    std::thread poster([&] {
        // Set before the post, so a waiter woken by that post is bound to see true.
        posted = true;
        post(id);
    });
    Time_Type forever = INFINITE_TIMEOUT;
    EXPECT_EQ(wait_for(id, forever), Wait_For_Semaphore_OK);
    EXPECT_TRUE(posted.load());
    poster.join();
}

TEST(AposSemaphore, TimedWaitExpiresAfterItsTimeout) {
    const int id = new_semaphore(0);
    Stdout_Capture out;
    const auto start = Clock::now();
    EXPECT_EQ(wait_for(id, Time_Type{1, 500000000}), Wait_For_Semaphore_Timeout_Expired);
    const double elapsed = seconds_since(start);
    // Only a lower bound, since a busy machine may wake the thread late. The 10 ms of slack allow
    // for sem_timedwait running on the real-time clock while the test measures on the steady one.
    EXPECT_GE(elapsed, 1.49) << "expected at least 1.5 s, waited " << elapsed << " s";
    EXPECT_EQ(out.text(), "ERROR 110 - sem_timedwait\n");
}

// The path taken shows in the failure line of an interrupted wait; an interrupted wait is not
// resumed and reports Wait_For_Semaphore_Invalid_Timeout.
TEST(AposSemaphore, OnlyTheExactInfiniteValueWaitsWithoutDeadline) {
    struct sigaction sa {};
    // An empty handler keeps SIGUSR1 from ending the process. SA_RESTART is left unset, so the
    // signal makes a blocked wait return with EINTR, which is 4.
    sa.sa_handler = [](int) {};
    sigemptyset(&sa.sa_mask);
    ASSERT_EQ(sigaction(SIGUSR1, &sa, nullptr), 0);

    struct Case {
        Time_Type timeout;
        const char *line;
    };
    // The second and third values are still some 68 years long, yet must take the timed path. The
    // function named in the printed line tells which path was chosen.
    const Case cases[] = {
        {INFINITE_TIMEOUT, "ERROR 4 - sem_wait\n"},
        {Time_Type{2147483647u, 999999998u}, "ERROR 4 - sem_timedwait\n"},
        {Time_Type{2147483646u, 999999999u}, "ERROR 4 - sem_timedwait\n"},
    };
    for (const Case &c : cases) {
        const int id = new_semaphore(0);
        Stdout_Capture out;
        std::atomic<bool> returned{false};
        Wait_For_Semaphore_Status_Type status = Wait_For_Semaphore_OK;
        std::thread waiter([&] {
            Time_Type timeout = c.timeout;
            Wait_For_Semaphore(id, &timeout, &status);
            // Set once the wait has returned and its status is written; it ends the signalling
            // loop.
            returned = true;
        });
        // The signal may land before the waiter blocks; keep knocking until it returns.
        const auto start = Clock::now();
        while (!returned && seconds_since(start) < 10.0) {
            // The thread is not joined yet, so its handle stays valid even if it has ended since
            // the loop condition was tested.
            pthread_kill(waiter.native_handle(), SIGUSR1);
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        if (!returned) {
            post(id); // let the thread end; the case has failed
        }
        waiter.join();
        EXPECT_EQ(status, Wait_For_Semaphore_Invalid_Timeout) << c.line;
        // One line is expected however many signals were sent, as those that arrive outside the
        // wait interrupt nothing.
        EXPECT_EQ(out.text(), c.line);
    }
}

TEST(AposSemaphore, IdsNeverHandedOutAreRefused) {
    const int last = new_semaphore(0);
    Stdout_Capture out;
    // Covers IDs below the table, inside it but not yet created, just past its end and far beyond
    // it. With an infinite timeout, an ID wrongly accepted would block here.
    for (int id : {-1, last + 1, APOS_MAX_SEMAPHORES - 1, APOS_MAX_SEMAPHORES, 1 << 30}) {
        Time_Type forever = INFINITE_TIMEOUT;
        Wait_For_Semaphore_Status_Type ws = Wait_For_Semaphore_OK;
        Wait_For_Semaphore(id, &forever, &ws);
        EXPECT_EQ(ws, Wait_For_Semaphore_Invalid_Semaphore_ID) << id;
        Post_Semaphore_Status_Type ps = Post_Semaphore_OK;
        Post_Semaphore(id, &ps);
        EXPECT_EQ(ps, Post_Semaphore_Invalid_Semaphore_ID) << id;
    }
    EXPECT_EQ(out.text(), "");
}

TEST(AposSemaphore, ExhaustedPoolIsReportedAndTheLastSemaphoreStillWorks) {
    for (int expected = 0; expected < APOS_MAX_SEMAPHORES; ++expected) {
        // Stops at the first mismatch, because the rest of the test relies on the IDs 0 to
        // APOS_MAX_SEMAPHORES - 1 all being in use.
        ASSERT_EQ(new_semaphore(0), expected);
    }
    // Any value but -1 will do: the failed creation has to overwrite it.
    int id = 7;
    Create_Semaphore_Status_Type status = Create_Semaphore_OK;
    Create_Semaphore(0, 1, Queuing_Discipline_FIFO, &id, &status);
    EXPECT_EQ(status, Create_Semaphore_Max_Number_Of_Semaphores_Reached);
    EXPECT_EQ(id, -1);
    // The highest ID is the boundary case, and it must still work after the refused creation.
    post(APOS_MAX_SEMAPHORES - 1);
    EXPECT_EQ(wait_for(APOS_MAX_SEMAPHORES - 1, Time_Type{0, 100000000}), Wait_For_Semaphore_OK);
}

TEST(AposThread, SlotsInOrderAndEachThreadKnowsItsId) {
    Thread_Report reports[2];
    for (int i = 0; i < 2; ++i) {
        reports[i].done_semaphore = new_semaphore(0);
        Thread_Attr_Type attr{Sched_FIFO, 50, 2000000};
        int id = -1;
        Create_Thread_Status_Type status = Create_Thread_Call_OK;
        // Opened before the thread starts, because the thread may look up its ID before
        // Create_Thread has returned to the creator.
        Stdout_Capture out;
        Create_Thread(&attr, report_self, &reports[i], &id, &status);
        EXPECT_EQ(id, i);
        EXPECT_EQ(wait_for(reports[i].done_semaphore, FIVE_SECONDS), Wait_For_Semaphore_OK);
        EXPECT_EQ(reports[i].my_id, i);
        // Without the right to real-time scheduling the creation itself prints a refusal, so empty
        // output can be demanded only when the right is there.
        if (real_time_permitted()) {
            EXPECT_EQ(out.text(), "") << "the thread's own lookup must not fail";
        }
    }
}

TEST(AposThread, MainThreadIsNotInTheTable) {
    Stdout_Capture out;
    // 0 is also the ID of the first slot, so only the printed line tells a failed lookup from a
    // real answer.
    EXPECT_EQ(Get_My_Thread_ID(), 0);
    EXPECT_EQ(out.text(), "ERROR - APOS failed to Get_My_Thread_ID\n");
}

TEST(AposThread, EveryThreadIsFifoWhateverPolicyIsAsked) {
    if (!real_time_permitted()) {
        GTEST_SKIP() << "this process may not use SCHED_FIFO (no CAP_SYS_NICE, RLIMIT_RTPRIO 0)";
    }
    struct Case {
        Sched_Policy_Type policy;
        unsigned char apos;
        int system;
    };
    // No case may show its requested policy if that is not FIFO, while the priority still follows
    // the usual mapping, such as 240 to 93.
    constexpr Case cases[] = {{Sched_RR, 50, 20}, {Sched_Other, 240, 93}, {Sched_FIFO, 49, 19}};
    for (const Case &c : cases) {
        Thread_Report report;
        report.done_semaphore = new_semaphore(0);
        Thread_Attr_Type attr{c.policy, c.apos, 300000};
        int id = -1;
        Create_Thread_Status_Type status = Create_Thread_Call_OK;
        Create_Thread(&attr, report_self, &report, &id, &status);
        ASSERT_EQ(wait_for(report.done_semaphore, FIVE_SECONDS), Wait_For_Semaphore_OK);
        EXPECT_EQ(report.policy, SCHED_FIFO) << "asked for " << c.policy;
        EXPECT_EQ(report.priority, c.system);
        // The reported size is the usable one, a little off the request (a sanitizer adds its
        // own); the default would be the 8 MiB of the process limit.
        EXPECT_GE(report.stack_size, 300000u - 65536u);
        // 4 MiB lies far above the 300000 bytes asked for and at half the 8 MiB default, so a
        // thread that ignored the request is caught.
        EXPECT_LT(report.stack_size, 4u << 20);
    }
}

// Without the right to real-time scheduling, threads still start (default policy, same stack),
// each refusal is printed and the missing right is named once.
TEST(AposThread, WithoutRealTimeRightThreadsStillRun) {
    // Done in a child because the dropped right could not be regained here. Its exit status tells
    // the outcome: 0 for success, 3 if the identity could not be changed, 4 for a wrong thread and
    // 77 if the right is still there.
    const Child_Result child = run_in_child([] {
        if (geteuid() == 0) {
            // The group goes first: once the user ID is given up, the process may no longer change
            // its group.
            if (setgid(65534) != 0 || setuid(65534) != 0) {
                return 3;
            }
        } else {
            // For an ordinary user a limit of 0 rules out every real-time priority.
            rlimit none{0, 0};
            setrlimit(RLIMIT_RTPRIO, &none);
        }
        if (real_time_permitted()) {
            return 77;
        }
        Thread_Report reports[2];
        for (int i = 0; i < 2; ++i) {
            reports[i].done_semaphore = new_semaphore(0);
            Thread_Attr_Type attr{Sched_FIFO, 50, 1000000};
            int id = -1;
            Create_Thread_Status_Type status = Create_Thread_Call_OK;
            Create_Thread(&attr, report_self, &reports[i], &id, &status);
            if (id != i || wait_for(reports[i].done_semaphore, FIVE_SECONDS) != 0 ||
                reports[i].my_id != i || reports[i].policy != SCHED_OTHER ||
                reports[i].stack_size < 1000000u - 65536u ||
                reports[i].stack_size > 1000000u + 65536u) {
                // The child's stdout becomes child.text, so this line appears in the parent's
                // failure message.
                std::printf("thread %d: id %d, ran as %d, policy %d, stack %zu\n", i, id,
                            reports[i].my_id, reports[i].policy, reports[i].stack_size);
                std::fflush(stdout);
                return 4;
            }
        }
        return 0;
    });
    const std::string &text = child.text;
    ASSERT_TRUE(child.exited) << text;
    if (child.status == 77) {
        GTEST_SKIP() << "real-time scheduling stays permitted after dropping the right";
    }
    ASSERT_EQ(child.status, 0) << text;

    // Error 1 is EPERM, the answer to a real-time request without the right.
    const std::string refusal = "ERROR 1 - pthread_create\n";
    const auto first = text.find(refusal);
    ASSERT_NE(first, std::string::npos) << text;
    // Searching from one past the first match finds a second refusal, as two threads were started.
    EXPECT_NE(text.find(refusal, first + 1), std::string::npos) << "one refusal per thread";
    const std::string right = "no right to real-time scheduling";
    const auto named = text.find(right);
    ASSERT_NE(named, std::string::npos) << text;
    EXPECT_EQ(text.find(right, named + 1), std::string::npos) << "named once per process";
    EXPECT_NE(text.find("CAP_SYS_NICE"), std::string::npos);
    EXPECT_NE(text.find("ulimit -r"), std::string::npos);
}

TEST(AposSleep, SleepsTheDurationAndIgnoresAnInvalidOne) {
    Sleep_Status_Type status = Sleep_Failed;
    Timeout_Type short_sleep{0, 200000};
    auto start = Clock::now();
    Sleep(&short_sleep, &status);
    double elapsed = seconds_since(start);
    EXPECT_EQ(status, Sleep_Call_OK);
    EXPECT_GE(elapsed, 200e-6) << "expected at least 200 us, slept " << elapsed << " s";

    status = Sleep_Failed;
    // One more than the largest valid nanosecond count, 999999999. Taken as a full second it would
    // break the 0.9 s bound below, yet the status must still be OK.
    Timeout_Type invalid{0, 1000000000};
    start = Clock::now();
    Sleep(&invalid, &status);
    elapsed = seconds_since(start);
    EXPECT_EQ(status, Sleep_Call_OK);
    EXPECT_LT(elapsed, 0.9) << "expected to return at once, slept " << elapsed << " s";
}

TEST(AposClock, ThreeReadingsOfTheWallClock) {
    timespec before{};
    clock_gettime(CLOCK_REALTIME, &before);
    Time_Type t[3]{};
    Time_Status_Type s[3]{Invalid_Time_Param, Invalid_Time_Param, Invalid_Time_Param};
    Get_Absolute_Local_Time(&t[0], &s[0]);
    Get_Relative_Local_Time(&t[1], &s[1]);
    Get_Absolute_Global_Time(&t[2], &s[2]);
    // Widened to 64 bits before multiplying, since 5 s in nanoseconds already exceeds 32 bits.
    auto ns = [](Time_Type x) { return std::uint64_t{x.Seconds} * 1000000000u + x.Nanoseconds; };
    const std::uint64_t start = static_cast<std::uint64_t>(before.tv_sec) * 1000000000u +
                                static_cast<std::uint64_t>(before.tv_nsec);
    std::uint64_t previous = start;
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(s[i], Time_OK);
        EXPECT_LT(t[i].Nanoseconds, 1000000000u);
        // The first reading is compared with the time taken before it, and each later one with its
        // predecessor; equal readings pass.
        EXPECT_GE(ns(t[i]), previous) << "reading " << i << " went backwards";
        previous = ns(t[i]);
    }
    EXPECT_LT(previous - start, 5000000000u) << "not the real-time clock";
}

// Without a step of the wall clock, elapsed time reads as the wall clock does (the offset is
// taken once at start-up, so only a slew of the wall clock since then may part them), down to
// the nanoseconds, and it never goes backwards.
TEST(AposClock, ElapsedTimeReadsAsTheWallClockAndNeverGoesBack) {
    // Signed, unlike in the test above, because the difference between the two clocks may be
    // negative.
    auto ns = [](Time_Type x) {
        return static_cast<std::int64_t>(x.Seconds) * 1000000000 + x.Nanoseconds;
    };
    std::int64_t previous = 0;
    for (int i = 0; i < 1000; ++i) {
        Time_Type wall{};
        Time_Type elapsed{};
        Time_Status_Type wallStatus = Invalid_Time_Param;
        Time_Status_Type elapsedStatus = Invalid_Time_Param;
        Get_Elapsed_Time(&elapsed, &elapsedStatus);
        Get_Relative_Local_Time(&wall, &wallStatus);
        ASSERT_EQ(elapsedStatus, Time_OK);
        ASSERT_EQ(wallStatus, Time_OK);
        ASSERT_LT(elapsed.Nanoseconds, 1000000000u);
        ASSERT_GE(ns(elapsed), previous) << "elapsed time went backwards at reading " << i;
        previous = ns(elapsed);
        const std::int64_t apart = ns(wall) - ns(elapsed);
        // The 50 ms also have to cover the delay between the two calls.
        ASSERT_LT(std::abs(apart), 50000000) << "wall and elapsed time " << apart << " ns apart";
    }
}

TEST(AposStubs, PrintTheLineAndWriteNothing) {
    // Each stub gets out-parameters holding a sentinel and reports whether they still do.
    constexpr int SENTINEL = 42;
    const std::function<bool()> stubs[] = {
        [] {
            // There is no out-parameter to inspect, so only the printed line is judged.
            Suspend_Self();
            return true;
        },
        [] {
            unsigned char entry[4] = {};
            auto s = static_cast<RAE_Status_Type>(SENTINEL);
            Raise_Application_Error(1, entry, &s);
            return s == SENTINEL;
        },
        [] {
            unsigned char entry[4] = {};
            auto s = static_cast<LE_Status_Type>(SENTINEL);
            Log_Error(entry, &s);
            return s == SENTINEL;
        },
        [] {
            int id = SENTINEL;
            auto s = static_cast<Create_Mutex_Status_Type>(SENTINEL);
            Create_Mutex(Queuing_Discipline_FIFO, &id, &s);
            return id == SENTINEL && s == SENTINEL;
        },
        [] {
            auto s = static_cast<Delete_Mutex_Status_Type>(SENTINEL);
            Delete_Mutex(1, &s);
            return s == SENTINEL;
        },
        [] {
            Time_Type timeout{1, 0};
            auto s = static_cast<Lock_Mutex_Status_Type>(SENTINEL);
            Lock_Mutex(1, &timeout, &s);
            return s == SENTINEL;
        },
        [] {
            auto s = static_cast<Unlock_Mutex_Status_Type>(SENTINEL);
            Unlock_Mutex(1, &s);
            return s == SENTINEL;
        },
        [] {
            auto s = static_cast<Destroy_Thread_Status_Type>(SENTINEL);
            Ada_Destroy_Thread(1, &s);
            return s == SENTINEL;
        },
        [] {
            auto s = static_cast<Destroy_Thread_Status_Type>(SENTINEL);
            Destroy_Thread(1, &s);
            return s == SENTINEL;
        },
        [] {
            Yield_Thread();
            return true;
        },
        [] {
            int value = SENTINEL;
            auto s = static_cast<Join_Thread_Status_Type>(SENTINEL);
            Join_Thread(1, &value, &s);
            return value == SENTINEL && s == SENTINEL;
        },
        [] {
            // The policy keeps a real enumerator as its sentinel, one that differs from the
            // Sched_FIFO used elsewhere.
            Sched_Policy_Type policy = Sched_RR;
            unsigned char priority = SENTINEL;
            auto s = static_cast<Get_Scheduling_Parameters_Status_Type>(SENTINEL);
            Get_Scheduling_Parameters(1, &policy, &priority, &s);
            return policy == Sched_RR && priority == SENTINEL && s == SENTINEL;
        },
        [] {
            auto s = static_cast<Set_Scheduling_Parameters_Status_Type>(SENTINEL);
            Set_Scheduling_Parameters(1, Sched_FIFO, 1, &s);
            return s == SENTINEL;
        },
        [] {
            auto s = static_cast<Set_Scheduling_Priority_Status_Type>(SENTINEL);
            Set_Scheduling_Priority(1, 1, &s);
            return s == SENTINEL;
        },
        [] { return Ada_Get_My_Thread_ID() == 0; },
    };
    int index = 0;
    for (const auto &stub : stubs) {
        // A new capture for each stub, so that the comparison sees that stub's line alone.
        Stdout_Capture out;
        EXPECT_TRUE(stub()) << "stub " << index << " wrote an out-parameter";
        EXPECT_EQ(out.text(), "APOS interface not yet implemented\n") << "stub " << index;
        ++index;
    }
}

// An ended thread keeps its slot; a later thread, which may get the same system handle, still
// gets the next slot and knows its own ID.
TEST(AposThread, EndedThreadKeepsItsSlot) {
    struct Exit_Report {
        int done_semaphore;
    };
    Exit_Report first{new_semaphore(0)};
    Thread_Attr_Type attr{Sched_FIFO, 50, 300000};
    int id = -1;
    Create_Thread_Status_Type status = Create_Thread_Call_OK;
    Create_Thread(
        &attr,
        [](void *arg) -> void * {
            // Posted first, because Exit_Thread does not come back.
            post(static_cast<Exit_Report *>(arg)->done_semaphore);
            Exit_Thread(0);
        },
        &first, &id, &status);
    ASSERT_EQ(id, 0);
    ASSERT_EQ(wait_for(first.done_semaphore, FIVE_SECONDS), Wait_For_Semaphore_OK);
    Thread_Report second;
    second.done_semaphore = new_semaphore(0);
    Create_Thread(&attr, report_self, &second, &id, &status);
    // id still held 0 from the first creation, so 1 shows both a new slot and a fresh write.
    EXPECT_EQ(id, 1);
    ASSERT_EQ(wait_for(second.done_semaphore, FIVE_SECONDS), Wait_For_Semaphore_OK);
    EXPECT_EQ(second.my_id, 1);
}
