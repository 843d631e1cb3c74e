#include "osl004_apos_liveness.hpp"

#include <array>
#include <atomic>
#include <cstdint>

#include "osl004_apos.hpp"
#include "time_units.hpp"

namespace {

// A reading of the elapsed clock packed into one word, so that a worker's mark is a single
// atomic store: seconds in the upper half, nanoseconds in the lower. No reading has
// 0xFFFFFFFF nanoseconds, so that value stands for "not inside a unit of work".
using Mark = std::uint64_t;
constexpr Mark NO_MARK = ~Mark{0};
static_assert(std::atomic<Mark>::is_always_lock_free,
              "a worker's mark must be one lock-free store, also on the 32-bit target");

// A run of failures in one word as well: the milliseconds of the elapsed clock (modulo 2^32) of
// its first failure in the upper half, of its latest in the lower. Durations are differences
// modulo 2^32, good for far longer than any bound here. A run whose both readings are
// 0xFFFFFFFF ms reads as no run: at worst one failure in 49 days starts its run again.
using Run = std::uint64_t;
constexpr Run NO_RUN = ~Run{0};

std::array<std::atomic<Mark>, LIVENESS_WORKER_COUNT> busySince{NO_MARK, NO_MARK, NO_MARK};
std::array<std::atomic<Run>, LIVENESS_WORKER_COUNT> failing{NO_RUN, NO_RUN, NO_RUN};
// Whether something arrived for the worker since its last mark. Only the worker's own thread
// reads or writes it.
std::array<std::atomic<bool>, LIVENESS_WORKER_COUNT> arrived{false, false, false};

constexpr std::uint32_t BOUND_MS =
    LIVENESS_WORK_BOUND.Seconds * 1000u + LIVENESS_WORK_BOUND.Nanoseconds / 1000000u;

Time_Type elapsed_now() {
    Time_Type now{};
    Time_Status_Type status{};
    Get_Elapsed_Time(&now, &status);
    return now;
}

Mark pack(const Time_Type &t) {
    return (static_cast<Mark>(t.Seconds) << 32) | t.Nanoseconds;
}

std::uint32_t milliseconds(const Time_Type &t) {
    return t.Seconds * 1000u + t.Nanoseconds / 1000000u;
}

std::uint32_t run_first(Run run) {
    return static_cast<std::uint32_t>(run >> 32);
}

std::uint32_t run_latest(Run run) {
    return static_cast<std::uint32_t>(run & 0xFFFFFFFFu);
}

// True when `now` lies more than `bound` after the reading `since`. The seconds wrap as a
// 32-bit field, so they are compared as a difference; a mark taken on another thread a moment
// after `now` was read counts as no time at all.
bool longer_than(Mark since, const Time_Type &now, const Time_Type &bound) {
    const auto seconds =
        static_cast<std::int32_t>(now.Seconds - static_cast<std::uint32_t>(since >> 32));
    const std::int64_t ns = static_cast<std::int64_t>(seconds) * NANOSECONDS_PER_SECOND +
                            static_cast<std::int64_t>(now.Nanoseconds) -
                            static_cast<std::int64_t>(since & 0xFFFFFFFFu);
    return ns > Time_Record_Ns(bound);
}

// A run that has lasted longer than the bound and whose latest failure is recent: the worker
// still fails at every try. A failure taken on the worker just after `now` was read gives a
// negative difference, which is recent.
bool failing_still(Run run, const Time_Type &now) {
    if (run == NO_RUN) {
        return false;
    }
    const auto sinceLatest = static_cast<std::int32_t>(milliseconds(now) - run_latest(run));
    const std::uint32_t length = run_latest(run) - run_first(run);
    return sinceLatest <= static_cast<std::int32_t>(BOUND_MS) && length > BOUND_MS;
}

} // namespace

void Mark_Work_Started(Liveness_Worker_Type Worker) {
    const auto i = static_cast<std::size_t>(Worker);
    arrived[i].store(false, std::memory_order_relaxed);
    failing[i].store(NO_RUN, std::memory_order_release);
    busySince[i].store(pack(elapsed_now()), std::memory_order_release);
}

void Mark_Work_Done(Liveness_Worker_Type Worker) {
    const auto i = static_cast<std::size_t>(Worker);
    arrived[i].store(false, std::memory_order_relaxed);
    failing[i].store(NO_RUN, std::memory_order_release);
    busySince[i].store(NO_MARK, std::memory_order_release);
}

void Mark_Work_Failed(Liveness_Worker_Type Worker) {
    const auto i = static_cast<std::size_t>(Worker);
    if (arrived[i].exchange(false, std::memory_order_relaxed)) {
        failing[i].store(NO_RUN, std::memory_order_release);
        return;
    }
    const std::uint32_t now = milliseconds(elapsed_now());
    // Only this worker writes its run, so a plain load and store are enough.
    const Run run = failing[i].load(std::memory_order_relaxed);
    const bool goesOn = run != NO_RUN && now - run_latest(run) <= BOUND_MS;
    const std::uint32_t first = goesOn ? run_first(run) : now;
    failing[i].store((static_cast<Run>(first) << 32) | now, std::memory_order_release);
}

void Mark_Work_Arrived(Liveness_Worker_Type Worker) {
    arrived[static_cast<std::size_t>(Worker)].store(true, std::memory_order_relaxed);
}

void Check_Liveness(Check_Liveness_Status_Type *Status) {
    // The marks first, then the clock: a mark seen here was taken before `now`.
    std::array<Mark, LIVENESS_WORKER_COUNT> marks{};
    std::array<Run, LIVENESS_WORKER_COUNT> runs{};
    for (std::size_t i = 0; i < marks.size(); ++i) {
        marks[i] = busySince[i].load(std::memory_order_acquire);
        runs[i] = failing[i].load(std::memory_order_acquire);
    }
    const Time_Type now = elapsed_now();

    *Status = Check_Liveness_OK;
    for (std::size_t i = 0; i < marks.size(); ++i) {
        if ((marks[i] != NO_MARK && longer_than(marks[i], now, LIVENESS_WORK_BOUND)) ||
            failing_still(runs[i], now)) {
            *Status = Check_Liveness_Worker_Stuck;
            return;
        }
    }
}
