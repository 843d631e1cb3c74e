// The least a server must do to answer the platform manager's status requests as pdDrovane does:
// one receive (with the sender's address), one check of the sender and of the fragment and ELI
// headers, one send of the 32-byte status datagram, per request. The yardstick of
// bench/compare_servers.py; not a product.
//
//   least_server [RECEIVE_PORT [REPLY_PORT]]   (defaults 60000 and 60001 on 127.0.0.1)
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sched.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <cstdint>
#include <cstdio>
#include <cstdlib>

#include "loopback.hpp"

namespace {

// The same socket buffers as the product's, so that a burst meets the same queue.
constexpr int SOCKET_BUFFER_SIZE = 402042;
constexpr std::size_t FRAGMENT_SIZE = 65507;

// A single-fragment platform status, status up, as pdDrovane sends it (the counter aside).
constexpr std::array<unsigned char, 32> STATUS_REPLY{
    0x31, 0x01, 0x00, 0x00,                         // BEGIN-END, platform 1, channel 1
    0xEC, 0x0A, 0x02, 0x02, 0x00, 0x00, 0x00, 0x01, // mark, version, domain, platform 1
    0x00, 0x00, 0x00, 0x01, 0x00, 0x00, 0x00, 0x08, // PLATFORM_STATUS, payload 8
    0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x01, // sequence 0, status up
    0x31, 0x56, 0x52, 0x44};                        // deployment ID, least significant first

// A whole status request in one fragment from the platform manager.
bool is_status_request(const unsigned char *d, ssize_t n) {
    return n >= 24 && (d[0] & 0x30) == 0x30 && d[4] == 0xEC && d[5] == 0x0A && d[6] == 2 &&
           d[7] == 2 && d[12] == 0 && d[13] == 0 && d[14] == 0 && d[15] == 2;
}

} // namespace

int main(int argc, char **argv) {
    // The same scheduling as pdDrovane's receive thread (first-in-first-out, 20 of 1..99), where
    // it is permitted, so that the round trips compare the work and not the wake-ups.
    sched_param param{};
    param.sched_priority = 20;
    if (sched_setscheduler(0, SCHED_FIFO, &param) != 0) {
        std::fprintf(stderr, "least_server: default scheduling (no right to real-time)\n");
    }
    const int receivePort = argc > 1 ? std::atoi(argv[1]) : 60000;
    const int replyPort = argc > 2 ? std::atoi(argv[2]) : 60001;
    const int rx = socket(AF_INET, SOCK_DGRAM, 0);
    const int tx = socket(AF_INET, SOCK_DGRAM, 0);
    setsockopt(rx, SOL_SOCKET, SO_RCVBUF, &SOCKET_BUFFER_SIZE, sizeof SOCKET_BUFFER_SIZE);
    setsockopt(tx, SOL_SOCKET, SO_SNDBUF, &SOCKET_BUFFER_SIZE, sizeof SOCKET_BUFFER_SIZE);
    sockaddr_in any = loopback(receivePort);
    any.sin_addr.s_addr = htonl(INADDR_ANY);
    if (rx < 0 || tx < 0 || bind(rx, reinterpret_cast<const sockaddr *>(&any), sizeof any) != 0) {
        std::perror("least_server");
        return 1;
    }
    const sockaddr_in to = loopback(replyPort);
    static std::array<unsigned char, FRAGMENT_SIZE> datagram;
    std::printf("least_server: ready\n");
    std::fflush(stdout);
    for (;;) {
        // The sender's address comes with the datagram, as a server that checks its senders
        // needs it; this one answers only this host.
        sockaddr_in from{};
        socklen_t fromLength = sizeof from;
        const ssize_t n = recvfrom(rx, datagram.data(), datagram.size(), 0,
                                   reinterpret_cast<sockaddr *>(&from), &fromLength);
        if ((ntohl(from.sin_addr.s_addr) >> 24) == 127 && is_status_request(datagram.data(), n)) {
            sendto(tx, STATUS_REPLY.data(), STATUS_REPLY.size(), 0,
                   reinterpret_cast<const sockaddr *>(&to), sizeof to);
        }
    }
}
