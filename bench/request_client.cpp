// The platform manager's side of bench/compare_servers.py's timings, in C++ so that the client
// is not what limits them: it binds the platform manager's port (60001) and the monitoring
// tool's (60421, read and dropped), and sends 1-fragment status requests to 127.0.0.1:60000.
//
//   request_client burst N    N requests back to back; prints "replies R elapsed_us T", the
//                             time from the first send to the last reply (at most 2 s of quiet)
//   request_client trips N    N requests one at a time; prints the round trips in microseconds,
//                             one a line (an unanswered one after 2 s is left out)
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "loopback.hpp"

namespace {

constexpr int QUIET_MS = 2000;
constexpr int SOCKET_BUFFER_SIZE = 4 << 20;

// A PLATFORM_STATUS_REQUEST from platform 0 in one fragment.
constexpr std::array<unsigned char, 24> REQUEST{0x30, 0x01, 0x00, 0x00, 0xEC, 0x0A, 0x02, 0x02,
                                                0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x02,
                                                0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00};

int bound(int port) {
    const int s = socket(AF_INET, SOCK_DGRAM, 0);
    setsockopt(s, SOL_SOCKET, SO_RCVBUF, &SOCKET_BUFFER_SIZE, sizeof SOCKET_BUFFER_SIZE);
    const sockaddr_in a = loopback(port);
    if (s < 0 || bind(s, reinterpret_cast<const sockaddr *>(&a), sizeof a) != 0) {
        std::perror("request_client: bind");
        std::exit(1);
    }
    return s;
}

using Clock = std::chrono::steady_clock;

// Waits for datagrams on the platform manager's port, dropping the monitoring tool's; the
// number read from the former, 0 after `timeoutMs` of quiet.
int take_replies(int pm, int mon, int timeoutMs) {
    std::array<pollfd, 2> fds{pollfd{pm, POLLIN, 0}, pollfd{mon, POLLIN, 0}};
    static std::array<unsigned char, 70000> buffer;
    for (;;) {
        if (poll(fds.data(), fds.size(), timeoutMs) <= 0) {
            return 0;
        }
        while (recv(mon, buffer.data(), buffer.size(), MSG_DONTWAIT) >= 0) {
        }
        int got = 0;
        while (recv(pm, buffer.data(), buffer.size(), MSG_DONTWAIT) >= 0) {
            ++got;
        }
        if (got > 0) {
            return got;
        }
    }
}

} // namespace

int main(int argc, char **argv) {
    if (argc != 3 || (std::strcmp(argv[1], "burst") != 0 && std::strcmp(argv[1], "trips") != 0)) {
        std::fprintf(stderr, "usage: request_client burst|trips N\n");
        return 2;
    }
    const long n = std::strtol(argv[2], nullptr, 10);
    const int pm = bound(60001);
    const int mon = bound(60421);
    const sockaddr_in to = loopback(60000);
    const auto send_request = [&] {
        sendto(pm, REQUEST.data(), REQUEST.size(), 0, reinterpret_cast<const sockaddr *>(&to),
               sizeof to);
    };
    if (std::strcmp(argv[1], "burst") == 0) {
        const auto start = Clock::now();
        for (long i = 0; i < n; ++i) {
            send_request();
        }
        long replies = 0;
        auto last = start;
        while (replies < n) {
            const int got = take_replies(pm, mon, QUIET_MS);
            if (got == 0) {
                break;
            }
            replies += got;
            last = Clock::now();
        }
        const auto us = std::chrono::duration_cast<std::chrono::microseconds>(last - start);
        std::printf("replies %ld elapsed_us %lld\n", replies, static_cast<long long>(us.count()));
        return 0;
    }
    for (long i = 0; i < n; ++i) {
        take_replies(pm, mon, 0); // whatever came since (a heartbeat)
        const auto start = Clock::now();
        send_request();
        if (take_replies(pm, mon, QUIET_MS) > 0) {
            const auto ns =
                std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now() - start);
            std::printf("%.3f\n", static_cast<double>(ns.count()) / 1000.0);
        }
    }
    return 0;
}
