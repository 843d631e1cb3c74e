// Creators racing for thread slots, as the module restart on the queue thread races the start-up
// on the main thread: every started thread must run its own entry point with its own argument,
// in a slot of its own that its creator was told.
#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <latch>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

#include "osl004_apos.hpp"

namespace {

constexpr int CREATORS = 6;
constexpr int PER_CREATOR = 15; // 90 of the 100 slots
constexpr int THREADS = CREATORS * PER_CREATOR;

struct Start_Seen {
    int entry = -1; // which entry point ran with this record as its argument
    int slot = -2;  // Get_My_Thread_ID in that thread
    int runs = 0;
};

std::mutex seenMutex;
std::condition_variable seenChanged;
std::array<Start_Seen, THREADS> seen;
int seenCount = 0;

void note(void *arg, int entry) {
    const int slot = Get_My_Thread_ID();
    std::lock_guard lock(seenMutex);
    Start_Seen &s = *static_cast<Start_Seen *>(arg);
    s.entry = entry;
    s.slot = slot;
    ++s.runs;
    ++seenCount;
    seenChanged.notify_all();
}

void *entry_even(void *arg) {
    note(arg, 0);
    return nullptr;
}
void *entry_odd(void *arg) {
    note(arg, 1);
    return nullptr;
}

TEST(AposThreadStart, RacingCreatorsEachStartTheirOwnThreadInTheirOwnSlot) {
    std::array<int, THREADS> ids{};
    ids.fill(-1);
    std::array<Create_Thread_Status_Type, THREADS> statuses{};
    statuses.fill(Create_Thread_Invalid_Param);
    std::latch go(CREATORS);
    std::vector<std::thread> creators;
    for (int c = 0; c < CREATORS; ++c) {
        creators.emplace_back([&, c] {
            go.arrive_and_wait();
            for (int i = 0; i < PER_CREATOR; ++i) {
                const int k = c * PER_CREATOR + i;
                Thread_Attr_Type attr{Sched_FIFO, 50, 256 * 1024};
                Create_Thread(&attr, k % 2 == 0 ? entry_even : entry_odd, &seen[k], &ids[k],
                              &statuses[k]);
            }
        });
    }
    for (std::thread &t : creators) {
        t.join();
    }

    {
        std::unique_lock lock(seenMutex);
        ASSERT_TRUE(seenChanged.wait_for(lock, std::chrono::seconds(20),
                                         [] { return seenCount == THREADS; }))
            << seenCount << " of " << THREADS << " threads ran";
    }
    std::set<int> slots;
    std::lock_guard lock(seenMutex);
    for (int k = 0; k < THREADS; ++k) {
        SCOPED_TRACE(k);
        EXPECT_EQ(statuses[k], Create_Thread_Call_OK);
        EXPECT_EQ(seen[k].runs, 1) << "a start record ran more than once or not at all";
        EXPECT_EQ(seen[k].entry, k % 2) << "the thread ran another creator's entry point";
        EXPECT_EQ(seen[k].slot, ids[k]) << "the thread is not in the slot its creator was told";
        EXPECT_GE(ids[k], 0);
        EXPECT_LT(ids[k], APOS_MAX_THREADS);
        slots.insert(ids[k]);
    }
    EXPECT_EQ(slots.size(), static_cast<std::size_t>(THREADS)) << "two creators shared a slot";
}

// Slots are taken lowest first and never given back once a thread ran in them: the 101st
// creation finds no slot and writes neither the ID nor the status.
TEST(AposThreadStart, TableFullStartsNothingAndLeavesTheOutParametersAlone) {
    // Static: the started threads may still run after the test body has returned.
    static std::atomic<int> ran{0};
    for (int i = 0; i < APOS_MAX_THREADS; ++i) {
        Thread_Attr_Type attr{Sched_FIFO, 50, 256 * 1024};
        int id = -1;
        Create_Thread_Status_Type status = Create_Thread_Invalid_Param;
        Create_Thread(
            &attr,
            [](void *arg) -> void * {
                static_cast<std::atomic<int> *>(arg)->fetch_add(1);
                return nullptr;
            },
            &ran, &id, &status);
        ASSERT_EQ(id, i);
        ASSERT_EQ(status, Create_Thread_Call_OK);
    }
    Thread_Attr_Type attr{Sched_FIFO, 50, 256 * 1024};
    int id = 12345;
    Create_Thread_Status_Type status = Create_Thread_Invalid_Stack_Size;
    Create_Thread(&attr, entry_even, &seen[0], &id, &status);
    EXPECT_EQ(id, 12345);
    EXPECT_EQ(status, Create_Thread_Invalid_Stack_Size);
}

} // namespace
