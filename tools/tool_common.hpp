// What the peer programs share: their loopback UDP socket and their stop signals.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>

namespace tool {

// A UDP socket bound to 127.0.0.1:port with a 1 MiB receive buffer, or -1 after a line on
// standard error that names the program and the port.
inline int bind_loopback_udp(const char *program, int port) {
    const int sock = socket(AF_INET, SOCK_DGRAM, IPPROTO_UDP);
    if (sock < 0) {
        std::fprintf(stderr, "%s: socket: %s\n", program, std::strerror(errno));
        return -1;
    }
    const int bufferSize = 1 << 20;
    setsockopt(sock, SOL_SOCKET, SO_RCVBUF, &bufferSize, sizeof bufferSize);
    sockaddr_in local{};
    local.sin_family = AF_INET;
    local.sin_port = htons(static_cast<in_port_t>(port));
    local.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (bind(sock, reinterpret_cast<const sockaddr *>(&local), sizeof local) != 0) {
        std::fprintf(stderr, "%s: cannot bind UDP 127.0.0.1:%d: %s\n", program, port,
                     std::strerror(errno));
        return -1;
    }
    return sock;
}

// Installs `handler` for SIGINT and SIGTERM, blocks both, and returns the mask to wait with
// (ppoll): the signals are then taken only inside the wait, so a stop request is never lost
// between two checks of the flag that the handler sets.
inline sigset_t take_stop_signals_in_waits(void (*handler)(int)) {
    struct sigaction sa {};
    sa.sa_handler = handler;
    sigaction(SIGINT, &sa, nullptr);
    sigaction(SIGTERM, &sa, nullptr);
    signal(SIGPIPE, SIG_IGN);
    sigset_t blocked;
    sigemptyset(&blocked);
    sigaddset(&blocked, SIGINT);
    sigaddset(&blocked, SIGTERM);
    sigset_t waitMask;
    sigprocmask(SIG_BLOCK, &blocked, &waitMask);
    sigdelset(&waitMask, SIGINT);
    sigdelset(&waitMask, SIGTERM);
    return waitMask;
}

} // namespace tool
