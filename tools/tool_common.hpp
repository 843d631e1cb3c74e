// What the peer programs share: their --help and --version, their UDP endpoints and sockets, and
// their stop signals.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <string_view>

namespace tool {

// Answers an option that asks about the program: for -h or --help prints `usage`, for --version
// "PROGRAM VERSION\n", on standard output (flushed), and returns true; the caller then ends with
// status 0 without looking at the rest of its command line. Any other option: false, nothing
// printed.
inline bool answer_help_or_version(std::string_view option, const char *program, const char *usage,
                                   const char *version) {
    if (option == "-h" || option == "--help") {
        std::fputs(usage, stdout);
    } else if (option == "--version") {
        std::printf("%s %s\n", program, version);
    } else {
        return false;
    }
    std::fflush(stdout);
    return true;
}

// An IPv4 address and port in host order, as the options give them and the lines show them.
struct Endpoint {
    std::uint32_t address = INADDR_LOOPBACK;
    int port = 0;
};

inline sockaddr_in socket_address(const Endpoint &e) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<in_port_t>(e.port));
    a.sin_addr.s_addr = htonl(e.address);
    return a;
}

inline Endpoint endpoint_of(const sockaddr_in &a) {
    return Endpoint{ntohl(a.sin_addr.s_addr), ntohs(a.sin_port)};
}

// "A.B.C.D:PORT".
inline std::string endpoint_text(const Endpoint &e) {
    std::array<char, 32> text{};
    std::snprintf(text.data(), text.size(), "%u.%u.%u.%u:%d", (e.address >> 24) & 0xFFu,
                  (e.address >> 16) & 0xFFu, (e.address >> 8) & 0xFFu, e.address & 0xFFu, e.port);
    return text.data();
}

// "ADDRESS[:PORT]": a dotted quad of four decimal numbers (0.0.0.0, every local address, where
// the tool listens) and optionally a port from 1 to 65535; without one, *e keeps its port. No
// name is looked up: a value that is not an address is refused, not resolved somewhere.
inline bool parse_endpoint(const std::string &text, Endpoint *e) {
    const std::size_t colon = text.find(':');
    const std::string address = text.substr(0, colon);
    in_addr parsed{};
    if (inet_pton(AF_INET, address.c_str(), &parsed) != 1) {
        return false;
    }
    int port = e->port;
    if (colon != std::string::npos) {
        const std::string digits = text.substr(colon + 1);
        if (digits.empty() || digits.size() > 5 ||
            digits.find_first_not_of("0123456789") != std::string::npos) {
            return false;
        }
        port = std::stoi(digits);
        if (port < 1 || port > 65535) {
            return false;
        }
    }
    e->address = ntohl(parsed.s_addr);
    e->port = port;
    return true;
}

// Parses the value of `option` into *e, or prints why not, naming the option and the value.
inline bool take_endpoint_option(const char *program, const char *option, const char *value,
                                 Endpoint *e) {
    if (parse_endpoint(value, e)) {
        return true;
    }
    std::fprintf(stderr,
                 "%s: %s wants ADDRESS[:PORT], a dotted quad and a port from 1 to 65535, not "
                 "'%s'\n",
                 program, option, value);
    return false;
}

// A UDP socket bound to `local` with a 1 MiB receive buffer, or -1 after a line on standard
// error that names the program and the endpoint.
inline int bind_udp(const char *program, const Endpoint &local) {
    const int sock = socket(AF_INET, SOCK_DGRAM, IPPROTO_UDP);
    if (sock < 0) {
        std::fprintf(stderr, "%s: socket: %s\n", program, std::strerror(errno));
        return -1;
    }
    const int bufferSize = 1 << 20;
    setsockopt(sock, SOL_SOCKET, SO_RCVBUF, &bufferSize, sizeof bufferSize);
    const sockaddr_in a = socket_address(local);
    if (bind(sock, reinterpret_cast<const sockaddr *>(&a), sizeof a) != 0) {
        std::fprintf(stderr, "%s: cannot bind UDP %s: %s\n", program, endpoint_text(local).c_str(),
                     std::strerror(errno));
        close(sock);
        return -1;
    }
    return sock;
}

// The source of the datagrams a socket bound to `local` sends to `peer`: `local` itself, or,
// bound to every local address, the address the routing picks for `peer` (the address part
// stays 0.0.0.0 where there is no route).
inline Endpoint source_towards(const Endpoint &local, const Endpoint &peer) {
    Endpoint source = local;
    if (local.address != INADDR_ANY) {
        return source;
    }
    const int probe = socket(AF_INET, SOCK_DGRAM, IPPROTO_UDP);
    const sockaddr_in to = socket_address(peer);
    sockaddr_in chosen{};
    socklen_t length = sizeof chosen;
    if (probe >= 0 && connect(probe, reinterpret_cast<const sockaddr *>(&to), sizeof to) == 0 &&
        getsockname(probe, reinterpret_cast<sockaddr *>(&chosen), &length) == 0) {
        source.address = ntohl(chosen.sin_addr.s_addr);
    }
    if (probe >= 0) {
        close(probe);
    }
    return source;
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
