// The cases of a binary whose process main must end a child that floods its standard output
// faster than it is read: the child hands the pipe its pages without copying them (vmsplice),
// from several threads that never sleep, into a large pipe, for ever, so that the reader never
// finds it empty; the case still ends at its time-out.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/uio.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <ctime>
#include <thread>
#include <vector>

// The binary links with --wrap=read: each read that gets something takes a millisecond longer,
// as on a loaded machine, so that the flood always outpaces the process main's reader.
// NOLINTBEGIN(bugprone-reserved-identifier,cert-dcl37-c,cert-dcl51-cpp): the linker's names
extern "C" ssize_t __real_read(int fd, void *buf, size_t count);
extern "C" ssize_t __wrap_read(int fd, void *buf, size_t count) {
    const ssize_t got = __real_read(fd, buf, count);
    if (got > 0) {
        const timespec slower{0, 1000000};
        nanosleep(&slower, nullptr);
    }
    return got;
}
// NOLINTEND(bugprone-reserved-identifier,cert-dcl37-c,cert-dcl51-cpp)

namespace {

std::array<char, 65536> block;

void flood() {
    for (;;) {
        iovec all{block.data(), block.size()};
        if (vmsplice(STDOUT_FILENO, &all, 1, 0) < 0 && errno != EAGAIN &&
            write(STDOUT_FILENO, block.data(), block.size()) < 0 && errno != EAGAIN) {
            return;
        }
    }
}

TEST(Flood, WritesForever) {
    block.fill('x');
    fcntl(STDOUT_FILENO, F_SETPIPE_SZ, 1 << 20);
    // The writers never sleep, so a page the reader frees is filled again at once.
    fcntl(STDOUT_FILENO, F_SETFL, fcntl(STDOUT_FILENO, F_GETFL) | O_NONBLOCK);
    std::vector<std::thread> writers;
    for (int i = 0; i < 3; ++i) {
        writers.emplace_back(flood);
    }
    flood();
    for (std::thread &w : writers) {
        w.join();
    }
}

TEST(Flood, Quiet) {}

} // namespace
