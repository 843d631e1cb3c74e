// The ring and its writer thread, and the writes of the calling threads without it: one buffer
// and one drop-report policy for both.
#include "osl004_apos_stdout.hpp"

#include <pthread.h>
#include <sched.h>
#include <semaphore.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <ctime>

#include "bounded_format.hpp"
#include "counter_start.hpp"
#include "osl004_apos_stdout_ring.hpp"
#include "osl004_apos_stdout_stream.hpp"
#include "time_units.hpp"

namespace {

// Where the counters start, read once when they are made.
template <typename T> T counter_start() noexcept {
    return Counter_Start<T>();
}

} // namespace

namespace stdout_unit {

Ring ring{{}, {counter_start<std::size_t>()}, {counter_start<std::size_t>()}};
std::atomic<bool> takenOver{false};
thread_local bool claimedHere = false;
std::atomic<bool> intakeClosed{false};
std::atomic<int> putting{0};

namespace {

std::atomic<unsigned> droppedEver{counter_start<unsigned>()};
std::atomic<unsigned> reportedEver{counter_start<unsigned>()};
std::atomic<bool> writing{false};
// The one drop report the ring may hold: its count (0: none) and the queued count at its end.
// Its lines count as reported once it is handed on, not before: a report that an end drops
// with the bytes around it leaves its count due for the end's own report.
std::atomic<unsigned> reportInRing{0};
std::atomic<std::size_t> reportInRingEnd{0};

// Priority inheritance: a real-time thread that copies a line in is never held up behind the
// low-priority writer for longer than the writer's own copy of the counters. It is made before
// the first write, which comes long before the writer exists.
pthread_once_t lockOnce = PTHREAD_ONCE_INIT;
pthread_mutex_t lock;

void make_lock() {
    Make_Priority_Inheriting_Lock(&lock);
}

} // namespace

void take_lock() {
    pthread_once(&lockOnce, make_lock);
    pthread_mutex_lock(&lock);
}

void release_lock() {
    pthread_mutex_unlock(&lock);
}

std::size_t ring_used() {
    return ring.queued.load() - ring.handedOn.load();
}

void put_locked(const char *text, std::size_t length) {
    const std::size_t end = ring.queued.load();
    const std::size_t at = end % RING_SIZE;
    const std::size_t first = std::min(length, RING_SIZE - at);
    std::memcpy(ring.bytes.data() + at, text, first);
    std::memcpy(ring.bytes.data() + at + RING_SIZE, text, first);
    std::memcpy(ring.bytes.data(), text + first, length - first);
    std::memcpy(ring.bytes.data() + RING_SIZE, text + first, length - first);
    ring.queued.store(end + length);
}

unsigned lines_between(std::size_t from, std::size_t end) {
    const std::size_t length = std::min(end - from, RING_SIZE);
    const char *at = ring.bytes.data() + from % RING_SIZE;
    const auto lines = static_cast<unsigned>(std::count(at, at + length, '\n'));
    return lines + (length > 0 && at[length - 1] != '\n' ? 1U : 0U);
}

// Lock-free: an end's thread counts what it drops while producers still count theirs.
void note_dropped(unsigned lines) {
    unsigned ever = droppedEver.load();
    unsigned added = 0;
    do {
        added = std::min(lines, UINT_MAX - (ever - reportedEver.load()));
    } while (!droppedEver.compare_exchange_weak(ever, ever + added));
}

unsigned dropped_pending() {
    return droppedEver.load() - reportedEver.load();
}

void note_reported(unsigned lines) {
    reportedEver.fetch_add(lines);
}

std::size_t format_report(std::array<char, REPORT_LINE_SIZE> &line, unsigned count,
                          bool lineEndFirst) {
    static constexpr char HEAD[] = "Standard output: ";
    static constexpr char REST[] = " lines dropped, the reader was too slow\n";
    std::array<char, 12> digits{};
    std::size_t n = 0;
    do {
        digits[n++] = static_cast<char>('0' + count % 10);
        count /= 10;
    } while (count > 0);
    std::size_t length = 0;
    if (lineEndFirst) {
        line[length++] = '\n';
    }
    std::memcpy(line.data() + length, HEAD, sizeof HEAD - 1);
    length += sizeof HEAD - 1;
    while (n > 0) {
        line[length++] = digits[--n];
    }
    std::memcpy(line.data() + length, REST, sizeof REST - 1);
    return length + sizeof REST - 1;
}

bool put_report_locked(std::size_t following) {
    if (reportInRing.load() != 0) {
        return true; // that one goes first; the drops since wait for the next report
    }
    std::array<char, REPORT_LINE_SIZE> line;
    const unsigned count = dropped_pending();
    const std::size_t length = format_report(line, count, false);
    if (RING_SIZE - ring_used() < length + following) {
        return false;
    }
    put_locked(line.data(), length);
    reportInRingEnd.store(ring.queued.load());
    reportInRing.store(count);
    return true;
}

void note_handed_on(std::size_t handedOn) {
    const unsigned count = reportInRing.load();
    if (count != 0 && handedOn - reportInRingEnd.load() <= RING_SIZE) {
        note_reported(count);
        reportInRing.store(0);
    }
}

unsigned take_back_report_held(std::size_t from, std::size_t end) {
    const unsigned count = reportInRing.load();
    if (count == 0 || reportInRingEnd.load() - from > end - from) {
        return 0;
    }
    reportInRing.store(0);
    return 1;
}

bool claim_descriptor() {
    writing.store(true);
    if (takenOver.load()) {
        writing.store(false);
        return false;
    }
    claimedHere = true;
    return true;
}

void release_descriptor() {
    claimedHere = false;
    writing.store(false);
}

bool descriptor_claimed() {
    return writing.load();
}

[[noreturn]] void wait_for_the_end() {
    for (;;) {
        pause();
    }
}

timespec deadline_after(int limitMs) {
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return Timespec_After_Ms(now, limitMs);
}

int ms_left(const timespec *deadline, int most) {
    if (deadline == nullptr) {
        return most;
    }
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    const std::int64_t left = Timespec_Ms_Until(now, *deadline);
    return left <= 0 ? 0 : static_cast<int>(std::min<std::int64_t>(left, most));
}

Hand_On hand_on_until(std::size_t end, const timespec *deadline, bool stopWhenEnding,
                      bool ownDescriptor) {
    for (;;) {
        const std::size_t from = ring.handedOn.load();
        const std::size_t length = end - from;
        if (length == 0 || length > RING_SIZE) {
            return Hand_On::Done;
        }
        if (stopWhenEnding && end_requested()) {
            return Hand_On::Ending;
        }
        const char *at = ring.bytes.data() + from % RING_SIZE;
        if (!ownDescriptor && !claim_descriptor()) {
            wait_for_the_end();
        }
        const ssize_t written = Write_Stream_Now(STDOUT_FILENO, at, length);
        const int err = errno;
        if (written > 0) {
            ring.lineOpen.store(at[written - 1] != '\n');
            ring.handedOn.store(from + static_cast<std::size_t>(written));
            note_handed_on(from + static_cast<std::size_t>(written));
        } else if (!Stream_Has_No_Room(written, err) && err != EINTR) {
            const char *newline = static_cast<const char *>(std::memchr(at, '\n', length));
            ring.lineOpen.store(false);
            ring.handedOn.store(
                from + (newline == nullptr ? length : static_cast<std::size_t>(newline - at) + 1));
            note_handed_on(ring.handedOn.load());
        }
        if (!ownDescriptor) {
            release_descriptor();
        }
        if (Stream_Has_No_Room(written, err)) {
            const int wait = ms_left(deadline, STALL_POLL_MS);
            if (wait == 0) {
                return Hand_On::Late;
            }
            Wait_For_Stream_Room(STDOUT_FILENO, wait);
        }
    }
}

} // namespace stdout_unit

