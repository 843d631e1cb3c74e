#include "osl004_apos_liveness.hpp"

#include <array>
#include <atomic>
#include <cstdint>

#include "osl004_apos.hpp"

namespace {

// A reading of the elapsed clock packed into one word, so that a worker's mark is a single
// atomic store: seconds in the upper half, nanoseconds in the lower. No reading has
// 0xFFFFFFFF nanoseconds, so that value stands for "not inside a unit of work".
using Mark = std::uint64_t;
constexpr Mark NO_MARK = ~Mark{0};
static_assert(std::atomic<Mark>::is_always_lock_free,
              "a worker's mark must be one lock-free store, also on the 32-bit target");

std::array<std::atomic<Mark>, LIVENESS_WORKER_COUNT> busySince{NO_MARK, NO_MARK, NO_MARK};
// Written and read by the heartbeat thread alone.
Mark lastHeartbeat = NO_MARK;

constexpr std::int64_t NS_PER_S = 1000000000;

Time_Type elapsed_now() {
    Time_Type now{};
    Time_Status_Type status{};
    Get_Elapsed_Time(&now, &status);
    return now;
}

Mark pack(const Time_Type &t) {
    return (static_cast<Mark>(t.Seconds) << 32) | t.Nanoseconds;
}

// True when `now` lies more than `bound` after the reading `since`. The seconds wrap as a
// 32-bit field, so they are compared as a difference; a mark taken on another thread a moment
// after `now` was read counts as no time at all.
bool longer_than(Mark since, const Time_Type &now, const Time_Type &bound) {
    const auto seconds =
        static_cast<std::int32_t>(now.Seconds - static_cast<std::uint32_t>(since >> 32));
    const std::int64_t ns = static_cast<std::int64_t>(seconds) * NS_PER_S +
                            static_cast<std::int64_t>(now.Nanoseconds) -
                            static_cast<std::int64_t>(since & 0xFFFFFFFFu);
    return ns > static_cast<std::int64_t>(bound.Seconds) * NS_PER_S + bound.Nanoseconds;
}

} // namespace

void Mark_Work_Started(Liveness_Worker_Type Worker) {
    busySince[static_cast<std::size_t>(Worker)].store(pack(elapsed_now()),
                                                      std::memory_order_release);
}

void Mark_Work_Done(Liveness_Worker_Type Worker) {
    busySince[static_cast<std::size_t>(Worker)].store(NO_MARK, std::memory_order_release);
}

void Check_Liveness(Check_Liveness_Status_Type *Status) {
    // The marks first, then the clock: a mark seen here was taken before `now`.
    std::array<Mark, LIVENESS_WORKER_COUNT> marks{};
    for (std::size_t i = 0; i < marks.size(); ++i) {
        marks[i] = busySince[i].load(std::memory_order_acquire);
    }
    const Time_Type now = elapsed_now();
    const Mark previous = lastHeartbeat;
    lastHeartbeat = pack(now);

    *Status = Check_Liveness_OK;
    if (previous != NO_MARK && longer_than(previous, now, LIVENESS_HEARTBEAT_BOUND)) {
        *Status = Check_Liveness_Heartbeat_Late;
        return;
    }
    for (const Mark since : marks) {
        if (since != NO_MARK && longer_than(since, now, LIVENESS_WORK_BOUND)) {
            *Status = Check_Liveness_Worker_Stuck;
            return;
        }
    }
}
