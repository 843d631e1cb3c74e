// drovane-monitor: the monitoring tool for pdDrovane. Binds UDP 127.0.0.1:60421 (or the endpoint
// of --listen) and prints each datagram (one log line) as one line, telling the three tagged
// kinds apart.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <optional>
#include <regex>
#include <string>
#include <string_view>

#include "log_record.hpp"
#include "tool_common.hpp"
#include "posix_apos_binding.hpp"

namespace {

using namespace drv::tools;

// Receives UDP datagrams and writes the ones that pass two filters to standard output, as text,
// with or without colour, or as JSON objects. main reads the options, binds the socket and then
// alternates between waiting in ppoll and draining the socket. A datagram first gets its kind, is
// then tested against the kind set and the regular expression, has its stamp parsed if its kind
// calls for one, and ends in json_line or in the text branch. The time helpers return an empty
// text where they cannot render a time. The signal handler just sets g_stop, which the outer loop
// tests.
constexpr const char *kUsage =
    "usage: drovane-monitor [--listen ADDRESS[:PORT]] [--plain | --colour] [--kind KINDS]\n"
    "                       [--grep REGEX] [--time] [--json] [--count N] [-h | --help]\n"
    "                       [--version]\n"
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
    "  --listen ADDRESS[:PORT]\n"
    "                 where to receive (default 127.0.0.1:60421): a dotted quad, 0.0.0.0\n"
    "                 for every local address, and a port 1 to 65535; without :PORT the\n"
    "                 port stays 60421\n"
    "  --plain    never colour\n"
    "  --colour   always colour (also --color)\n"
    "  --kind KINDS   only these kinds, a comma-separated list of state, container, module,\n"
    "                 other (e.g. --kind state,module)\n"
    "  --grep REGEX   only lines in which REGEX (ECMAScript syntax) matches\n"
    "  --time         show the time stamp of each \"$4_\" and \"$5_\" line as local date and\n"
    "                 time, to the microsecond, after the kind\n"
    "  --json         one JSON object per datagram instead (for log shippers): kind, tag,\n"
    "                 source, level, seconds, nanoseconds (null where a line has none; with\n"
    "                 --time also time), received (arrival, UTC), text (without the line end;\n"
    "                 ill-formed UTF-8 replaced by U+FFFD) and raw (the whole datagram, one\n"
    "                 character U+0000 to U+00FF per byte); standard output then holds\n"
    "                 only these objects, the line that says where it listens goes to\n"
    "                 standard error\n"
    "  --count N      exit after N lines (those that pass --kind and --grep)\n"
    "  --version      the version\n"
    "Exits on SIGINT or SIGTERM, or after --count lines.\n";

volatile sig_atomic_t g_stop = 0;
void on_signal(int) {
    g_stop = 1;
}

// The kinds named in a --kind list, or 0 when a name is not one of them.
unsigned parse_kinds(std::string_view list) {
    unsigned set = 0;
    while (true) {
        // Without a further comma find gives npos, and substr(0, npos) is then the whole rest of
        // the list, so the last name needs no special case.
        const std::size_t comma = list.find(',');
        const std::string_view name = list.substr(0, comma);
        unsigned bit = name == kOther.name ? kOther.bit : 0u;
        for (const auto &k : kKinds) {
            bit |= name == k.name ? k.bit : 0u;
        }
        // One bad name rejects the whole list. An empty name matches none of the kinds in the
        // usage text, so "state," fails too. Zero can stand for failure because a good list sets
        // at least one bit.
        if (bit == 0) {
            return 0;
        }
        // OR makes a repeated name harmless: "state,state" gives the same set as "state".
        set |= bit;
        if (comma == std::string_view::npos) {
            return set;
        }
        list.remove_prefix(comma + 1);
    }
}

// "YYYY-MM-DD hh:mm:ss.uuuuuu" in local time, or an empty text for nanoseconds out of range.
std::string local_time(std::uint32_t seconds, std::uint32_t nanoseconds) {
    // The limit keeps the fraction at six digits: 999999999 / 1000 is 999999, while a larger value
    // could widen the text beyond kTimeWidth.
    if (nanoseconds > 999999999u) {
        return "";
    }
    const auto t = static_cast<std::time_t>(seconds);
    std::tm tm{};
    if (localtime_r(&t, &tm) == nullptr) {
        return "";
    }
    std::array<char, 40> date{};
    const std::size_t n = std::strftime(date.data(), date.size(), "%Y-%m-%d %H:%M:%S", &tm);
    std::array<char, 48> out{};
    // strftime leaves n at 19 for a four-digit year; the point and six digits bring the text to 26
    // characters. The division truncates, so 1999 nanoseconds show as 000001.
    std::snprintf(out.data(), out.size(), "%.*s.%06u", static_cast<int>(n), date.data(),
                  static_cast<unsigned>(nanoseconds / 1000u));
    return out.data();
}

// "YYYY-MM-DDThh:mm:ss.uuuuuuZ", the UTC time of a wall-clock reading.
std::string utc_time(const timespec &ts) {
    std::tm tm{};
    if (gmtime_r(&ts.tv_sec, &tm) == nullptr) {
        return "";
    }
    std::array<char, 40> date{};
    const std::size_t n = std::strftime(date.data(), date.size(), "%Y-%m-%dT%H:%M:%S", &tm);
    std::array<char, 48> out{};
    std::snprintf(out.data(), out.size(), "%.*s.%06ldZ", static_cast<int>(n), date.data(),
                  static_cast<long>(ts.tv_nsec / 1000));
    return out.data();
}

// Builds the object by hand, with the keys in a fixed order and null for a value that the line
// lacks, so a reader finds the same keys in each record; "time" alone depends on withTime. k has
// to be the kind of this very datagram, because its tag length is cut from the front when there is
// no stamp.
std::string json_line(std::string_view datagram, const Kind &k, const std::optional<Stamped> &st,
                      bool withTime, const timespec &received) {
    const bool tagged = k.bit != kOther.bit;
    std::string j = "{\"kind\":\"" + std::string(k.name) + "\",\"tag\":";
    j += tagged ? json_text(k.tag) : "null";
    j += ",\"source\":";
    j += st ? json_text(st->source) : "null";
    j += ",\"level\":";
    j += st ? json_text(st->level) : "null";
    j += ",\"seconds\":";
    j += st ? std::to_string(st->seconds) : "null";
    j += ",\"nanoseconds\":";
    j += st ? std::to_string(st->nanoseconds) : "null";
    if (withTime) {
        // An absent stamp and one whose nanoseconds are out of range both end as an empty text,
        // and so as null.
        const std::string when = st ? local_time(st->seconds, st->nanoseconds) : "";
        j += ",\"time\":";
        j += when.empty() ? "null" : json_text(when);
    }
    const std::string arrival = utc_time(received);
    j += ",\"received\":";
    j += arrival.empty() ? "null" : json_text(arrival);
    // Three cases: a parsed stamp supplies its own text, a tagged line without one loses just its
    // tag, and an untagged line is kept whole.
    std::string_view text = st ? st->text : tagged ? datagram.substr(k.tag.size()) : datagram;
    // Drops a single line end, so a text ending in two keeps the first. The raw field below still
    // has both, as it is made from the datagram.
    if (!text.empty() && text.back() == '\n') {
        text.remove_suffix(1);
    }
    j += ",\"text\":";
    j += json_text(text);
    j += ",\"raw\":";
    j += json_bytes(datagram);
    return j + "}";
}

// Width of a local_time() text, for lines without a stamp.
constexpr int kTimeWidth = 26;

} // namespace

