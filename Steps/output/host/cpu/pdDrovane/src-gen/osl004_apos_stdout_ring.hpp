// The ring of standard output's unit and what its two other rooms share: the bounded buffer
// with its counters, the one drop-report policy, and the claim on descriptor 1 between the
// writer (or the thread that writes without it) and a thread that ends the process.
#pragma once

#include <sys/types.h>

#include <array>
#include <atomic>
#include <cstddef>
#include <ctime>

#include "osl004_apos_stdout.hpp"

namespace stdout_unit {

// Each byte is kept twice, at its place and one buffer size above it, so that whatever the
// buffer holds can be handed on in one piece from any place: a line that wraps around the end
// is never written in two parts, of which the second might then no longer fit. A power of two,
// so that a byte's place (its count modulo the size) goes on across the counters' wrap.
constexpr std::size_t RING_SIZE = STANDARD_OUTPUT_BUFFER_SIZE;
static_assert((RING_SIZE & (RING_SIZE - 1)) == 0, "the ring's size divides the counters' range");

constexpr std::size_t REPORT_LINE_SIZE = 96;
// How long a thread waits for room before it looks again whether the process is ending.
constexpr int STALL_POLL_MS = 100;

// Bytes ever queued and ever handed on: counters that wrap (32 bits on the target), so only
// their difference means anything, which is what the buffer holds. `queued` and the bytes below
// it are written under the lock; `handedOn` only by whoever holds descriptor 1 (the writer, the
// thread that writes without it, or the thread that ends the process once it has taken over),
// so producers never write into bytes that have not been handed on yet.
struct Ring {
    std::array<char, 2 * RING_SIZE> bytes;
    std::atomic<std::size_t> queued;
    std::atomic<std::size_t> handedOn;
    // The last byte handed on did not end a line.
    std::atomic<bool> lineOpen{false};
};
extern Ring ring;

std::size_t ring_used();
void put_locked(const char *text, std::size_t length);
// The lines from `from` to `end` (a text without its line end at the end counts as one).
unsigned lines_between(std::size_t from, std::size_t end);

// The drop-report policy. Lines dropped ever and lines reported ever: counters that wrap, whose
// difference is what the next report says. The difference saturates: after UINT_MAX lines
// dropped with no report between, further drops are not counted, and the report says
// "4294967295 lines dropped", meaning at least that many. Changed under the lock, or by the
// thread that ends the process once it has taken over; read by anyone.
void note_dropped(unsigned lines);
unsigned dropped_pending();
void note_reported(unsigned lines);
// "Standard output: N lines dropped, the reader was too slow\n", formatted by hand so that a
// crash's handler can form it too; after a line end first with `lineEndFirst`.
std::size_t format_report(std::array<char, REPORT_LINE_SIZE> &line, unsigned count,
                          bool lineEndFirst);
// Puts the report in only with room for it and for `following` more bytes, so that the line
// that made room is not dropped right after the report of the earlier drops.
// The ring holds one report at a time: while one is in it, the call puts nothing and says true.
bool put_report_locked(std::size_t following);
// Called by whoever hands on, with the new handed-on count: a report handed on counts as made.
void note_handed_on(std::size_t handedOn);
// For an end that drops the bytes from `from` to `end`: a report among them is taken back (its
// count stays due); returns the lines it took, 1 or 0.
unsigned take_back_report_held(std::size_t from, std::size_t end);

// Descriptor 1 is held for one write at a time; once a thread that ends the process has taken
// it over, nobody else writes any more and whoever tries waits for the end instead.
// `claimedHere` tells the taker that the claim it would wait for is its own thread's.
bool claim_descriptor();
void release_descriptor();
bool descriptor_claimed();
extern std::atomic<bool> takenOver;
extern thread_local bool claimedHere;
[[noreturn]] void wait_for_the_end();

timespec deadline_after(int limitMs);
// Milliseconds left until `deadline` (null: none), never more than `most`; 0 once it has passed.
int ms_left(const timespec *deadline, int most);

enum class Hand_On { Done, Ending, Late };
// Hands the buffer on up to the queued count `end`, waiting for room until `deadline` (null:
// none). A line that fails for good (a reader that has gone, a size limit) is lost, from where
// it stands to its end, and the next one is tried. `ownDescriptor`: the caller has taken
// descriptor 1 over; otherwise each write is claimed.
Hand_On hand_on_until(std::size_t end, const timespec *deadline, bool stopWhenEnding,
                      bool ownDescriptor);

// The end protocol's (osl004_apos_stdout_end.cpp) for the ring and its writer: whether an end
// by a signal was asked for, and the writer's part of it, which does not return.
bool end_requested();
[[noreturn]] void end_by_request();
// Set when the process is ending: every line offered from then on is dropped and counted.
extern std::atomic<bool> intakeClosed;
// Producers between their look at `intakeClosed` and the end of their put.
extern std::atomic<int> putting;
bool writer_running();
void wake_writer();
void take_lock();
void release_lock();

} // namespace stdout_unit
