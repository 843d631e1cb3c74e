#include "osl004_apos_stdout.hpp"

#include <poll.h>
#include <pthread.h>
#include <sched.h>
#include <semaphore.h>
#include <signal.h>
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

// Bytes ever queued and ever handed on; their difference is what the buffer holds. Both are
// only touched under `lock`, except that the writer reads the bytes it is handing on without
// it: producers never write into bytes that have not been handed on yet.
std::array<char, STANDARD_OUTPUT_BUFFER_SIZE> ring;
std::size_t queued = 0;
std::size_t handedOn = 0;
unsigned dropped = 0;

// Priority inheritance: a real-time thread that copies a line in is never held up behind the
// low-priority writer for longer than the writer's own copy of the counters.
pthread_mutex_t lock;
pthread_cond_t drained;
sem_t wake;
std::atomic<bool> writerRunning{false};

std::size_t used_locked() {
    return queued - handedOn;
}

void put_locked(const char *text, std::size_t length) {
    std::size_t at = queued % ring.size();
    const std::size_t first = std::min(length, ring.size() - at);
    std::memcpy(ring.data() + at, text, first);
    std::memcpy(ring.data(), text + first, length - first);
    queued += length;
}

// What a formatted text of `wanted` characters leaves in a buffer of `size`: none after a
// failed format, at most size - 1 when it was cut.
std::size_t text_length(int wanted, std::size_t size) {
    return wanted < 0 ? 0 : std::min(static_cast<std::size_t>(wanted), size - 1);
}

// The report goes in only with room for it and for `following` more bytes, so that the line
// that made room is not dropped right after the report of the earlier drops.
bool put_report_locked(std::size_t following) {
    std::array<char, REPORT_LINE_SIZE> line;
    const int wanted =
        std::snprintf(line.data(), line.size(),
                      "Standard output: %u lines dropped, the reader was too slow\n", dropped);
    const std::size_t length = text_length(wanted, line.size());
    if (ring.size() - used_locked() < length + following) {
        return false;
    }
    put_locked(line.data(), length);
    dropped = 0;
    return true;
}

// Hands one chunk to descriptor 1. A reader that has gone (EPIPE, with SIGPIPE ignored) or a
// file size limit (EFBIG, with SIGXFSZ ignored) loses the chunk; a descriptor that someone
// left non-blocking is waited on here, in the writer, never in a caller.
void write_out(const char *data, std::size_t length) {
    while (length > 0) {
        const ssize_t n = write(STDOUT_FILENO, data, length);
        if (n > 0) {
            data += n;
            length -= static_cast<std::size_t>(n);
        } else if (n < 0 && errno == EINTR) {
            continue;
        } else if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            pollfd p{STDOUT_FILENO, POLLOUT, 0};
            poll(&p, 1, -1);
        } else {
            return;
        }
    }
}

void *writer(void *) {
    pthread_setname_np(pthread_self(), "stdout_writer");
    for (;;) {
        while (sem_wait(&wake) != 0) {
        }
        for (;;) {
            pthread_mutex_lock(&lock);
            if (used_locked() == 0 && !(dropped > 0 && put_report_locked(0))) {
                pthread_cond_broadcast(&drained);
                pthread_mutex_unlock(&lock);
                break;
            }
            const std::size_t at = handedOn % ring.size();
            const std::size_t length = std::min(used_locked(), ring.size() - at);
            pthread_mutex_unlock(&lock);

            write_out(ring.data() + at, length);

            pthread_mutex_lock(&lock);
            handedOn += length;
            pthread_mutex_unlock(&lock);
        }
    }
    return nullptr;
}

void drain_at_exit() {
    Drain_Standard_Output();
}

void print_create_error(int err) {
    std::printf("ERROR %d - pthread_create\n", err);
    std::fflush(stdout);
}

} // namespace

void Write_Standard_Output(const char *text, std::size_t length) {
    if (!writerRunning.load(std::memory_order_acquire)) {
        std::fwrite(text, 1, length, stdout);
        std::fflush(stdout);
        return;
    }
    pthread_mutex_lock(&lock);
    const bool wasEmpty = used_locked() == 0;
    bool fits = ring.size() - used_locked() >= length;
    if (fits && dropped > 0) {
        fits = put_report_locked(length);
    }
    if (fits) {
        put_locked(text, length);
    } else {
        ++dropped;
    }
    pthread_mutex_unlock(&lock);
    // An idle writer is woken for a drop too, so that its report is not left for the next line.
    if (wasEmpty) {
        sem_post(&wake);
    }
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

bool Start_Standard_Output_Writer() {
    pthread_mutexattr_t mutexAttr;
    pthread_mutexattr_init(&mutexAttr);
    pthread_mutexattr_setprotocol(&mutexAttr, PTHREAD_PRIO_INHERIT);
    pthread_mutex_init(&lock, &mutexAttr);
    pthread_mutexattr_destroy(&mutexAttr);
    pthread_condattr_t condAttr;
    pthread_condattr_init(&condAttr);
    pthread_condattr_setclock(&condAttr, CLOCK_MONOTONIC);
    pthread_cond_init(&drained, &condAttr);
    pthread_condattr_destroy(&condAttr);
    sem_init(&wake, 0, 0);

    pthread_attr_t attr;
    pthread_attr_init(&attr);
    pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
    pthread_attr_setschedpolicy(&attr, SCHED_FIFO);
    pthread_attr_setinheritsched(&attr, PTHREAD_EXPLICIT_SCHED);
    sched_param param{};
    param.sched_priority = sched_get_priority_min(SCHED_FIFO);
    pthread_attr_setschedparam(&attr, &param);

    // The writer takes no signal: the timer signal is blocked in the other threads only later,
    // and a process-directed signal must never land here.
    sigset_t all;
    sigset_t previous;
    sigfillset(&all);
    pthread_sigmask(SIG_SETMASK, &all, &previous);
    pthread_t handle{};
    int rc = pthread_create(&handle, &attr, writer, nullptr);
    if (rc == EPERM) {
        print_create_error(rc);
        sched_param other{};
        pthread_attr_setschedpolicy(&attr, SCHED_OTHER);
        pthread_attr_setschedparam(&attr, &other);
        rc = pthread_create(&handle, &attr, writer, nullptr);
    }
    pthread_sigmask(SIG_SETMASK, &previous, nullptr);
    pthread_attr_destroy(&attr);
    if (rc != 0) {
        print_create_error(rc);
        return false;
    }
    std::fflush(stdout);
    writerRunning.store(true, std::memory_order_release);
    std::atexit(drain_at_exit);
    return true;
}

void Drain_Standard_Output(int limitMs) {
    if (!writerRunning.load(std::memory_order_acquire)) {
        std::fflush(stdout);
        return;
    }
    timespec deadline{};
    clock_gettime(CLOCK_MONOTONIC, &deadline);
    deadline.tv_sec += limitMs / 1000;
    deadline.tv_nsec += static_cast<long>(limitMs % 1000) * 1000000L;
    if (deadline.tv_nsec >= 1000000000L) {
        deadline.tv_sec += 1;
        deadline.tv_nsec -= 1000000000L;
    }
    pthread_mutex_lock(&lock);
    while (used_locked() > 0 || dropped > 0) {
        if (pthread_cond_timedwait(&drained, &lock, &deadline) == ETIMEDOUT) {
            break;
        }
    }
    pthread_mutex_unlock(&lock);
}

void End_Process_After_Output(int status) {
    Drain_Standard_Output();
    std::_Exit(status);
}
