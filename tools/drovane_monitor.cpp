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

#include "tool_common.hpp"
#include "posix_apos_binding.hpp"

namespace {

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
    "  --listen ADDRESS[:PORT]  where to receive (default 127.0.0.1:60421): a dotted quad,\n"
    "                 0.0.0.0 for every local address; without :PORT the port stays 60421\n"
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

struct Kind {
    std::string_view tag;
    const char *label; // fixed width, so the lines stay aligned
    const char *colour;
    std::string_view name;
    unsigned bit; // in the --kind set
};
constexpr std::array<Kind, 3> kKinds{{
    {"$3_", "state    ", "\033[1;32m", "state", 1u},
    {"$4_", "container", "\033[36m", "container", 2u},
    {"$5_", "module   ", "\033[1;33m", "module", 4u},
}};
constexpr Kind kOther{"", "other    ", "\033[35m", "other", 8u};
constexpr unsigned kAllKinds = 15u;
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

// The kinds named in a --kind list, or 0 when a name is not one of them.
unsigned parse_kinds(std::string_view list) {
    unsigned set = 0;
    while (true) {
        const std::size_t comma = list.find(',');
        const std::string_view name = list.substr(0, comma);
        unsigned bit = name == kOther.name ? kOther.bit : 0u;
        for (const auto &k : kKinds) {
            bit |= name == k.name ? k.bit : 0u;
        }
        if (bit == 0) {
            return 0;
        }
        set |= bit;
        if (comma == std::string_view::npos) {
            return set;
        }
        list.remove_prefix(comma + 1);
    }
}

// The fields of a "$4_" or "$5_" line: "<tag><source>~<level>/<seconds> <nanoseconds>:<text>",
// the two numbers as formatted with "%d" from unsigned 32-bit values.
struct Stamped {
    std::string_view source, level, text;
    std::uint32_t seconds = 0, nanoseconds = 0;
};

std::optional<std::uint32_t> parse_d(std::string_view digits) {
    const bool negative = !digits.empty() && digits[0] == '-';
    if (negative) {
        digits.remove_prefix(1);
    }
    if (digits.empty() || digits.size() > 10) {
        return std::nullopt;
    }
    std::uint64_t v = 0;
    for (const char c : digits) {
        if (c < '0' || c > '9') {
            return std::nullopt;
        }
        v = v * 10 + static_cast<std::uint64_t>(c - '0');
    }
    if (negative ? v > 2147483648u : v > 4294967295u) {
        return std::nullopt;
    }
    return static_cast<std::uint32_t>(negative ? 4294967296u - v : v);
}

std::optional<Stamped> parse_stamped(std::string_view line) {
    line.remove_prefix(3);
    const std::size_t tilde = line.find('~');
    const std::size_t slash = line.find('/', tilde == std::string_view::npos ? 0 : tilde);
    const std::size_t space = line.find(' ', slash == std::string_view::npos ? 0 : slash);
    const std::size_t colon = line.find(':', space == std::string_view::npos ? 0 : space);
    if (tilde == std::string_view::npos || slash == std::string_view::npos ||
        space == std::string_view::npos || colon == std::string_view::npos) {
        return std::nullopt;
    }
    const auto sec = parse_d(line.substr(slash + 1, space - slash - 1));
    const auto nsec = parse_d(line.substr(space + 1, colon - space - 1));
    if (!sec || !nsec) {
        return std::nullopt;
    }
    Stamped s;
    s.source = line.substr(0, tilde);
    s.level = line.substr(tilde + 1, slash - tilde - 1);
    s.seconds = *sec;
    s.nanoseconds = *nsec;
    s.text = line.substr(colon + 1);
    return s;
}

// "YYYY-MM-DD hh:mm:ss.uuuuuu" in local time, or an empty text for nanoseconds out of range.
std::string local_time(std::uint32_t seconds, std::uint32_t nanoseconds) {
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
    std::snprintf(out.data(), out.size(), "%.*s.%06u", static_cast<int>(n), date.data(),
                  static_cast<unsigned>(nanoseconds / 1000u));
    return out.data();
}

void json_escape(std::string &s, unsigned u) {
    std::array<char, 8> esc{};
    std::snprintf(esc.data(), esc.size(), "\\u%04x", u);
    s += esc.data();
}

// Appends one character of a JSON string that is ASCII or a UTF-8 sequence already checked.
void json_char(std::string &s, char c) {
    const auto u = static_cast<unsigned char>(c);
    if (c == '"' || c == '\\') {
        s += '\\';
        s += c;
    } else if (c == '\n') {
        s += "\\n";
    } else if (u < 0x20 || u == 0x7f) {
        json_escape(s, u);
    } else {
        s += c;
    }
}

// The length of the well-formed UTF-8 sequence at the start of `t`, or, when there is none, the
// negated length of its maximal ill-formed part (at least 1), which counts as one U+FFFD.
int utf8_sequence(std::string_view t) {
    const auto b = static_cast<unsigned char>(t[0]);
    if (b < 0x80) {
        return 1;
    }
    int length = 0;
    unsigned low = 0x80, high = 0xBF; // the second byte's range
    if (b >= 0xC2 && b <= 0xDF) {
        length = 2;
    } else if (b >= 0xE0 && b <= 0xEF) {
        length = 3;
        low = b == 0xE0 ? 0xA0 : 0x80;  // no overlong form
        high = b == 0xED ? 0x9F : 0xBF; // no surrogate
    } else if (b >= 0xF0 && b <= 0xF4) {
        length = 4;
        low = b == 0xF0 ? 0x90 : 0x80;  // no overlong form
        high = b == 0xF4 ? 0x8F : 0xBF; // nothing above U+10FFFF
    } else {
        return -1;
    }
    for (int k = 1; k < length; ++k) {
        if (static_cast<std::size_t>(k) >= t.size()) {
            return -k;
        }
        const auto c = static_cast<unsigned char>(t[static_cast<std::size_t>(k)]);
        if (c < (k == 1 ? low : 0x80u) || c > (k == 1 ? high : 0xBFu)) {
            return -k;
        }
    }
    return length;
}

// A JSON string of a text: well-formed UTF-8 is kept, each ill-formed part becomes U+FFFD, and
// control characters are escaped, so the object is valid JSON whatever the datagram holds.
std::string json_text(std::string_view text) {
    std::string s = "\"";
    while (!text.empty()) {
        const int n = utf8_sequence(text);
        if (n == 1) {
            json_char(s, text[0]);
        } else if (n > 1) {
            s.append(text.substr(0, static_cast<std::size_t>(n)));
        } else {
            s += "\xEF\xBF\xBD";
        }
        text.remove_prefix(static_cast<std::size_t>(n > 0 ? n : -n));
    }
    return s + "\"";
}

// A JSON string of bytes: each byte is the character of the same number, U+0000 to U+00FF,
// written in ASCII, so that encoding the string as ISO 8859-1 gives the bytes back.
std::string json_bytes(std::string_view bytes) {
    std::string s = "\"";
    for (const char c : bytes) {
        const auto u = static_cast<unsigned char>(c);
        if (u >= 0x80) {
            json_escape(s, u);
        } else {
            json_char(s, c);
        }
    }
    return s + "\"";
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
        const std::string when = st ? local_time(st->seconds, st->nanoseconds) : "";
        j += ",\"time\":";
        j += when.empty() ? "null" : json_text(when);
    }
    const std::string arrival = utc_time(received);
    j += ",\"received\":";
    j += arrival.empty() ? "null" : json_text(arrival);
    std::string_view text = st ? st->text : tagged ? datagram.substr(k.tag.size()) : datagram;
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
    bool colour = isatty(STDOUT_FILENO) == 1;
    bool showTime = false;
    bool json = false;
    unsigned kinds = kAllKinds;
    std::optional<std::regex> grep;
    unsigned long long count = 0; // 0: no limit
    tool::Endpoint listen{INADDR_LOOPBACK, APOS_MONITORING_PORT};
    for (int i = 1; i < argc; ++i) {
        const std::string_view a = argv[i];
        const bool hasValue = i + 1 < argc;
        if (a == "-h" || a == "--help") {
            std::fputs(kUsage, stdout);
            std::fflush(stdout);
            return 0;
        } else if (a == "--version") {
            std::printf("drovane-monitor %s\n", DRV_VERSION);
            std::fflush(stdout);
            return 0;
        } else if (a == "--count" && hasValue) {
            const std::string_view v = argv[++i];
            char *end = nullptr;
            errno = 0;
            count = std::strtoull(argv[i], &end, 10);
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

    const int sock = tool::bind_udp("drovane-monitor", listen);
    if (sock < 0) {
        return 1;
    }
    sigset_t waitMask = tool::take_stop_signals_in_waits(on_signal);

    // A JSON reader takes every line of standard output for a record.
    std::FILE *banner = json ? stderr : stdout;
    std::fprintf(banner, "drovane-monitor: listening on %s\n", tool::endpoint_text(listen).c_str());
    std::fflush(banner);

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
            timespec received{};
            clock_gettime(CLOCK_REALTIME, &received);
            const std::string_view text(buffer.data(), static_cast<std::size_t>(n));
            const Kind &k = kind_of(text);
            if ((kinds & k.bit) == 0 ||
                (grep && !std::regex_search(text.begin(), text.end(), *grep))) {
                continue;
            }
            const std::optional<Stamped> stamp = k.bit == kKinds[1].bit || k.bit == kKinds[2].bit
                                                     ? parse_stamped(text)
                                                     : std::nullopt;
            if (json) {
                std::printf("%s\n", json_line(text, k, stamp, showTime, received).c_str());
                if (std::fflush(stdout) != 0) {
                    return 1;
                }
                if (count != 0 && --count == 0) {
                    return 0;
                }
                continue;
            }
            std::string when;
            if (showTime) {
                when = stamp ? local_time(stamp->seconds, stamp->nanoseconds) : "";
                when.resize(kTimeWidth, ' ');
                when += ' ';
            }
            const std::string line = printable(text);
            if (colour) {
                std::printf("%s%s%s %s%s\n", k.colour, k.label, kReset, when.c_str(), line.c_str());
            } else {
                std::printf("%s %s%s\n", k.label, when.c_str(), line.c_str());
            }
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
