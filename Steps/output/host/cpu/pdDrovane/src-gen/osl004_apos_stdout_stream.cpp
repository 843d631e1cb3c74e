#include "osl004_apos_stdout_stream.hpp"

#include <fcntl.h>
#include <limits.h>
#include <poll.h>
#include <pthread.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <ctime>

#include "osl004_apos_stdout.hpp"
#include "time_units.hpp"

namespace {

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
// process's own. Opened at the first write, again when the stream changes, and again on the
// retry schedule after an open that failed.
struct Twin {
    const char *path; // the stream as /proc names it: open() takes no formatted path in a crash
    int stream;
    int fd = -1;             // the description of its own, or -1
    bool tried = false;      // an open was tried for this stream (dev, ino)
    long long retryAtMs = 0; // after a failed open: the monotonic time of the next try
    dev_t dev = 0;
    ino_t ino = 0;
};
Twin outTwin{"/proc/self/fd/1", 1};
Twin errTwin{"/proc/self/fd/2", 2};

// Standard error is written by the calling thread, one line at a time under a lock of its own
// (priority inheritance, as for the ring's).
pthread_once_t errorLockOnce = PTHREAD_ONCE_INIT;
pthread_mutex_t errorLock;

void make_error_lock() {
    Make_Priority_Inheriting_Lock(&errorLock);
}

long long monotonic_ms() {
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return Timespec_Ms(now);
}

// The description of its own, or -1 where there is none (yet).
int nonblocking_twin(Twin &twin, const struct stat &st) {
    if (twin.tried && (twin.dev != st.st_dev || twin.ino != st.st_ino)) {
        if (twin.fd >= 0) {
            close(twin.fd);
        }
        twin.fd = -1;
        twin.tried = false;
    }
    if (twin.fd < 0 && (!twin.tried || monotonic_ms() - twin.retryAtMs >= 0)) {
        twin.fd = open(twin.path, O_WRONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
        twin.tried = true;
        twin.dev = st.st_dev;
        twin.ino = st.st_ino;
        twin.retryAtMs = monotonic_ms() + STREAM_TWIN_RETRY_MS;
    }
    return twin.fd;
}

} // namespace

ssize_t Write_Stream_Now(int stream, const char *text, std::size_t length) {
    Twin &twin = stream == errTwin.stream ? errTwin : outTwin;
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
    int fd = nonblocking_twin(twin, st);
    if (fd < 0) {
        // A pipe with room for PIPE_BUF bytes, or a terminal with room in its buffer, takes one
        // write of at most that size without waiting; only another writer racing this one for
        // the same room could still make it wait.
        pollfd p{twin.stream, POLLOUT, 0};
        if (poll(&p, 1, 0) != 1 || (p.revents & POLLOUT) == 0) {
            errno = EAGAIN;
            return -1;
        }
        fd = twin.stream;
    }
    return write(fd, text, whole_lines(text, length, PIPE_BUF, false));
}

bool Stream_Has_No_Room(ssize_t written, int err) {
    return written == 0 || (written < 0 && (err == EAGAIN || err == EWOULDBLOCK));
}

void Wait_For_Stream_Room(int stream, int ms) {
    pollfd p{stream, POLLOUT, 0};
    poll(&p, 1, ms);
}

void Write_Standard_Error(const char *text, std::size_t length) {
    pthread_once(&errorLockOnce, make_error_lock);
    pthread_mutex_lock(&errorLock);
    ssize_t written = 0;
    do {
        written = Write_Stream_Now(STDERR_FILENO, text, length);
    } while (written < 0 && errno == EINTR);
    pthread_mutex_unlock(&errorLock);
}

void Make_Priority_Inheriting_Lock(pthread_mutex_t *mutex) {
    pthread_mutexattr_t mutexAttr;
    pthread_mutexattr_init(&mutexAttr);
    pthread_mutexattr_setprotocol(&mutexAttr, PTHREAD_PRIO_INHERIT);
    pthread_mutex_init(mutex, &mutexAttr);
    pthread_mutexattr_destroy(&mutexAttr);
}
