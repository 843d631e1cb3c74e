// The peers of the channel binding as the tests play them: UDP sockets on this host, and
// another host, a child process in a network namespace of its own joined to ours by a veth pair,
// that sends bursts of datagrams to the receive port on command.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace apos_test {

inline int udp_socket_bound(const char *address, int port) {
    const int s = socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<std::uint16_t>(port));
    inet_pton(AF_INET, address, &a.sin_addr);
    if (bind(s, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0) {
        close(s);
        return -1;
    }
    return s;
}

// Whether the whole datagram went.
inline bool send_to(int s, const char *address, int port, const std::vector<unsigned char> &bytes) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<std::uint16_t>(port));
    inet_pton(AF_INET, address, &a.sin_addr);
    return sendto(s, bytes.data(), bytes.size(), 0, reinterpret_cast<sockaddr *>(&a), sizeof a) ==
           static_cast<ssize_t>(bytes.size());
}

// One datagram from s within `limit_ms`, with its sender's port; false on time-out.
inline bool receive_from(int s, std::vector<unsigned char> &bytes, int &source_port, int limit_ms) {
    pollfd p{s, POLLIN, 0};
    if (poll(&p, 1, limit_ms) != 1) {
        return false;
    }
    bytes.assign(70000, 0);
    sockaddr_in from{};
    socklen_t len = sizeof from;
    const ssize_t n =
        recvfrom(s, bytes.data(), bytes.size(), 0, reinterpret_cast<sockaddr *>(&from), &len);
    if (n < 0) {
        return false;
    }
    bytes.resize(static_cast<std::size_t>(n));
    source_port = ntohs(from.sin_port);
    return true;
}

inline std::vector<unsigned char> pattern(std::size_t n, unsigned seed) {
    std::vector<unsigned char> v(n);
    for (std::size_t i = 0; i < n; ++i) {
        v[i] = static_cast<unsigned char>((i * 31 + seed) & 0xFF);
    }
    return v;
}

// The lines of `text` that start with `prefix` (other threads of the layer may print meanwhile).
inline std::string lines_starting(const std::string &text, const std::string &prefix) {
    std::string out;
    std::size_t at = 0;
    while (at < text.size()) {
        std::size_t end = text.find('\n', at);
        end = end == std::string::npos ? text.size() : end + 1;
        if (text.compare(at, prefix.size(), prefix) == 0) {
            out += text.substr(at, end - at);
        }
        at = end;
    }
    return out;
}

// Sends `count` ICMP "destination unreachable" messages of `code` to 127.0.0.1, each as if
// 127.0.0.1 answered a UDP datagram from port `from_port` to port `to_port` of this host: what
// any host on the path can forge, knowing the source port. False when no raw socket can be made
// here (it needs CAP_NET_RAW) or a send fails.
inline bool forge_unreachable(int from_port, int to_port, std::uint8_t code, int count) {
    const int s = socket(AF_INET, SOCK_RAW, IPPROTO_ICMP);
    if (s < 0) {
        return false;
    }
    // ICMP header (type, code, checksum, unused), then the datagram it is about: its IPv4 header
    // and the first 8 bytes of its UDP header.
    unsigned char packet[8 + 20 + 8] = {3, code};
    unsigned char *ip = packet + 8;
    ip[0] = 0x45;
    ip[3] = 28 + 4; // total length of a datagram with 4 bytes of payload
    ip[8] = 64;     // time to live
    ip[9] = IPPROTO_UDP;
    const std::uint32_t loopback = htonl(INADDR_LOOPBACK);
    std::memcpy(ip + 12, &loopback, 4);
    std::memcpy(ip + 16, &loopback, 4);
    unsigned char *udp = ip + 20;
    const std::uint16_t ports[2] = {htons(static_cast<std::uint16_t>(from_port)),
                                    htons(static_cast<std::uint16_t>(to_port))};
    std::memcpy(udp, ports, sizeof ports);
    udp[5] = 8 + 4;
    std::uint32_t sum = 0;
    for (std::size_t i = 0; i < sizeof packet; i += 2) {
        sum += static_cast<std::uint32_t>(packet[i] << 8 | packet[i + 1]);
    }
    sum = (sum & 0xFFFF) + (sum >> 16);
    sum = (sum & 0xFFFF) + (sum >> 16);
    const std::uint16_t checksum = htons(static_cast<std::uint16_t>(~sum & 0xFFFF));
    std::memcpy(packet + 2, &checksum, 2);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_addr.s_addr = loopback;
    bool sent = true;
    for (int i = 0; i < count && sent; ++i) {
        sent = sendto(s, packet, sizeof packet, 0, reinterpret_cast<sockaddr *>(&to), sizeof to) ==
               static_cast<ssize_t>(sizeof packet);
    }
    close(s);
    return sent;
}

