// When the receive's reports fall due, on a clock the test moves: the binding's monotonic clock
// is wrapped at link time, so the moment a summary falls due can be put between two of the
// receive's readings of it.
#include <gtest/gtest.h>

#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <string>
#include <thread>
#include <vector>

#include "apos/capture_stdout.hpp"
#include "posix_apos_binding.hpp"
#include "udp_peers.hpp"

namespace {

constexpr std::int64_t FROZEN_AT_MS = 1000000;
// The clock stands at frozenMs; armed, its next reading is one millisecond before the summary
// is due (the one the receive takes to decide whether it is due), and every later one the
// moment it is due (the one the receive takes to decide how long to wait).
std::atomic<std::int64_t> frozenMs{FROZEN_AT_MS};
std::atomic<bool> armed{false};

} // namespace

// NOLINTNEXTLINE(readability-identifier-naming): the name the linker's --wrap gives it.
extern "C" std::int64_t __wrap__ZN18apos_source_filter16Monotonic_Now_MsEv() {
    if (armed.exchange(false)) {
        const std::int64_t due = frozenMs.load() + 1000;
        frozenMs = due;
        return due - 1;
    }
    return frozenMs.load();
}

namespace {

// The binding's receive socket, found among the open descriptors.
int receive_socket() {
    for (int fd = 0; fd < 256; ++fd) {
        sockaddr_in local{};
        socklen_t length = sizeof local;
        if (getsockname(fd, reinterpret_cast<sockaddr *>(&local), &length) == 0 &&
            local.sin_family == AF_INET && ntohs(local.sin_port) == APOS_BASE_PORT) {
            return fd;
        }
    }
    return -1;
}

} // namespace

// A summary that falls due between the receive's two readings of the clock is printed then,
// with nothing else coming: the receive does not go on to wait for a datagram first.
TEST(AposReceiveReports, SummaryDueBetweenTwoReadingsIsPrintedWithoutAnotherDatagram) {
    posix_apos_binding__Initialise();
    apos_test::Other_Host other;
    const std::string why = other.start("apos_r", "198.18.1.1", "198.18.1.2", APOS_BASE_PORT);
    if (!why.empty()) {
        GTEST_SKIP() << why;
    }
    const int rx = receive_socket();
    ASSERT_GE(rx, 0);
    Stdout_Capture out;
    std::thread receiver([] {
        std::vector<unsigned char> buffer(100);
        int length = 0;
        RM_Status_Type status{};
        Receive_Message_POSIX(2, buffer.data(), static_cast<int>(buffer.size()), Time_Type{0, 0},
                              &length, &status);
    });
    ASSERT_TRUE(other.sends(1));
    const std::string first = "dropped 1 datagram(s) from other hosts, last from 198.18.1.2\n";
    const bool firstSeen = out.wait_for(first, std::chrono::milliseconds(5000));
    EXPECT_TRUE(firstSeen) << out.text();
    // More drops while the clock stands: their summary is not due yet. They are taken off the
    // socket before the clock moves.
    ASSERT_TRUE(other.sends(20));
    int queued = 1;
    for (int tries = 0; tries < 5000 && queued > 0; ++tries) {
        ioctl(rx, FIONREAD, &queued);
        std::this_thread::yield();
    }
    armed = true;
    const std::string second = "dropped 20 datagram(s) from other hosts, last from 198.18.1.2\n";
    const bool secondSeen = out.wait_for(second, std::chrono::milliseconds(5000));
    EXPECT_TRUE(secondSeen) << "the due summary waited for the next datagram: " << out.text();
    // Releases the receive with a datagram of this host.
    const int local = socket(AF_INET, SOCK_DGRAM, 0);
    EXPECT_TRUE(apos_test::send_to(local, "127.0.0.1", APOS_BASE_PORT, {1, 2, 3}));
    receiver.join();
    close(local);
}
