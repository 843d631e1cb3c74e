// drovane-pm: plays the platform manager (protection domain 0) for pdDrovane. Receives on UDP
// 127.0.0.1:60001 and sends to 127.0.0.1:60000 unless told other endpoints, announces itself up
// at a period, and takes commands on standard input or from the command line.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdarg>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <deque>
#include <optional>
#include <string>
#include <vector>

#include "tool_common.hpp"
#include "eli_wire.hpp"
#include "pcap_file.hpp"
#include "pdDrovane_Deployment.hpp"
#include "posix_apos_binding.hpp"

namespace {

using drv::eli_build::build_eli;
using drv::eli_build::EliFields;
using drv::tools::Assembler;
using drv::tools::Datagram;

constexpr const char *kUsage =
    "usage: drovane-pm [options]\n"
    "\n"
    "Plays the platform manager, protection domain 0, for pdDrovane: receives on UDP\n"
    "127.0.0.1:60001 and sends to 127.0.0.1:60000 unless --listen and --to say otherwise. It\n"
    "sends PLATFORM_STATUS (status up by default) at a fixed period, and prints every message\n"
    "it receives, decoded, one per line.\n"
    "pdDrovane counts the platform manager down once more than five whole seconds have passed\n"
    "since its last status, checked after each five-second heartbeat pause: 5 to 11 s of\n"
    "silence, by where in its second the last status came.\n"
    "\n"
    "options:\n"
    "  --to ADDRESS[:PORT]      where pdDrovane receives (default 127.0.0.1:60000)\n"
    "  --listen ADDRESS[:PORT]  where this tool receives, the address and port pdDrovane sends\n"
    "                     to (default 127.0.0.1:60001; 0.0.0.0 for every local address)\n"
    "                     ADDRESS is a dotted quad; without :PORT the default port stays\n"
    "  --period SECONDS   time between two PLATFORM_STATUS messages (default 2)\n"
    "  --status N         status value to announce (default 1, up; 0 is down)\n"
    "  --domain N         logicalPlatform to send as (default 0, the platform manager)\n"
    "  --silent           start silent: no PLATFORM_STATUS until 'resume'\n"
    "  -c, --command CMD  run CMD (a command below) at start; may be repeated, runs in order;\n"
    "                     an unknown command or a bad argument exits at once with status 2\n"
    "  --expect COND      after the -c commands, wait for a message that meets COND (as\n"
    "                     'wait'), then exit: 0 once it came, 1 at the time-out\n"
    "  --timeout SECONDS  time-out of --expect and of a 'wait' without its own (default 10)\n"
    "  --verbose          print every message sent, not only the first and the changes\n"
    "  --record FILE      write every datagram sent and received to FILE, a pcap file (raw\n"
    "                     IPv4, wall-clock time stamps) that Wireshark and tshark open\n"
    "  --replay FILE      first send the datagrams of the pcap FILE that went to the port of\n"
    "                     --to (60000), to --to, byte for byte and with their recorded spacing,\n"
    "                     then go on as usual;\n"
    "                     its own PLATFORM_STATUS messages start once the replay is done\n"
    "  --replay-speed N   replay N times as fast (default 1; 0.5 is half speed)\n"
    "  -h, --help         this text\n"
    "  --version          the version\n"
    "\n"
    "commands, one per line on standard input (or with -c), run in order:\n"
    "  silent             stop sending PLATFORM_STATUS (pdDrovane then times this domain out)\n"
    "  resume             send PLATFORM_STATUS again, at once and then at the period\n"
    "  up | down          announce status 1 or 0 from now on, starting at once\n"
    "  status N           announce status N from now on, starting at once\n"
    "  request            send one PLATFORM_STATUS_REQUEST (pdDrovane answers it)\n"
    "  pull [EUID]        send one VERSIONED_DATA_PULL (default EUID 0xFFFFFFFF: all data)\n"
    "  id N               send one platform message with ID N and no payload\n"
    "  period SECONDS     change the period (0.01 to 3600)\n"
    "  wait COND [SECONDS]  run no further command until a message that meets COND comes;\n"
    "                     none within SECONDS (default --timeout): exit with status 1.\n"
    "                     COND: status (any PLATFORM_STATUS), status=up, status=down,\n"
    "                     status=N; messages printed before the wait do not count.\n"
    "                     answer: the answer to a request of this tool, told from a\n"
    "                     heartbeat by its timing alone: two requests in a row each\n"
    "                     followed within 1 s by an up status, the second sent once the\n"
    "                     first status came (heartbeats are 5 s apart; the domain's three\n"
    "                     start-up statuses never count); a request not followed within\n"
    "                     1 s is sent again, so 'request' need not come first\n"
    "  help               list the commands\n"
    "  quit               exit, once a running replay is done\n"
    "End of input leaves it running; it exits on 'quit', a settled --expect, SIGINT or SIGTERM.\n"
    "Exit status: 0 done as asked; 1 a wait not met in time, or it could not run; 2 a usage\n"
    "error (an unknown command on standard input is named, and ends it with 2 later).\n";

constexpr const char *kCommands = "commands: silent resume up down status N request pull [EUID] "
                                  "id N period SECONDS wait COND [SECONDS] help quit";

volatile sig_atomic_t g_stop = 0;
void on_signal(int) {
    g_stop = 1;
}

// What a 'wait' waits for: a PLATFORM_STATUS, with any status or with this one, or the answer
// to a request of this tool.
enum class Awaited : std::uint8_t { AnyStatus, Status, Answer };

struct Condition {
    Awaited what = Awaited::AnyStatus;
    std::uint32_t status = 0;
};

// The answer to a PLATFORM_STATUS_REQUEST is the same PLATFORM_STATUS as a heartbeat, byte for
// byte but for the fragment counter (which counts every datagram to this tool), and its
// sequence number is always 0: nothing in it names the request. What marks it is when it comes.
// A wait for an answer therefore takes two round trips: an up status within kAnswerWindow of a
// request, then, once every datagram already queued has been read, a second request, and a
// later up status (a greater counter: no duplicate or late copy) within kAnswerWindow of that.
// Two heartbeats are five seconds apart, so they cannot make both round trips; the domain's
// start-up statuses (counters 0 to 2) never count. A request that no status follows within
// kAnswerWindow is sent again, so one sent before the domain listened is not the end.
constexpr double kAnswerWindow = 1.0;
constexpr std::uint16_t kStartUpStatuses = 3;

struct AnswerProbe {
    bool firstCame = false; // the first round trip is done
    std::uint16_t firstCounter = 0;
    bool requestDue = false; // send the second request once the socket is read empty
    double requestDeadline = 0;
};

enum class Op { Silent, Resume, Status, Request, Pull, Id, Period, Wait, Help, Quit };

struct Command {
    Op op = Op::Help;
    std::uint32_t value = 0;
    double seconds = 0;  // of 'period', and of 'wait' (0: the --timeout value)
    Condition condition; // of 'wait'
    std::string text;    // as given, for the messages about it
};

struct Settings {
    double period = 2.0;
    double timeout = 10.0;
    std::uint32_t status = ELI_Message__PlatformStatus_UP;
    std::uint32_t domain = ELI_PD_PLATFORM_MANAGER;
    bool silent = false;
    bool verbose = false;
    std::deque<Command> commands; // of -c and --expect, in order
    std::string record;
    std::string replay;
    double replaySpeed = 1.0;
    tool::Endpoint to{INADDR_LOOPBACK, APOS_BASE_PORT};
    tool::Endpoint listen{INADDR_LOOPBACK, APOS_PF_MANAGER_PORT};
};

struct Waiting {
    Command command;
    double deadline = 0; // monotonic seconds
    AnswerProbe probe;   // of a wait for an answer
};

struct State {
    Settings s;
    int sock = -1;
    sockaddr_in peer{};
    tool::Endpoint sendsFrom; // the source of what it sends, as a recording shows it
    std::uint16_t counter = 0;
    double next_status = 0;  // monotonic seconds
    double lastRequest = -1; // monotonic seconds of the last PLATFORM_STATUS_REQUEST sent
    bool announced = false;  // a status has been printed since the last change
    bool quit = false;
    int exitStatus = 0;
    bool badInput = false;        // an unknown command came on standard input
    bool quitAfterReplay = false; // 'quit' came while the replay ran
    std::deque<Command> queue;    // commands behind a 'wait' or a deferred 'quit'
    std::optional<Waiting> waiting;
    drv::tools::PcapWriter recording;
    std::vector<Datagram> replay; // what is still to be replayed, in order
    std::size_t replayNext = 0;
    double replayStart = 0; // monotonic seconds at the first replayed datagram
};

// A C variadic on purpose: the format attribute lets -Wformat check every call.
void out(const char *fmt, ...) __attribute__((format(printf, 1, 2)));
void out(const char *fmt, ...) { // NOLINT(cert-dcl50-cpp)
    va_list ap;
    va_start(ap, fmt);
    std::vprintf(fmt, ap);
    va_end(ap);
    std::fflush(stdout);
}

double now_monotonic() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

bool parse_u32(const std::string &text, std::uint32_t *value) {
    if (text.empty()) {
        return false;
    }
    errno = 0;
    char *end = nullptr;
    const unsigned long long v = std::strtoull(text.c_str(), &end, 0);
    if (errno != 0 || *end != '\0' || v > 0xFFFFFFFFull || text[0] == '-') {
        return false;
    }
    *value = static_cast<std::uint32_t>(v);
    return true;
}

// Periods and time-outs: seconds from 0.01 to 3600.
bool parse_period(const std::string &text, double *value) {
    char *end = nullptr;
    const double v = std::strtod(text.c_str(), &end);
    if (text.empty() || *end != '\0' || !std::isfinite(v) || v < 0.01 || v > 3600) {
        return false;
    }
    *value = v;
    return true;
}

void record(State &st, const unsigned char *data, std::size_t size, const tool::Endpoint &from,
            const tool::Endpoint &to) {
    if (!st.recording.is_open()) {
        return;
    }
    Datagram d;
    drv::tools::stamp_now(&d);
    d.srcAddr = from.address;
    d.srcPort = static_cast<std::uint16_t>(from.port);
    d.dstAddr = to.address;
    d.dstPort = static_cast<std::uint16_t>(to.port);
    d.payload.assign(data, data + size);
    if (!st.recording.write(d)) {
        out("error: cannot write the recording %s; recording stopped\n", st.s.record.c_str());
        st.recording.close();
    }
}

bool send_datagram(State &st, const std::vector<unsigned char> &datagram) {
    const ssize_t n = sendto(st.sock, datagram.data(), datagram.size(), 0,
                             reinterpret_cast<const sockaddr *>(&st.peer), sizeof st.peer);
    if (n < 0) {
        out("error: sendto failed: %s\n", std::strerror(errno));
        return false;
    }
    record(st, datagram.data(), datagram.size(), st.sendsFrom, st.s.to);
    return true;
}

void send_message(State &st, std::uint32_t id, const std::vector<unsigned char> &payload,
                  bool print) {
    EliFields f;
    f.logicalPlatform = st.s.domain;
    f.id = id;
    const auto message = build_eli(f, payload);
    const std::uint16_t counter = st.counter++;
    const auto datagram = drv::eli_build::single_fragment(
        static_cast<std::uint8_t>(st.s.domain & FRAGMENT_PLID_MASK), 1, counter, message);
    if (!send_datagram(st, datagram)) {
        return;
    }
    if (print) {
        out("sent %s\n", drv::tools::describe_eli(message.data(), message.size(), counter).c_str());
    }
}

void send_status(State &st) {
    send_message(st, PLATFORM_STATUS,
                 drv::tools::platform_status_payload(st.s.status, pdDrovane_DEPLOYMENT_ID),
                 st.s.verbose || !st.announced);
    st.announced = true;
    st.next_status = now_monotonic() + st.s.period;
}

std::vector<std::string> split_words(const std::string &line) {
    std::vector<std::string> words;
    std::size_t i = 0;
    while (i < line.size()) {
        while (i < line.size() && (line[i] == ' ' || line[i] == '\t' || line[i] == '\r')) {
            ++i;
        }
        std::size_t j = i;
        while (j < line.size() && line[j] != ' ' && line[j] != '\t' && line[j] != '\r') {
            ++j;
        }
        if (j > i) {
            words.emplace_back(line.substr(i, j - i));
        }
        i = j;
    }
    return words;
}

bool parse_condition(const std::string &text, Condition *c) {
    if (text == "status" || text == "answer") {
        *c = Condition{};
        c->what = text == "answer" ? Awaited::Answer : Awaited::AnyStatus;
        return true;
    }
    const std::string prefix = "status=";
    if (text.compare(0, prefix.size(), prefix) != 0) {
        return false;
    }
    const std::string value = text.substr(prefix.size());
    c->what = Awaited::Status;
    if (value == "up" || value == "down") {
        c->status =
            value == "up" ? ELI_Message__PlatformStatus_UP : ELI_Message__PlatformStatus_DOWN;
        return true;
    }
    return parse_u32(value, &c->status);
}

// Parses one command line. Returns false with `error` set for an unknown command or a bad
// argument; an empty line gives true and `empty`.
bool parse_command(const std::string &line, Command *c, bool *empty, std::string *error) {
    const std::vector<std::string> words = split_words(line);
    *empty = words.empty();
    if (words.empty()) {
        return true;
    }
    c->text = line;
    const std::string &cmd = words[0];
    const std::size_t n = words.size();
    auto bad = [&](const char *what) {
        *error = "'" + cmd + "' wants " + what;
        return false;
    };
    if (cmd == "silent" && n == 1) {
        c->op = Op::Silent;
    } else if (cmd == "resume" && n == 1) {
        c->op = Op::Resume;
    } else if ((cmd == "up" || cmd == "down") && n == 1) {
        c->op = Op::Status;
        c->value = cmd == "up" ? ELI_Message__PlatformStatus_UP : ELI_Message__PlatformStatus_DOWN;
    } else if (cmd == "status") {
        c->op = Op::Status;
        if (n != 2 || !parse_u32(words[1], &c->value)) {
            return bad("one number, the status to announce");
        }
    } else if (cmd == "request" && n == 1) {
        c->op = Op::Request;
    } else if (cmd == "pull") {
        c->op = Op::Pull;
        c->value = ELI_Message__ALL_VERSIONED_DATA;
        if (n > 2 || (n == 2 && !parse_u32(words[1], &c->value))) {
            return bad("no argument or one number, the EUID");
        }
    } else if (cmd == "id") {
        c->op = Op::Id;
        if (n != 2 || !parse_u32(words[1], &c->value)) {
            return bad("one number, the message ID");
        }
    } else if (cmd == "period") {
        c->op = Op::Period;
        if (n != 2 || !parse_period(words[1], &c->seconds)) {
            return bad("seconds from 0.01 to 3600");
        }
    } else if (cmd == "wait") {
        c->op = Op::Wait;
        if (n < 2 || n > 3 || !parse_condition(words[1], &c->condition) ||
            (n == 3 && !parse_period(words[2], &c->seconds))) {
            return bad("answer, status, status=up, status=down or status=N, then optionally "
                       "seconds from 0.01 to 3600");
        }
    } else if (cmd == "help" && n == 1) {
        c->op = Op::Help;
    } else if (cmd == "quit" && n == 1) {
        c->op = Op::Quit;
    } else {
        *error = "unknown command '" + line + "' (" + kCommands + ")";
        return false;
    }
    return true;
}

bool replaying(const State &st);

void send_request(State &st) {
    send_message(st, PLATFORM_STATUS_REQUEST, {}, true);
    st.lastRequest = now_monotonic();
}

bool awaiting_answer(const State &st) {
    return st.waiting && st.waiting->command.condition.what == Awaited::Answer;
}

// A wait for an answer takes a request sent less than kAnswerWindow before it as its first.
void start_answer_probe(State &st) {
    AnswerProbe &p = st.waiting->probe;
    p.requestDeadline = st.lastRequest + kAnswerWindow;
    if (st.lastRequest < 0 || now_monotonic() >= p.requestDeadline) {
        send_request(st);
        p.requestDeadline = st.lastRequest + kAnswerWindow;
    }
}

// Called once the socket has been read empty: sends the second request of the two round trips,
// or a request again when none of them came back in time.
void advance_answer_probe(State &st) {
    if (!awaiting_answer(st) || now_monotonic() >= st.waiting->deadline) {
        return;
    }
    AnswerProbe &p = st.waiting->probe;
    if (!p.requestDue && now_monotonic() < p.requestDeadline) {
        return;
    }
    if (!p.requestDue) {
        p.firstCame = false;
    }
    p.requestDue = false;
    send_request(st);
    p.requestDeadline = st.lastRequest + kAnswerWindow;
}

// Takes a received status; true once it closes the second round trip. Only an up status counts
// (a domain that is not up answers nothing), and none of the domain's start-up statuses.
bool answer_came(AnswerProbe &p, std::uint32_t status, std::uint16_t counter) {
    if (status != ELI_Message__PlatformStatus_UP || counter < kStartUpStatuses) {
        return false;
    }
    if (!p.firstCame) {
        p.firstCame = true;
        p.firstCounter = counter;
        p.requestDue = true;
        return false;
    }
    const auto ahead = static_cast<std::uint16_t>(counter - p.firstCounter);
    return !p.requestDue && ahead != 0 && ahead < 0x8000u;
}

std::string describe_condition(const Condition &c) {
    if (c.what == Awaited::AnyStatus) {
        return "PLATFORM_STATUS";
    }
    if (c.what == Awaited::Answer) {
        return "answer to a PLATFORM_STATUS_REQUEST";
    }
    return "PLATFORM_STATUS with status " + std::to_string(c.status);
}

// Runs one command; 'wait' and a 'quit' during a replay hold back the commands after them.
void run_command(State &st, const Command &c) {
    switch (c.op) {
    case Op::Silent:
        st.s.silent = true;
        out("note: silent, no PLATFORM_STATUS until 'resume'\n");
        break;
    case Op::Resume:
        st.s.silent = false;
        st.announced = false;
        send_status(st);
        break;
    case Op::Status:
        st.s.status = c.value;
        st.s.silent = false;
        st.announced = false;
        send_status(st);
        break;
    case Op::Request:
        send_request(st);
        break;
    case Op::Pull:
        send_message(st, VERSIONED_DATA_PULL, drv::tools::word_payload(c.value), true);
        break;
    case Op::Id:
        send_message(st, c.value, {}, true);
        break;
    case Op::Period:
        st.s.period = c.seconds;
        st.next_status = now_monotonic() + c.seconds;
        out("note: period %g s\n", c.seconds);
        break;
    case Op::Wait:
        st.waiting = Waiting{c, now_monotonic() + (c.seconds > 0 ? c.seconds : st.s.timeout), {}};
        if (awaiting_answer(st)) {
            start_answer_probe(st);
        }
        break;
    case Op::Help:
        out("%s\n", kCommands);
        break;
    case Op::Quit:
        if (replaying(st)) {
            st.quitAfterReplay = true;
            out("note: quit once the replay is done\n");
        } else {
            st.quit = true;
        }
        break;
    }
}

// Runs the queued commands up to the first that must wait.
void run_queue(State &st) {
    while (!st.queue.empty() && !st.waiting && !st.quit && !st.quitAfterReplay) {
        const Command c = std::move(st.queue.front());
        st.queue.pop_front();
        run_command(st, c);
    }
}

void take_input_line(State &st, const std::string &line) {
    Command c;
    bool empty = false;
    std::string error;
    if (!parse_command(line, &c, &empty, &error)) {
        out("error: %s\n", error.c_str());
        st.badInput = true;
        return;
    }
    if (!empty) {
        st.queue.push_back(std::move(c));
    }
}

// A received message settles the wait it meets; `counter` is that of its last fragment.
void check_waiting(State &st, const std::vector<unsigned char> &m, std::uint16_t counter) {
    if (!st.waiting || m.size() < ELI_HEADER_SIZE ||
        m[ELI_OFFSET_DOMAIN] != ELI_Message__Domain_PLATFORM ||
        drv::load_be32(&m[ELI_OFFSET_ID]) != PLATFORM_STATUS) {
        return;
    }
    const Condition &c = st.waiting->command.condition;
    const bool hasStatus = m.size() >= ELI_HEADER_SIZE + 4;
    const std::uint32_t status = hasStatus ? drv::load_be32(&m[ELI_HEADER_SIZE]) : 0;
    const bool met =
        c.what == Awaited::AnyStatus ||
        (c.what == Awaited::Status && hasStatus && status == c.status) ||
        (c.what == Awaited::Answer && hasStatus && answer_came(st.waiting->probe, status, counter));
    if (met) {
        st.waiting.reset();
    }
}

void check_wait_timeout(State &st) {
    if (st.waiting && now_monotonic() >= st.waiting->deadline) {
        std::fprintf(stderr, "drovane-pm: no %s received within %g s ('%s')\n",
                     describe_condition(st.waiting->command.condition).c_str(),
                     st.waiting->command.seconds > 0 ? st.waiting->command.seconds : st.s.timeout,
                     st.waiting->command.text.c_str());
        st.waiting.reset();
        st.exitStatus = 1;
        st.quit = true;
    }
}

// Receives one datagram without waiting: its length, or -1 when none is queued. *to is the
// address it was sent to, which a socket bound to every local address learns from the packet.
ssize_t receive_one(const State &st, unsigned char *buffer, std::size_t size, tool::Endpoint *from,
                    tool::Endpoint *to) {
    sockaddr_in source{};
    iovec io{buffer, size};
    alignas(cmsghdr) std::array<unsigned char, CMSG_SPACE(sizeof(in_pktinfo))> control{};
    msghdr msg{};
    msg.msg_name = &source;
    msg.msg_namelen = sizeof source;
    msg.msg_iov = &io;
    msg.msg_iovlen = 1;
    msg.msg_control = control.data();
    msg.msg_controllen = control.size();
    const ssize_t n = recvmsg(st.sock, &msg, MSG_DONTWAIT);
    if (n < 0) {
        return n;
    }
    *from = tool::endpoint_of(source);
    *to = st.s.listen;
    for (cmsghdr *c = CMSG_FIRSTHDR(&msg); c != nullptr; c = CMSG_NXTHDR(&msg, c)) {
        if (c->cmsg_level == IPPROTO_IP && c->cmsg_type == IP_PKTINFO) {
            in_pktinfo info{};
            std::memcpy(&info, CMSG_DATA(c), sizeof info);
            to->address = ntohl(info.ipi_addr.s_addr);
        }
    }
    return n;
}

void receive_all(State &st, Assembler &assembler) {
    static std::array<unsigned char, 65536> buffer;
    for (;;) {
        tool::Endpoint from;
        tool::Endpoint to;
        const ssize_t n = receive_one(st, buffer.data(), buffer.size(), &from, &to);
        if (n < 0) {
            return;
        }
        const auto len = static_cast<std::size_t>(n);
        record(st, buffer.data(), len, from, to);
        const std::uint16_t counter = len >= 4 ? drv::load_be16(&buffer[2]) : 0;
        auto r = assembler.add(buffer.data(), len);
        if (r.message) {
            out("recv %s\n",
                drv::tools::describe_eli(r.message->data(), r.message->size(), counter).c_str());
            check_waiting(st, *r.message, counter);
        } else if (!r.problem.empty()) {
            out("recv dropped %zu-byte datagram: %s\n", len, r.problem.c_str());
        }
    }
}

bool replaying(const State &st) {
    return st.replayNext < st.replay.size();
}

double replay_due(const State &st) {
    const Datagram &d = st.replay[st.replayNext];
    const double offset =
        static_cast<double>(drv::tools::time_ns(d) - drv::tools::time_ns(st.replay.front())) / 1e9;
    return st.replayStart + offset / st.s.replaySpeed;
}

// Sends every replayed datagram that is due, then, once the last is sent, starts the stand-in's
// own status messages.
void replay_due_datagrams(State &st) {
    while (replaying(st) && now_monotonic() >= replay_due(st)) {
        const Datagram &d = st.replay[st.replayNext++];
        if (send_datagram(st, d.payload)) {
            const auto &p = d.payload;
            const bool whole = p.size() >= FRAGMENT_HEADER_SIZE &&
                               (p[0] & FRAGMENT_PART_MASK) == FRAGMENT_BEGIN_END;
            if (whole) {
                out("replay %s\n",
                    drv::tools::describe_eli(p.data() + FRAGMENT_HEADER_SIZE,
                                             p.size() - FRAGMENT_HEADER_SIZE, drv::load_be16(&p[2]))
                        .c_str());
            } else {
                out("replay %zu-byte datagram%s%s\n", p.size(), p.empty() ? "" : ", ",
                    p.empty() ? "" : drv::tools::part_name(p[0] & FRAGMENT_PART_MASK));
            }
        }
        if (!replaying(st)) {
            out("note: replay done, %zu datagrams\n", st.replay.size());
            if (!st.s.silent) {
                send_status(st);
            }
            if (st.quitAfterReplay) {
                st.quit = true;
            }
        }
    }
}

bool load_replay(State &st) {
    std::vector<Datagram> all;
    std::string error;
    if (!drv::tools::read_pcap(st.s.replay, &all, &error)) {
        std::fprintf(stderr, "drovane-pm: --replay: %s\n", error.c_str());
        return false;
    }
    for (auto &d : all) {
        if (d.dstPort == st.s.to.port) {
            st.replay.push_back(std::move(d));
        }
    }
    // A recording keeps file order; a clock step back inside it must not stall the replay.
    for (std::size_t i = 1; i < st.replay.size(); ++i) {
        if (drv::tools::time_ns(st.replay[i]) < drv::tools::time_ns(st.replay[i - 1])) {
            st.replay[i].seconds = st.replay[i - 1].seconds;
            st.replay[i].nanoseconds = st.replay[i - 1].nanoseconds;
        }
    }
    out("note: replaying %zu datagrams to port %d from %s at speed %g\n", st.replay.size(),
        st.s.to.port, st.s.replay.c_str(), st.s.replaySpeed);
    return true;
}

int parse_args(int argc, char **argv, Settings *s) {
    std::deque<Command> expects; // run after every -c command, wherever they stand
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        const bool hasValue = i + 1 < argc;
        if (a == "-h" || a == "--help") {
            std::fputs(kUsage, stdout);
            std::fflush(stdout);
            std::exit(0);
        } else if (a == "--version") {
            std::printf("drovane-pm %s\n", DRV_VERSION);
            std::fflush(stdout);
            std::exit(0);
        } else if ((a == "--period" || a == "--timeout") && hasValue) {
            if (!parse_period(argv[++i], a == "--period" ? &s->period : &s->timeout)) {
                std::fprintf(stderr, "drovane-pm: %s wants seconds from 0.01 to 3600\n", a.c_str());
                return 2;
            }
        } else if ((a == "--status" || a == "--domain") && hasValue) {
            std::uint32_t v = 0;
            if (!parse_u32(argv[++i], &v)) {
                std::fprintf(stderr, "drovane-pm: %s wants a number\n", a.c_str());
                return 2;
            }
            (a == "--status" ? s->status : s->domain) = v;
        } else if ((a == "--to" || a == "--listen") && hasValue) {
            if (!tool::take_endpoint_option("drovane-pm", a.c_str(), argv[++i],
                                            a == "--to" ? &s->to : &s->listen)) {
                return 2;
            }
        } else if (a == "--silent") {
            s->silent = true;
        } else if (a == "--verbose") {
            s->verbose = true;
        } else if ((a == "--record" || a == "--replay") && hasValue) {
            (a == "--record" ? s->record : s->replay) = argv[++i];
        } else if (a == "--replay-speed" && hasValue) {
            char *end = nullptr;
            const std::string v = argv[++i];
            s->replaySpeed = std::strtod(v.c_str(), &end);
            if (v.empty() || *end != '\0' || !std::isfinite(s->replaySpeed) ||
                s->replaySpeed < 0.001 || s->replaySpeed > 1e6) {
                std::fprintf(stderr, "drovane-pm: --replay-speed wants a factor from 0.001 to "
                                     "1000000\n");
                return 2;
            }
        } else if ((a == "-c" || a == "--command") && hasValue) {
            Command c;
            bool empty = false;
            std::string error;
            if (!parse_command(argv[++i], &c, &empty, &error)) {
                std::fprintf(stderr, "drovane-pm: -c: %s\n", error.c_str());
                return 2;
            }
            if (!empty) {
                s->commands.push_back(std::move(c));
            }
        } else if (a == "--expect" && hasValue) {
            Command c;
            c.op = Op::Wait;
            c.text = std::string("--expect ") + argv[++i];
            if (!parse_condition(argv[i], &c.condition)) {
                std::fprintf(stderr, "drovane-pm: --expect wants status, status=up, status=down "
                                     "or status=N, or answer\n");
                return 2;
            }
            expects.push_back(std::move(c));
        } else {
            std::fprintf(stderr, "drovane-pm: unknown or incomplete option '%s' (see --help)\n",
                         a.c_str());
            return 2;
        }
    }
    if (!expects.empty()) {
        for (auto &c : expects) {
            s->commands.push_back(std::move(c));
        }
        Command quit;
        quit.op = Op::Quit;
        quit.text = "quit";
        s->commands.push_back(std::move(quit));
    }
    return 0;
}

} // namespace