using namespace stdout_unit;

namespace {

constexpr std::size_t PRINT_LINE_SIZE = 512;

pthread_cond_t drained;
sem_t wake;
std::atomic<bool> writerRunning{false};
// What the writer thread takes once it runs, and what it runs first.
sigset_t writerTakes;
void (*writerPrepare)() = nullptr;

void make_writer_waits() {
    pthread_condattr_t condAttr;
    pthread_condattr_init(&condAttr);
    pthread_condattr_setclock(&condAttr, CLOCK_MONOTONIC);
    pthread_cond_init(&drained, &condAttr);
    pthread_condattr_destroy(&condAttr);
    sem_init(&wake, 0, 0);
}
pthread_once_t writerWaitsOnce = PTHREAD_ONCE_INIT;

// The writer's report of the drops: it changes what is queued and the count together, so like
// a write it is made only while nobody has taken descriptor 1 over (otherwise the writer waits
// for the end), and a thread that ends the process sees both changes or neither.
bool put_report_as_writer_locked() {
    if (!claim_descriptor()) {
        release_lock();
        wait_for_the_end();
    }
    const bool put = put_report_locked(0);
    release_descriptor();
    return put;
}

void hand_on_what_is_queued() {
    for (;;) {
        if (end_requested()) {
            end_by_request();
        }
        take_lock();
        if (ring_used() == 0 && !(dropped_pending() > 0 && put_report_as_writer_locked())) {
            pthread_cond_broadcast(&drained);
            release_lock();
            return;
        }
        const std::size_t end = ring.queued.load();
        release_lock();
        hand_on_until(end, nullptr, true, false);
    }
}

// The signals of a crash are never blocked on the writer: a fault there must run the crash's
// handler, which a blocked fault never does (the kernel ends the process at once).
void unblock_crash_signals(sigset_t &mask) {
    for (const int signal : PROCESS_CRASH_SIGNALS) {
        sigdelset(&mask, signal);
    }
}

void *writer(void *) {
    pthread_setname_np(pthread_self(), "stdout_writer");
    if (writerPrepare != nullptr) {
        writerPrepare();
    }
    // Started with every other signal blocked: a stop that came in the meantime is taken only
    // once the writer counts as running, so that the end it asks for drains what is held.
    while (!writerRunning.load()) {
        sem_wait(&wake);
    }
    // Then it takes the signals it was given (the stops, which the platform's own threads leave
    // to it) and the crashes, and no other: the timer signal must never land here.
    sigset_t mask;
    sigfillset(&mask);
    for (int signal = 1; signal < NSIG; ++signal) {
        if (sigismember(&writerTakes, signal) == 1) {
            sigdelset(&mask, signal);
        }
    }
    unblock_crash_signals(mask);
    pthread_sigmask(SIG_SETMASK, &mask, nullptr);
    for (;;) {
        hand_on_what_is_queued();
        // A stop signal interrupts the wait, and its handler posts `wake` as well.
        while (sem_wait(&wake) != 0 && !end_requested()) {
        }
    }
    return nullptr;
}

// Without the writer: hands on what the reader has room for now, waiting for nothing.
void hand_on_now_locked() {
    const timespec now = deadline_after(0);
    hand_on_until(ring.queued.load(), &now, false, false);
}

// Without the writer a text goes into the ring and out at once, as far as the reader takes it:
// what it took only in part stays and goes out before anything else (so that no line is cut by
// the next one); one it took nothing of is taken back out and counted as dropped.
bool put_through_locked(const char *text, std::size_t length, bool addLineEnd) {
    const std::size_t mark = ring.queued.load();
    put_locked(text, length);
    if (addLineEnd) {
        put_locked("\n", 1);
    }
    hand_on_now_locked();
    if (ring.handedOn.load() == mark) {
        ring.queued.store(mark);
        return false;
    }
    return true;
}

// Without the writer: the drop report, once nothing of an earlier text is left, through the
// same ring and the same policy as the writer's.
void report_through_locked() {
    if (ring_used() == 0 && dropped_pending() > 0) {
        std::array<char, REPORT_LINE_SIZE> line;
        const unsigned count = dropped_pending();
        if (put_through_locked(line.data(), format_report(line, count, false), false)) {
            note_reported(count);
        }
    }
}

// Without the writer: the rest of an earlier text and the drop report go first, and the text
// goes only behind them.
void write_direct_locked(const char *text, std::size_t length, bool addLineEnd) {
    const std::size_t total = length + (addLineEnd ? 1 : 0);
    if (total > STANDARD_OUTPUT_DIRECT_TEXT_SIZE) {
        note_dropped(1);
        return;
    }
    hand_on_now_locked();
    report_through_locked();
    if (ring_used() > 0 || dropped_pending() > 0 || !put_through_locked(text, length, addLineEnd)) {
        note_dropped(1);
    }
}

void write_output(const char *text, std::size_t length, bool addLineEnd) {
    take_lock();
    // Between this mark and its release, a thread that ends the process waits for the put.
    putting.fetch_add(1);
    if (intakeClosed.load()) {
        note_dropped(1);
        putting.fetch_sub(1);
        release_lock();
        return;
    }
    if (!writerRunning.load()) {
        write_direct_locked(text, length, addLineEnd);
        putting.fetch_sub(1);
        release_lock();
        return;
    }
    const std::size_t total = length + (addLineEnd ? 1 : 0);
    const bool wasEmpty = ring_used() == 0;
    bool fits = RING_SIZE - ring_used() >= total;
    if (fits && dropped_pending() > 0) {
        fits = put_report_locked(total);
    }
    if (fits) {
        put_locked(text, length);
        if (addLineEnd) {
            put_locked("\n", 1);
        }
    } else {
        note_dropped(1);
    }
    putting.fetch_sub(1);
    release_lock();
    // An idle writer is woken for a drop too, so that its report is not left for the next line.
    if (wasEmpty) {
        sem_post(&wake);
    }
}

} // namespace

