// The cases of a binary whose process main must end a child that floods its standard output:
// the child hands its pipe pages without copying them (vmsplice), from several threads that never
// sleep, into a large pipe, for ever, so that the pipe is never found empty; it still ends at its
// case's time-out.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/uio.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <thread>
#include <vector>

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