inline int run(const std::string &command) {
    return std::system((command + " >/dev/null 2>&1").c_str());
}

// Another host on `ours`/24 (ours the address of this side, `its` the other side's), its link
// named `link`a here and `link`b there. Each burst is `count` datagrams of 8 bytes,
// {0xBA, 0xD0, i, 0...}, to `ours`:`port`.
class Other_Host {
  public:
    Other_Host() = default;
    Other_Host(const Other_Host &) = delete;
    Other_Host &operator=(const Other_Host &) = delete;
    ~Other_Host() {
        if (commands_ >= 0) {
            close(commands_);
        }
        if (child_ > 0) {
            int status = 0;
            waitpid(child_, &status, 0);
        }
        if (replies_ >= 0) {
            close(replies_);
        }
        if (!link_.empty()) {
            run("ip link del " + link_ + "a");
        }
    }

    // Empty once the other host is up; otherwise why it cannot be made here.
    std::string start(const std::string &link, const std::string &ours, const std::string &its,
                      int port) {
        int to_child[2], from_child[2];
        if (pipe(to_child) != 0 || pipe(from_child) != 0) {
            return "no pipe";
        }
        std::fflush(stdout);
        child_ = fork();
        if (child_ < 0) {
            return "no fork";
        }
        if (child_ == 0) {
            close(to_child[1]);
            close(from_child[0]);
            alarm(60);
            char ok = unshare(CLONE_NEWNET) == 0 ? 'y' : 'n';
            (void)!write(from_child[1], &ok, 1);
            char go = 0;
            if (ok != 'y' || read(to_child[0], &go, 1) != 1 || go != 'c') {
                _exit(1);
            }
            ok = (run("ip link set lo up") == 0 &&
                  run("ip addr add " + its + "/24 dev " + link + "b") == 0 &&
                  run("ip link set " + link + "b up") == 0)
                     ? 'y'
                     : 'n';
            (void)!write(from_child[1], &ok, 1);
            const int s = socket(AF_INET, SOCK_DGRAM, 0);
            sockaddr_in to{};
            to.sin_family = AF_INET;
            to.sin_port = htons(static_cast<std::uint16_t>(port));
            inet_pton(AF_INET, ours.c_str(), &to.sin_addr);
            unsigned char count = 0;
            while (read(to_child[0], &count, 1) == 1) {
                for (unsigned i = 0; i < count; ++i) {
                    const unsigned char payload[8] = {0xBA, 0xD0, static_cast<unsigned char>(i)};
                    sendto(s, payload, sizeof payload, 0, reinterpret_cast<sockaddr *>(&to),
                           sizeof to);
                }
                (void)!write(from_child[1], &count, 1);
            }
            _exit(0);
        }
        close(to_child[0]);
        close(from_child[1]);
        commands_ = to_child[1];
        replies_ = from_child[0];
        char ok = 0;
        if (read(replies_, &ok, 1) != 1 || ok != 'y') {
            return "cannot make a second network namespace (unshare CLONE_NEWNET)";
        }
        link_ = link;
        const std::string pid = std::to_string(child_);
        if (run("ip link add " + link + "a type veth peer name " + link + "b netns " + pid) != 0 ||
            run("ip addr add " + ours + "/24 dev " + link + "a") != 0 ||
            run("ip link set " + link + "a up") != 0) {
            return "cannot create the veth pair to the other host";
        }
        const char go = 'c';
        if (write(commands_, &go, 1) != 1 || read(replies_, &ok, 1) != 1 || ok != 'y') {
            return "cannot configure the other host's end of the veth pair";
        }
        return "";
    }

    // The other host sends n datagrams; returns once they are sent.
    bool sends(unsigned char n) {
        unsigned char done = 0;
        return write(commands_, &n, 1) == 1 && read(replies_, &done, 1) == 1;
    }

  private:
    pid_t child_ = -1;
    int commands_ = -1;
    int replies_ = -1;
    std::string link_;
};

} // namespace apos_test
