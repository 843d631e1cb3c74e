// The end and crash protocol of standard output: whoever ends the process (the writer for a
// stop, the thread of a crash or of the program's own end otherwise) closes the intake, hands
// on what is held while the bound allows, counts what it could not hand on and writes the drop
// report last, so that no end loses a line without counting it.
#include <time.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <cstring>

#include "osl004_apos_stdout.hpp"
#include "osl004_apos_stdout_ring.hpp"
#include "osl004_apos_stdout_stream.hpp"
#include "time_units.hpp"

using namespace stdout_unit;

namespace {

// The share of an end's bound kept for the rest of the line in progress and the report.
constexpr int REPORT_SHARE_DIVISOR = 4;
// How much longer than the bound a second thread that ends the process waits for the first to
// end it, so that the first, which is within its bound, always does.
constexpr int SECOND_END_WAIT_BEYOND_MS = 1000;

// The end by a signal: the writer reads the request at its next look.
std::atomic<int> endSignal{0};
std::atomic<int> endLimitMs{0};
std::atomic<void (*)(int)> endAction{nullptr};

// This thread took descriptor 1 over to end the process (and may be interrupted by its own
// second crash).
thread_local bool endingHere = false;

// The rest of a line part of which is out, so that what follows starts a line.
void finish_open_line(const timespec *deadline, bool ownDescriptor) {
    if (!ring.lineOpen.load()) {
        return;
    }
    const std::size_t from = ring.handedOn.load();
    const std::size_t length = ring.queued.load() - from;
    const char *at = ring.bytes.data() + from % RING_SIZE;
    const auto *newline = static_cast<const char *>(std::memchr(at, '\n', length));
    const std::size_t rest =
        newline == nullptr ? length : static_cast<std::size_t>(newline - at) + 1;
    hand_on_until(from + rest, deadline, false, ownDescriptor);
}

// What is still held (and what a put that came late added) is dropped and counted.
void drop_what_is_held(bool ownDescriptor) {
    if (!ownDescriptor && !claim_descriptor()) {
        wait_for_the_end();
    }
    const std::size_t from = ring.handedOn.load();
    const std::size_t end = ring.queued.load();
    if (end != from) {
        const unsigned reportLines = take_back_report_held(from, end);
        note_dropped(lines_between(from, end) - reportLines);
        ring.handedOn.store(end);
    }
    if (!ownDescriptor) {
        release_descriptor();
    }
}

void write_report_now(const timespec *deadline, bool ownDescriptor) {
    const unsigned count = dropped_pending();
    if (count == 0) {
        return;
    }
    std::array<char, REPORT_LINE_SIZE> line;
    const std::size_t length = format_report(line, count, ring.lineOpen.load());
    std::size_t done = 0;
    while (done < length) {
        if (!ownDescriptor && !claim_descriptor()) {
            wait_for_the_end();
        }
        const ssize_t written = Write_Stream_Now(STDOUT_FILENO, line.data() + done, length - done);
        const int err = errno;
        if (!ownDescriptor) {
            release_descriptor();
        }
        if (written > 0) {
            done += static_cast<std::size_t>(written);
        } else if (written < 0 && err == EINTR) {
            continue;
        } else if (!Stream_Has_No_Room(written, err)) {
            return;
        } else {
            const int wait = ms_left(deadline, STALL_POLL_MS);
            if (wait == 0) {
                return;
            }
            Wait_For_Stream_Room(STDOUT_FILENO, wait);
        }
    }
    note_reported(count);
}

// With the intake closed: hands on what is held until a share of the bound before its end,
// then only the rest of the line in progress; counts what is left, and writes the report last.
void finish(int limitMs, bool ownDescriptor) {
    const timespec deadline = deadline_after(limitMs);
    const timespec handOnBy = deadline_after(limitMs - limitMs / REPORT_SHARE_DIVISOR);
    if (hand_on_until(ring.queued.load(), &handOnBy, false, ownDescriptor) != Hand_On::Done) {
        finish_open_line(&deadline, ownDescriptor);
    }
    drop_what_is_held(ownDescriptor);
    write_report_now(&deadline, ownDescriptor);
}

// Takes descriptor 1 over from the writer (or the thread writing without it) and finishes. Of
// several threads that end the process together the first does it, and the others wait for
// it to end the process.
void take_over_and_finish(int limitMs) {
    if (takenOver.exchange(true)) {
        if (endingHere) {
            return; // this thread's own end, interrupted by its second crash
        }
        const timespec until = deadline_after(limitMs + SECOND_END_WAIT_BEYOND_MS);
        while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &until, nullptr) == EINTR) {
        }
        return;
    }
    endingHere = true;
    intakeClosed.store(true);
    // The one write or report under way, and a put that has begun (unless it is this thread's
    // own: the crash may have come in either), end first, within a share of the bound.
    const timespec settleBy = deadline_after(STALL_POLL_MS);
    while (((descriptor_claimed() && !claimedHere) || putting.load() > 0) &&
           ms_left(&settleBy, 1) > 0) {
        const timespec pauseFor{0, NANOSECONDS_PER_MILLISECOND};
        nanosleep(&pauseFor, nullptr);
    }
    finish(limitMs - STALL_POLL_MS, true);
}

} // namespace

namespace stdout_unit {

bool end_requested() {
    return endSignal.load() != 0;
}

[[noreturn]] void end_by_request() {
    const int signal = endSignal.load();
    take_lock();
    intakeClosed.store(true);
    release_lock();
    finish(endLimitMs.load(), false);
    endAction.load()(signal);
    _exit(128 + signal);
}

} // namespace stdout_unit

bool Request_Standard_Output_End(int signal, int limitMs, void (*end)(int signal)) {
    if (!writer_running()) {
        return false;
    }
    int none = 0;
    if (endSignal.load() == 0) {
        endLimitMs.store(limitMs);
        endAction.store(end);
        if (endSignal.compare_exchange_strong(none, signal)) {
            wake_writer();
        }
    }
    return true;
}

void Write_Standard_Output_After_Crash(int limitMs) {
    take_over_and_finish(limitMs);
}

void Finish_Standard_Output(int limitMs) {
    take_over_and_finish(limitMs);
}
