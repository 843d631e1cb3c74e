#include "osl004_apos_stdout.hpp"

#include <fcntl.h>
#include <limits.h>
#include <poll.h>
#include <pthread.h>
#include <sched.h>
#include <semaphore.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

namespace {

constexpr std::size_t PRINT_LINE_SIZE = 512;
constexpr std::size_t REPORT_LINE_SIZE = 96;
// How long the writer waits for room before it looks again whether the process is ending.
constexpr int STALL_POLL_MS = 100;
constexpr long NS_PER_MS = 1000000L;
constexpr long NS_PER_S = 1000000000L;

// Bytes ever queued and ever handed on; their difference is what the buffer holds. `queued`
// and the bytes below it are written under `lock`; `handedOn` only by whoever writes the buffer
// out (the writer, or the crash handler once the writer has stopped), so producers never write
// into bytes that have not been handed on yet.
//
// Each byte is kept twice, at its place and one buffer size above it, so that whatever the
// buffer holds can be handed on in one piece from any place: a line that wraps around the end
// is never written in two parts, of which the second might then no longer fit.
constexpr std::size_t RING_SIZE = STANDARD_OUTPUT_BUFFER_SIZE;
std::array<char, 2 * RING_SIZE> ring;
std::atomic<std::size_t> queued{0};
std::atomic<std::size_t> handedOn{0};
// Lines dropped since the last report; changed under `lock`, read by the crash handler.
std::atomic<unsigned> dropped{0};
// Set when the process is ending: every line offered from then on is dropped and counted.
bool intakeClosed = false;

// Without the writer: the rest of a text that the reader took only in part, which goes out
// before anything else so that no line is cut by the next one.
std::array<char, STANDARD_OUTPUT_DIRECT_TEXT_SIZE> tail;
std::size_t tailLength = 0;

// Priority inheritance: a real-time thread that copies a line in is never held up behind the
// low-priority writer for longer than the writer's own copy of the counters. It is made before
// the first write, which comes long before the writer exists.
pthread_once_t lockOnce = PTHREAD_ONCE_INIT;
pthread_mutex_t lock;
pthread_cond_t drained;
sem_t wake;
std::atomic<bool> writerRunning{false};
// What the writer thread takes once it runs, and what it runs first.
sigset_t writerTakes;
void (*writerPrepare)() = nullptr;
// Standard error is written by the calling thread, one line at a time under a lock of its own.
pthread_mutex_t errorLock;

// The end by a signal: the writer reads the request at its next look.
std::atomic<int> endSignal{0};
std::atomic<int> endLimitMs{0};
std::atomic<void (*)(int)> endAction{nullptr};

// A crash: the writer gives up descriptor 1 to the crash handler between two writes. Of
// several crashing threads, the first one writes.
std::atomic<bool> crashed{false};
std::atomic<bool> writing{false};
thread_local bool onWriterThread = false;
thread_local bool crashingHere = false;

void make_lock() {
    pthread_mutexattr_t mutexAttr;
    pthread_mutexattr_init(&mutexAttr);
    pthread_mutexattr_setprotocol(&mutexAttr, PTHREAD_PRIO_INHERIT);
    pthread_mutex_init(&lock, &mutexAttr);
    pthread_mutex_init(&errorLock, &mutexAttr);
    pthread_mutexattr_destroy(&mutexAttr);
    pthread_condattr_t condAttr;
    pthread_condattr_init(&condAttr);
    pthread_condattr_setclock(&condAttr, CLOCK_MONOTONIC);
    pthread_cond_init(&drained, &condAttr);
    pthread_condattr_destroy(&condAttr);
    sem_init(&wake, 0, 0);
}

void take_lock() {
    pthread_once(&lockOnce, make_lock);
    pthread_mutex_lock(&lock);
}

std::size_t used() {
    return queued.load() - handedOn.load();
}

void put_locked(const char *text, std::size_t length) {
    const std::size_t end = queued.load();
    const std::size_t at = end % RING_SIZE;
    const std::size_t first = std::min(length, RING_SIZE - at);
    std::memcpy(ring.data() + at, text, first);
    std::memcpy(ring.data() + at + RING_SIZE, text, first);
    std::memcpy(ring.data(), text + first, length - first);
    std::memcpy(ring.data() + RING_SIZE, text + first, length - first);
    queued.store(end + length);
}

// What a formatted text of `wanted` characters leaves in a buffer of `size`: none after a
// failed format, at most size - 1 when it was cut.
std::size_t text_length(int wanted, std::size_t size) {
    return wanted < 0 ? 0 : std::min(static_cast<std::size_t>(wanted), size - 1);
}

// "Standard output: N lines dropped, the reader was too slow\n", formatted by hand so that the
// crash handler can form it too.
std::size_t format_report(std::array<char, REPORT_LINE_SIZE> &line, unsigned count) {
    static constexpr char HEAD[] = "Standard output: ";
    static constexpr char REST[] = " lines dropped, the reader was too slow\n";
    std::array<char, 12> digits{};
    std::size_t n = 0;
    do {
        digits[n++] = static_cast<char>('0' + count % 10);
        count /= 10;
    } while (count > 0);
    std::size_t length = 0;
    std::memcpy(line.data(), HEAD, sizeof HEAD - 1);
    length += sizeof HEAD - 1;
    while (n > 0) {
        line[length++] = digits[--n];
    }
    std::memcpy(line.data() + length, REST, sizeof REST - 1);
    return length + sizeof REST - 1;
}

// The report goes in only with room for it and for `following` more bytes, so that the line
// that made room is not dropped right after the report of the earlier drops.
bool put_report_locked(std::size_t following) {
    std::array<char, REPORT_LINE_SIZE> line;
    const std::size_t length = format_report(line, dropped.load());
    if (RING_SIZE - used() < length + following) {
        return false;
    }
    put_locked(line.data(), length);
    dropped.store(0);
    return true;
}

// The longest start of `text` that ends a line and is at most `room` bytes; all of it when it
// fits, `room` bytes of a line longer than that, none when `wholeOnly` and no line ends in room.
std::size_t whole_lines(const char *text, std::size_t length, std::size_t room, bool wholeOnly) {
    if (length <= room) {
        return length;
    }
    for (std::size_t i = room; i > 0; --i) {
        if (text[i - 1] == '\n') {
            return i;
        }
    }
    return wholeOnly ? 0 : room;
}

// What a size limit on the file leaves room for: whole lines only, so the file never ends in
// part of a line.
std::size_t fit_file_limit(int fd, const char *text, std::size_t length, const struct stat &st) {
    rlimit limit{};
    if (getrlimit(RLIMIT_FSIZE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY) {
        return length;
    }
    const int flags = fcntl(fd, F_GETFL);
    const off_t at = flags >= 0 && (flags & O_APPEND) != 0 ? st.st_size : lseek(fd, 0, SEEK_CUR);
    if (at < 0) {
        return length;
    }
    const auto room =
        static_cast<rlim_t>(at) >= limit.rlim_cur
            ? std::size_t{0}
            : static_cast<std::size_t>(std::min<rlim_t>(limit.rlim_cur - static_cast<rlim_t>(at),
                                                        static_cast<rlim_t>(length)));
    return whole_lines(text, length, room, true);
}

// A non-blocking description of what a standard stream is (a pipe, FIFO or terminal), of this
// process's own, so that the one the stream shares with other processes (a shell's terminal)
// stays blocking for them. Opened at the first write, and again when the stream changes.
struct Twin {
    const char *path; // the stream as /proc names it: open() takes no formatted path in a crash
    int stream;
    int fd = -1;
    bool own = false;
    dev_t dev = 0;
    ino_t ino = 0;
};
Twin outTwin{"/proc/self/fd/1", STDOUT_FILENO};
Twin errTwin{"/proc/self/fd/2", STDERR_FILENO};

// Where no description of its own can be opened (no /proc, another user's pipe or terminal),
// the stream's own is returned as it is: making it non-blocking would change it for every other
// process that shares it (the shell of a terminal, the other writers of a pipe), so write_now
// asks it for room first instead.
int nonblocking_twin(Twin &twin, const struct stat &st) {
    if (twin.fd >= 0 && (twin.dev != st.st_dev || twin.ino != st.st_ino)) {
        if (twin.own) {
            close(twin.fd);
        }
        twin.fd = -1;
    }
    if (twin.fd < 0) {
        twin.fd = open(twin.path, O_WRONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
        twin.own = twin.fd >= 0;
        twin.dev = st.st_dev;
        twin.ino = st.st_ino;
    }
    if (twin.own) {
        return twin.fd;
    }
    twin.fd = twin.stream;
    return twin.stream;
}

// One write to a standard stream that never waits for its reader: a socket is sent to without
// waiting; a pipe, FIFO or terminal gets at most PIPE_BUF bytes ending a line, which a pipe
// takes whole or not at all, through a non-blocking description; a file is written as far as
// its size limit allows whole lines. Returns what write() returns; EAGAIN when there is no
// room. Async-signal-safe.
ssize_t write_now(Twin &twin, const char *text, std::size_t length) {
    struct stat st {};
    if (fstat(twin.stream, &st) != 0) {
        return -1;
    }
    if (S_ISSOCK(st.st_mode)) {
        return send(twin.stream, text, length, MSG_DONTWAIT | MSG_NOSIGNAL);
    }
    if (S_ISREG(st.st_mode) || S_ISBLK(st.st_mode)) {
        const std::size_t fits = fit_file_limit(twin.stream, text, length, st);
        if (fits == 0) {
            errno = EFBIG;
            return -1;
        }
        return write(twin.stream, text, fits);
    }
    const int fd = nonblocking_twin(twin, st);
    if (fd == twin.stream) {
        // A pipe with room for PIPE_BUF bytes, or a terminal with room in its buffer, takes one
        // write of at most that size without waiting; only another writer racing this one for
        // the same room could still make it wait.
        pollfd p{twin.stream, POLLOUT, 0};
        if (poll(&p, 1, 0) != 1 || (p.revents & POLLOUT) == 0) {
            errno = EAGAIN;
            return -1;
        }
    }
    return write(fd, text, whole_lines(text, length, PIPE_BUF, false));
}

ssize_t write_now(const char *text, std::size_t length) {
    return write_now(outTwin, text, length);
}

bool no_room(ssize_t written, int err) {
    return written == 0 || (written < 0 && (err == EAGAIN || err == EWOULDBLOCK));
}

timespec deadline_after(int limitMs) {
    timespec at{};
    clock_gettime(CLOCK_MONOTONIC, &at);
    at.tv_sec += limitMs / 1000;
    at.tv_nsec += static_cast<long>(limitMs % 1000) * NS_PER_MS;
    if (at.tv_nsec >= NS_PER_S) {
        at.tv_sec += 1;
        at.tv_nsec -= NS_PER_S;
    }
    return at;
}

// Milliseconds left until `deadline` (null: none), never more than `most`; 0 once it has passed.
int ms_left(const timespec *deadline, int most) {
    if (deadline == nullptr) {
        return most;
    }
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    const long long left = (static_cast<long long>(deadline->tv_sec) - now.tv_sec) * 1000LL +
                           (deadline->tv_nsec - now.tv_nsec) / NS_PER_MS;
    return left <= 0 ? 0 : static_cast<int>(std::min<long long>(left, most));
}

// The writer holds descriptor 1 for one write at a time (or the queue for one report); once a
// crash has begun it writes no more and waits for the end, so the crash handler's bytes are
// never mixed with its own.
bool claim_descriptor() {
    writing.store(true);
    if (crashed.load()) {
        writing.store(false);
        return false;
    }
    return true;
}

[[noreturn]] void wait_for_the_end() {
    for (;;) {
        pause();
    }
}

enum class Hand_On { Done, Ending, Late };

// Hands the buffer on up to the queued count `end`. A line that fails for good (a reader that
// has gone, a size limit) is lost, from where it stands to its end, and the next one is tried.
// `ownDescriptor` is false for the writer, which shares descriptor 1 with a crash handler.
Hand_On hand_on_until(std::size_t end, const timespec *deadline, bool stopWhenEnding,
                      bool ownDescriptor) {
    for (;;) {
        const std::size_t from = handedOn.load();
        if (from >= end) {
            return Hand_On::Done;
        }
        if (stopWhenEnding && endSignal.load() != 0) {
            return Hand_On::Ending;
        }
        const std::size_t at = from % RING_SIZE;
        const std::size_t length = end - from;
        if (!ownDescriptor && !claim_descriptor()) {
            wait_for_the_end();
        }
        const ssize_t written = write_now(ring.data() + at, length);
        const int err = errno;
        if (written > 0) {
            handedOn.store(from + static_cast<std::size_t>(written));
        } else if (!no_room(written, err) && err != EINTR) {
            const char *newline =
                static_cast<const char *>(std::memchr(ring.data() + at, '\n', length));
            handedOn.store(from +
                           (newline == nullptr
                                ? length
                                : static_cast<std::size_t>(newline - (ring.data() + at)) + 1));
        }
        if (!ownDescriptor) {
            writing.store(false);
        }
        if (no_room(written, err)) {
            const int wait = ms_left(deadline, STALL_POLL_MS);
            if (wait == 0) {
                return Hand_On::Late;
            }
            pollfd p{STDOUT_FILENO, POLLOUT, 0};
            poll(&p, 1, wait);
        }
    }
}

// The writer's report of the drops: it changes what is queued and the count together, so like
// a write it is made only while no crash has begun (otherwise the writer waits for the end),
// and a crash's handler, which takes no lock, sees both changes or neither.
bool put_report_as_writer_locked() {
    if (!claim_descriptor()) {
        pthread_mutex_unlock(&lock);
        wait_for_the_end();
    }
    const bool put = put_report_locked(0);
    writing.store(false);
    return put;
}

[[noreturn]] void end_by_request() {
    const int signal = endSignal.load();
    const timespec deadline = deadline_after(endLimitMs.load());
    take_lock();
    intakeClosed = true;
    std::size_t end = queued.load();
    pthread_mutex_unlock(&lock);
    if (hand_on_until(end, &deadline, false, false) == Hand_On::Done) {
        // The report counts what was dropped before and what was offered since the stop.
        take_lock();
        if (dropped.load() > 0) {
            put_report_as_writer_locked();
        }
        end = queued.load();
        pthread_mutex_unlock(&lock);
        hand_on_until(end, &deadline, false, false);
    }
    endAction.load()(signal);
    _exit(128 + signal);
}

void hand_on_what_is_queued() {
    for (;;) {
        if (endSignal.load() != 0) {
            end_by_request();
        }
        take_lock();
        if (used() == 0 && !(dropped.load() > 0 && put_report_as_writer_locked())) {
            pthread_cond_broadcast(&drained);
            pthread_mutex_unlock(&lock);
            return;
        }
        const std::size_t end = queued.load();
        pthread_mutex_unlock(&lock);
        hand_on_until(end, nullptr, true, false);
    }
}

void *writer(void *) {
    onWriterThread = true;
    pthread_setname_np(pthread_self(), "stdout_writer");
    if (writerPrepare != nullptr) {
        writerPrepare();
    }
    // Started with every signal blocked: a stop that came in the meantime is taken only once
    // the writer counts as running, so that the end it asks for drains what is held.
    while (!writerRunning.load()) {
        sem_wait(&wake);
    }
    // Then it takes the signals it was given (the stops, which the platform's own threads leave
    // to it) and no other: the timer signal must never land here.
    sigset_t mask;
    sigfillset(&mask);
    for (int signal = 1; signal < NSIG; ++signal) {
        if (sigismember(&writerTakes, signal) == 1) {
            sigdelset(&mask, signal);
        }
    }
    pthread_sigmask(SIG_SETMASK, &mask, nullptr);
    for (;;) {
        hand_on_what_is_queued();
        // A stop signal interrupts the wait, and its handler posts `wake` as well.
        while (sem_wait(&wake) != 0 && endSignal.load() == 0) {
        }
    }
    return nullptr;
}

enum class Put { Written, No_Room, Failed };

// Without the writer: one write of a whole text; what the reader took only in part is kept in
// `tail` and goes out first next time.
Put put_direct_locked(const char *text, std::size_t length) {
    ssize_t written = 0;
    do {
        written = write_now(text, length);
    } while (written < 0 && errno == EINTR);
    if (no_room(written, errno)) {
        return Put::No_Room;
    }
    if (written < 0) {
        return Put::Failed;
    }
    tailLength = length - static_cast<std::size_t>(written);
    std::memcpy(tail.data(), text + written, tailLength);
    return Put::Written;
}

// True when nothing of an earlier text is left to write.
bool flush_tail_locked() {
    if (tailLength == 0) {
        return true;
    }
    const ssize_t written = write_now(tail.data(), tailLength);
    if (written > 0) {
        tailLength -= static_cast<std::size_t>(written);
        std::memmove(tail.data(), tail.data() + written, tailLength);
    } else if (!no_room(written, errno) && errno != EINTR) {
        tailLength = 0; // the reader has gone
    }
    return tailLength == 0;
}

// Writes the drop report if one is due; false when it is due and the reader has no room yet.
bool report_direct_locked() {
    if (dropped.load() == 0) {
        return true;
    }
    std::array<char, REPORT_LINE_SIZE> line;
    const std::size_t length = format_report(line, dropped.load());
    if (put_direct_locked(line.data(), length) == Put::No_Room) {
        return false;
    }
    dropped.store(0);
    return tailLength == 0;
}

// Without the writer, at an end: the rest of a text and the drop report, as the reader makes
// room, until `deadline`. The lock is held for each attempt, not for the waits between them;
// a crash takes none (async-signal-safe then).
void finish_direct(const timespec *deadline, bool locking) {
    for (;;) {
        if (locking) {
            take_lock();
        }
        const bool done = flush_tail_locked() && report_direct_locked();
        if (locking) {
            pthread_mutex_unlock(&lock);
        }
        const int wait = done ? 0 : ms_left(deadline, STALL_POLL_MS);
        if (wait == 0) {
            return;
        }
        pollfd p{STDOUT_FILENO, POLLOUT, 0};
        poll(&p, 1, wait);
    }
}

// A text and the line end it may need are written in one piece, so that the reader gets the
// two together or neither.
void write_direct_locked(const char *text, std::size_t length, bool addLineEnd) {
    std::array<char, STANDARD_OUTPUT_DIRECT_TEXT_SIZE> line;
    const std::size_t total = length + (addLineEnd ? 1 : 0);
    if (total > line.size() || !flush_tail_locked() || !report_direct_locked()) {
        dropped.fetch_add(1);
        return;
    }
    if (addLineEnd) {
        std::memcpy(line.data(), text, length);
        line[length] = '\n';
        text = line.data();
    }
    if (put_direct_locked(text, total) == Put::No_Room) {
        dropped.fetch_add(1);
    }
}

void write_output(const char *text, std::size_t length, bool addLineEnd) {
    take_lock();
    if (!writerRunning.load()) {
        write_direct_locked(text, length, addLineEnd);
        pthread_mutex_unlock(&lock);
        return;
    }
    const std::size_t total = length + (addLineEnd ? 1 : 0);
    const bool wasEmpty = used() == 0;
    bool fits = !intakeClosed && RING_SIZE - used() >= total;
    if (fits && dropped.load() > 0) {
        fits = put_report_locked(total);
    }
    if (fits) {
        put_locked(text, length);
        if (addLineEnd) {
            put_locked("\n", 1);
        }
    } else {
        dropped.fetch_add(1);
    }
    pthread_mutex_unlock(&lock);
    // An idle writer is woken for a drop too, so that its report is not left for the next line.
    if (wasEmpty) {
        sem_post(&wake);
    }
}

} // namespace

void Write_Standard_Output(const char *text, std::size_t length) {
    write_output(text, length, false);
}

void Write_Standard_Output_Line(const char *text, std::size_t length) {
    if (length > 0) {
        write_output(text, length, text[length - 1] != '\n');
    }
}

void Write_Standard_Error(const char *text, std::size_t length) {
    pthread_once(&lockOnce, make_lock);
    pthread_mutex_lock(&errorLock);
    ssize_t written = 0;
    do {
        written = write_now(errTwin, text, length);
    } while (written < 0 && errno == EINTR);
    pthread_mutex_unlock(&errorLock);
}

void Write_Standard_Output_Text(const char *text) {
    Write_Standard_Output(text, std::strlen(text));
}

// A C varargs function, so that the format attribute has the compiler check every format
// against its arguments, as it does for printf.
// NOLINTNEXTLINE(cert-dcl50-cpp)
void Print_Standard_Output(const char *format, ...) {
    std::array<char, PRINT_LINE_SIZE> line;
    va_list args;
    va_start(args, format);
    const int wanted = std::vsnprintf(line.data(), line.size(), format, args);
    va_end(args);
    const std::size_t length = text_length(wanted, line.size());
    if (length > 0) {
        Write_Standard_Output(line.data(), length);
    }
}

bool Start_Standard_Output_Writer(const sigset_t *takes, void (*prepare)()) {
    pthread_once(&lockOnce, make_lock);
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
    // The rest of a text that went out in part comes first; a drop count carries over.
    put_locked(tail.data(), tailLength);
    tailLength = 0;
    writerRunning.store(true);
    pthread_mutex_unlock(&lock);
    sem_post(&wake);
    return true;
}

void Drain_Standard_Output(int limitMs) {
    const timespec deadline = deadline_after(limitMs);
    if (!writerRunning.load()) {
        finish_direct(&deadline, true);
        return;
    }
    take_lock();
    while (used() > 0 || dropped.load() > 0) {
        if (pthread_cond_timedwait(&drained, &lock, &deadline) == ETIMEDOUT) {
            break;
        }
    }
    pthread_mutex_unlock(&lock);
}

bool Request_Standard_Output_End(int signal, int limitMs, void (*end)(int signal)) {
    if (!writerRunning.load()) {
        return false;
    }
    int none = 0;
    if (endSignal.load() == 0) {
        endLimitMs.store(limitMs);
        endAction.store(end);
        if (endSignal.compare_exchange_strong(none, signal)) {
            sem_post(&wake);
        }
    }
    return true;
}

void Write_Standard_Output_After_Crash(int limitMs) {
    const timespec deadline = deadline_after(limitMs);
    if (crashed.exchange(true)) {
        // Another crash is writing what is held and then ends the process; this thread waits
        // for that within the bound, unless the other crash is its own, interrupted here.
        while (!crashingHere &&
               clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &deadline, nullptr) == EINTR) {
        }
        return;
    }
    crashingHere = true;
    if (!writerRunning.load()) {
        // Without the writer nothing is buffered but the rest of one text and the count of
        // the dropped ones; the lock is not taken, as the crash may have come under it.
        finish_direct(&deadline, false);
        return;
    }
    // The writer finishes the one write or report it may be in; the crash may also be its own.
    while (!onWriterThread && writing.load() && ms_left(&deadline, 1) > 0) {
        const timespec pauseFor{0, NS_PER_MS};
        nanosleep(&pauseFor, nullptr);
    }
    if (hand_on_until(queued.load(), &deadline, false, true) != Hand_On::Done) {
        return;
    }
    const unsigned count = dropped.load();
    if (count == 0) {
        return;
    }
    std::array<char, REPORT_LINE_SIZE> line;
    const std::size_t length = format_report(line, count);
    std::size_t done = 0;
    while (done < length) {
        const ssize_t written = write_now(line.data() + done, length - done);
        const int err = errno;
        if (written > 0) {
            done += static_cast<std::size_t>(written);
        } else if (written < 0 && err == EINTR) {
            continue;
        } else if (!no_room(written, err) || ms_left(&deadline, STALL_POLL_MS) == 0) {
            return;
        } else {
            pollfd p{STDOUT_FILENO, POLLOUT, 0};
            poll(&p, 1, ms_left(&deadline, STALL_POLL_MS));
        }
    }
}
