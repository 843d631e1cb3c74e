// drovane-monitor: the monitoring tool for pdDrovane on this host. Binds UDP 127.0.0.1:60421 and
// prints each datagram (one log line) as one line, telling the three tagged kinds apart.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <string_view>

#include "tool_common.hpp"
#include "posix_apos_binding.hpp"

namespace {

constexpr const char *kUsage =
    "usage: drovane-monitor [--plain | --colour] [-h | --help]\n"
    "\n"
    "Monitoring tool for pdDrovane: binds UDP 127.0.0.1:60421 and prints each datagram it\n"
    "receives (one log line of pdDrovane) as one line, as it arrives, with its kind first:\n"
    "  state      \"$3_\" lines: module state changes (IDLE, READY, RUNNING)\n"
    "  container  \"$4_\" lines: container messages (heartbeats, peers, errors)\n"
    "  module     \"$5_\" lines: the module's own log messages\n"
    "  other      anything else\n"
    "A line end that ends a datagram is not doubled; other control bytes are shown as \\xNN\n"
    "(a line end inside a datagram as \\n), so one datagram is always one output line.\n"
    "On a terminal the kinds are coloured; in a pipe or a file the output is plain.\n"
    "\n"
    "options:\n"
    "  --plain    never colour\n"
    "  --colour   always colour (also --color)\n"
    "Exits on SIGINT or SIGTERM.\n";

volatile sig_atomic_t g_stop = 0;
void on_signal(int) {
    g_stop = 1;
}

struct Kind {
    std::string_view tag;
    const char *label; // fixed width, so the lines stay aligned
    const char *colour;
};
constexpr std::array<Kind, 3> kKinds{{
    {"$3_", "state    ", "\033[1;32m"},
    {"$4_", "container", "\033[36m"},
    {"$5_", "module   ", "\033[1;33m"},
}};
constexpr Kind kOther{"", "other    ", "\033[35m"};
constexpr const char *kReset = "\033[0m";

const Kind &kind_of(std::string_view text) {
    for (const auto &k : kKinds) {
        if (text.substr(0, k.tag.size()) == k.tag) {
            return k;
        }
    }
    return kOther;
}

std::string printable(std::string_view text) {
    if (!text.empty() && text.back() == '\n') {
        text.remove_suffix(1);
    }
    std::string s;
    s.reserve(text.size());
    for (const char c : text) {
        const auto u = static_cast<unsigned char>(c);
        if (c == '\n') {
            s += "\\n";
        } else if (u < 0x20 || u == 0x7f) {
            std::array<char, 8> esc{};
            std::snprintf(esc.data(), esc.size(), "\\x%02x", unsigned{u});
            s += esc.data();
        } else {
            s += c;
        }
    }
    return s;
}

} // namespace

int main(int argc, char **argv) {
    bool colour = isatty(STDOUT_FILENO) == 1;
    for (int i = 1; i < argc; ++i) {
        const std::string_view a = argv[i];
        if (a == "-h" || a == "--help") {
            std::fputs(kUsage, stdout);
            std::fflush(stdout);
            return 0;
        } else if (a == "--plain") {
            colour = false;
        } else if (a == "--colour" || a == "--color") {
            colour = true;
        } else {
            std::fprintf(stderr, "drovane-monitor: unknown option '%s' (see --help)\n", argv[i]);
            return 2;
        }
    }

    const int sock = tool::bind_loopback_udp("drovane-monitor", APOS_MONITORING_PORT);
    if (sock < 0) {
        return 1;
    }
    sigset_t waitMask = tool::take_stop_signals_in_waits(on_signal);

    std::printf("drovane-monitor: listening on 127.0.0.1:%d\n", APOS_MONITORING_PORT);
    std::fflush(stdout);

    static std::array<char, 65536> buffer;
    while (g_stop == 0) {
        pollfd fd{sock, POLLIN, 0};
        const int ready = ppoll(&fd, 1, nullptr, &waitMask);
        if (ready < 0) {
            if (errno == EINTR) {
                continue;
            }
            std::fprintf(stderr, "drovane-monitor: poll: %s\n", std::strerror(errno));
            return 1;
        }
        for (;;) {
            const ssize_t n = recv(sock, buffer.data(), buffer.size(), MSG_DONTWAIT);
            if (n < 0) {
                break;
            }
            const std::string_view text(buffer.data(), static_cast<std::size_t>(n));
            const Kind &k = kind_of(text);
            const std::string line = printable(text);
            if (colour) {
                std::printf("%s%s%s %s\n", k.colour, k.label, kReset, line.c_str());
            } else {
                std::printf("%s %s\n", k.label, line.c_str());
            }
            if (std::fflush(stdout) != 0) {
                return 1; // the reader has gone
            }
        }
    }
    return 0;
}