namespace stdout_unit {

bool writer_running() {
    return writerRunning.load();
}

void wake_writer() {
    sem_post(&wake);
}

} // namespace stdout_unit

void Write_Standard_Output(const char *text, std::size_t length) {
    write_output(text, length, false);
}

void Write_Standard_Output_Line(const char *text, std::size_t length) {
    if (length > 0) {
        write_output(text, length, text[length - 1] != '\n');
    }
}

void Write_Standard_Output_Text(const char *text) {
    Write_Standard_Output(text, std::strlen(text));
}

// A C varargs function, so that the format attribute has the compiler check every format
// against its arguments, as it does for printf.
// NOLINTNEXTLINE(cert-dcl50-cpp)
void Print_Standard_Output(const char *format, ...) {
    va_list args;
    va_start(args, format);
    Print_Standard_Output_V(format, args);
    va_end(args);
}

void Print_Standard_Output_V(const char *format, va_list args) {
    std::array<char, PRINT_LINE_SIZE> line;
    const int wanted = std::vsnprintf(line.data(), line.size(), format, args);
    const std::size_t length = Bounded_Length(wanted, line.size());
    if (length > 0) {
        Write_Standard_Output(line.data(), length);
    }
}

bool Start_Standard_Output_Writer(const sigset_t *takes, void (*prepare)()) {
    pthread_once(&lockOnce, make_lock);
    pthread_once(&writerWaitsOnce, make_writer_waits);
    sigemptyset(&writerTakes);
    if (takes != nullptr) {
        writerTakes = *takes;
    }
    writerPrepare = prepare;
    pthread_attr_t attr;
    pthread_attr_init(&attr);
    pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
    pthread_attr_setstacksize(&attr, STANDARD_OUTPUT_WRITER_STACK_SIZE);
    pthread_attr_setschedpolicy(&attr, SCHED_FIFO);
    pthread_attr_setinheritsched(&attr, PTHREAD_EXPLICIT_SCHED);
    sched_param param{};
    param.sched_priority = sched_get_priority_min(SCHED_FIFO);
    pthread_attr_setschedparam(&attr, &param);

    sigset_t all;
    sigset_t previous;
    sigfillset(&all);
    unblock_crash_signals(all);
    pthread_sigmask(SIG_SETMASK, &all, &previous);
    pthread_t handle{};
    int rc = pthread_create(&handle, &attr, writer, nullptr);
    if (rc == EPERM) {
        Print_Standard_Output("ERROR %d - pthread_create\n", rc);
        sched_param other{};
        pthread_attr_setschedpolicy(&attr, SCHED_OTHER);
        pthread_attr_setschedparam(&attr, &other);
        rc = pthread_create(&handle, &attr, writer, nullptr);
    }
    pthread_sigmask(SIG_SETMASK, &previous, nullptr);
    pthread_attr_destroy(&attr);
    if (rc != 0) {
        Print_Standard_Output("ERROR %d - pthread_create\n", rc);
        Write_Standard_Output_Text(
            "Standard output: no writer thread, a line the reader has no room for is dropped\n");
        return false;
    }
    take_lock();
    // What the reader took only in part, and a drop count, carry over.
    writerRunning.store(true);
    release_lock();
    sem_post(&wake);
    return true;
}

void Drain_Standard_Output(int limitMs) {
    const timespec deadline = deadline_after(limitMs);
    if (!writerRunning.load()) {
        for (;;) {
            take_lock();
            hand_on_now_locked();
            report_through_locked();
            const bool done = ring_used() == 0 && dropped_pending() == 0;
            release_lock();
            const int wait = done ? 0 : ms_left(&deadline, STALL_POLL_MS);
            if (wait == 0) {
                return;
            }
            Wait_For_Stream_Room(STDOUT_FILENO, wait);
        }
    }
    take_lock();
    while (ring_used() > 0 || dropped_pending() > 0) {
        if (pthread_cond_timedwait(&drained, &lock, &deadline) == ETIMEDOUT) {
            break;
        }
    }
    release_lock();
}