int main(int argc, char **argv) {
    // This is just the default: --plain and --colour overwrite it, and the last one on the command
    // line wins.
    bool colour = isatty(STDOUT_FILENO) == 1;
    bool showTime = false;
    bool json = false;
    unsigned kinds = kAllKinds;
    std::optional<std::regex> grep;
    unsigned long long count = 0; // 0: no limit
    tool::Endpoint listen{INADDR_LOOPBACK, APOS_MONITORING_PORT};
    for (int i = 1; i < argc; ++i) {
        const std::string_view a = argv[i];
        // An option that lacks its value fails its own branch and falls through to the unknown
        // option message.
        const bool hasValue = i + 1 < argc;
        if (tool::answer_help_or_version(a, "drovane-monitor", kUsage, DRV_VERSION)) {
            return 0;
        } else if (a == "--count" && hasValue) {
            const std::string_view v = argv[++i];
            char *end = nullptr;
            // strtoull reports overflow through errno alone and does not clear it on success, so
            // an old value has to be wiped first.
            errno = 0;
            count = std::strtoull(argv[i], &end, 10);
            // The first character must be a digit because strtoull would also take leading spaces
            // and a sign, turning "-1" into a huge count. *end catches trailing text such as
            // "12x". Zero is refused because it means no limit inside the program.
            if (v.empty() || v[0] < '0' || v[0] > '9' || *end != '\0' || errno != 0 || count == 0) {
                std::fprintf(stderr, "drovane-monitor: --count wants a whole number from 1\n");
                return 2;
            }
        } else if (a == "--listen" && hasValue) {
            if (!tool::take_endpoint_option("drovane-monitor", "--listen", argv[++i], &listen)) {
                return 2;
            }
        } else if (a == "--plain") {
            colour = false;
        } else if (a == "--colour" || a == "--color") {
            colour = true;
        } else if (a == "--time") {
            showTime = true;
        } else if (a == "--json") {
            json = true;
        } else if (a == "--kind" && hasValue) {
            kinds = parse_kinds(argv[++i]);
            if (kinds == 0) {
                std::fprintf(stderr, "drovane-monitor: --kind wants a comma-separated list of "
                                     "state, container, module, other\n");
                return 2;
            }
        } else if (a == "--grep" && hasValue) {
            try {
                grep.emplace(argv[++i]);
            } catch (const std::regex_error &) {
                std::fprintf(stderr,
                             "drovane-monitor: --grep: not a valid regular expression: "
                             "%s\n",
                             argv[i]);
                return 2;
            }
        } else {
            std::fprintf(stderr, "drovane-monitor: unknown option '%s' (see --help)\n", argv[i]);
            return 2;
        }
    }

    // From here a failure returns 1; mistakes on the command line returned 2 above.
    const int sock = tool::bind_udp("drovane-monitor", listen);
    if (sock < 0) {
        return 1;
    }
    sigset_t waitMask = tool::take_stop_signals_in_waits(on_signal);

    // A JSON reader takes every line of standard output for a record.
    std::FILE *banner = json ? stderr : stdout;
    std::fprintf(banner, "drovane-monitor: listening on %s\n", tool::endpoint_text(listen).c_str());
    std::fflush(banner);

    // Larger than the biggest UDP payload over IPv4 (65507 bytes), so recv cannot cut a datagram
    // short.
    static std::array<char, 65536> buffer;
    while (g_stop == 0) {
        pollfd fd{sock, POLLIN, 0};
        // No timeout: the wait ends with a datagram, an error or a signal. ppoll installs waitMask
        // just for the wait; a signal caught there gives EINTR, and the loop condition then sees
        // g_stop.
        const int ready = ppoll(&fd, 1, nullptr, &waitMask);
        if (ready < 0) {
            if (errno == EINTR) {
                continue;
            }
            std::fprintf(stderr, "drovane-monitor: poll: %s\n", std::strerror(errno));
            return 1;
        }
        for (;;) {
            // MSG_DONTWAIT lets the inner loop empty the socket and then fail instead of blocking,
            // which leads back to ppoll. A result of 0 is an empty datagram, not an end of stream,
            // and is handled like the others.
            const ssize_t n = recv(sock, buffer.data(), buffer.size(), MSG_DONTWAIT);
            if (n < 0) {
                break;
            }
            timespec received{};
            clock_gettime(CLOCK_REALTIME, &received);
            const std::string_view text(buffer.data(), static_cast<std::size_t>(n));
            const Kind &k = kind_of(text);
            // The expression sees the datagram as received, with tag and line end, not the escaped
            // form that is printed. A line dropped here does not use up --count.
            if ((kinds & k.bit) == 0 ||
                (grep && !std::regex_search(text.begin(), text.end(), *grep))) {
                continue;
            }
            std::optional<Stamped> stamp;
            // Relies on the order of kKinds: entries 1 and 2 must be the kinds that carry a stamp.
            if (k.bit == kKinds[1].bit || k.bit == kKinds[2].bit) {
                stamp = parse_stamped(text);
            }
            if (json) {
                std::printf("%s\n", json_line(text, k, stamp, showTime, received).c_str());
                if (std::fflush(stdout) != 0) {
                    return 1;
                }
                // Testing for 0 first keeps an unlimited count from wrapping round. With --count 2
                // the first line leaves 1 and the second reaches 0 and exits.
                if (count != 0 && --count == 0) {
                    return 0;
                }
                continue;
            }
            std::string when;
            if (showTime) {
                when = stamp ? local_time(stamp->seconds, stamp->nanoseconds) : "";
                // Pads a missing time with 26 spaces, so that the message text starts in the same
                // column with or without a stamp.
                when.resize(kTimeWidth, ' ');
                when += ' ';
            }
            const std::string line = printable(text);
            if (colour) {
                std::printf("%s%s%s %s%s\n", k.colour, k.label, kReset, when.c_str(), line.c_str());
            } else {
                std::printf("%s %s%s\n", k.label, when.c_str(), line.c_str());
            }
            // Flushing per line shows it at once in a pipe too, and brings a write error to light
            // here.
            if (std::fflush(stdout) != 0) {
                return 1; // the reader has gone
            }
            if (count != 0 && --count == 0) {
                return 0;
            }
        }
    }
    return 0;
}