int main(int argc, char **argv) {
    State st;
    if (const int rc = parse_args(argc, argv, &st.s); rc != 0) {
        return rc;
    }

    st.sock = tool::bind_udp("drovane-pm", st.s.listen);
    if (st.sock < 0) {
        return 1;
    }
    const int on = 1;
    setsockopt(st.sock, IPPROTO_IP, IP_PKTINFO, &on, sizeof on);
    st.peer = tool::socket_address(st.s.to);
    st.sendsFrom = tool::source_towards(st.s.listen, st.s.to);
    if (!st.s.record.empty() && !st.recording.open(st.s.record)) {
        std::fprintf(stderr, "drovane-pm: --record: cannot write %s: %s\n", st.s.record.c_str(),
                     std::strerror(errno));
        return 1;
    }

    sigset_t waitMask = tool::take_stop_signals_in_waits(on_signal);

    out("drovane-pm: PD %u on %s, sending to %s, period %g s, status %u%s\n",
        static_cast<unsigned>(st.s.domain), tool::endpoint_text(st.s.listen).c_str(),
        tool::endpoint_text(st.s.to).c_str(), st.s.period, static_cast<unsigned>(st.s.status),
        st.s.silent ? ", silent" : "");
    if (!st.s.replay.empty() && !load_replay(st)) {
        return 1;
    }
    st.replayStart = now_monotonic();
    if (!st.s.silent && !replaying(st)) {
        send_status(st);
    }
    replay_due_datagrams(st);
    st.queue = std::move(st.s.commands);
    run_queue(st);

    Assembler assembler;
    std::string pending;
    bool stdinOpen = true;
    while (!st.quit && g_stop == 0) {
        std::array<pollfd, 2> fds{};
        fds[0] = {st.sock, POLLIN, 0};
        fds[1] = {stdinOpen ? STDIN_FILENO : -1, POLLIN, 0};
        double wait = st.s.silent || replaying(st) ? 3600.0 : st.next_status - now_monotonic();
        if (replaying(st)) {
            wait = std::min(wait, replay_due(st) - now_monotonic());
        }
        if (st.waiting) {
            wait = std::min(wait, st.waiting->deadline - now_monotonic());
        }
        if (awaiting_answer(st)) {
            wait = std::min(wait, st.waiting->probe.requestDeadline - now_monotonic());
        }
        wait = std::max(0.0, wait);
        timespec timeout{};
        timeout.tv_sec = static_cast<time_t>(wait);
        timeout.tv_nsec = static_cast<long>((wait - static_cast<double>(timeout.tv_sec)) * 1e9);
        const int ready = ppoll(fds.data(), fds.size(), &timeout, &waitMask);
        if (ready < 0 && errno != EINTR) {
            std::fprintf(stderr, "drovane-pm: poll: %s\n", std::strerror(errno));
            return 1;
        }
        if (ready > 0 && (fds[0].revents & POLLIN) != 0) {
            receive_all(st, assembler);
        }
        advance_answer_probe(st);
        if (ready > 0 && (fds[1].revents & (POLLIN | POLLHUP | POLLERR)) != 0) {
            std::array<char, 4096> chunk{};
            const ssize_t n = read(STDIN_FILENO, chunk.data(), chunk.size());
            if (n <= 0) {
                stdinOpen = false;
                if (!pending.empty()) {
                    take_input_line(st, pending);
                    pending.clear();
                }
            } else {
                pending.append(chunk.data(), static_cast<std::size_t>(n));
                std::size_t eol;
                while ((eol = pending.find('\n')) != std::string::npos) {
                    take_input_line(st, pending.substr(0, eol));
                    pending.erase(0, eol + 1);
                }
            }
        }
        replay_due_datagrams(st);
        run_queue(st);
        check_wait_timeout(st);
        if (!st.s.silent && !st.quit && !replaying(st) && now_monotonic() >= st.next_status) {
            send_status(st);
        }
    }
    out("drovane-pm: stopped\n");
    return st.exitStatus != 0 ? st.exitStatus : st.badInput ? 2 : 0;
}
