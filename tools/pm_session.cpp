#include "pm_session.hpp"

#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/uio.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <ctime>

#include "byte_order.hpp"

namespace drv::tools {

namespace {

using drv::eli_build::build_eli;
using drv::eli_build::EliFields;

// The whole text, however long: an unknown command is echoed as it was typed.
std::string format(const char *fmt, va_list ap) {
    va_list again;
    va_copy(again, ap);
    const int n = std::vsnprintf(nullptr, 0, fmt, ap);
    std::string line(n > 0 ? static_cast<std::size_t>(n) : 0, '\0');
    if (n > 0) {
        std::vsnprintf(line.data(), line.size() + 1, fmt, again);
    }
    va_end(again);
    return line;
}

// Lines of standard output and of standard error. C variadics on purpose: the format attribute
// lets -Wformat check every call.
void say(PmSession &st, const char *fmt, ...) __attribute__((format(printf, 2, 3)));
void say(PmSession &st, const char *fmt, ...) { // NOLINT(cert-dcl50-cpp)
    va_list ap;
    va_start(ap, fmt);
    const std::string line = format(fmt, ap);
    va_end(ap);
    if (st.hooks.out) {
        st.hooks.out(line);
    }
}

void tell(PmSession &st, const char *fmt, ...) __attribute__((format(printf, 2, 3)));
void tell(PmSession &st, const char *fmt, ...) { // NOLINT(cert-dcl50-cpp)
    va_list ap;
    va_start(ap, fmt);
    const std::string line = std::string(st.s.program) + ": " + format(fmt, ap);
    va_end(ap);
    if (st.hooks.err) {
        st.hooks.err(line);
    }
}

void record(PmSession &st, bool outgoing, const unsigned char *data, std::size_t size,
            const tool::Endpoint &from, const tool::Endpoint &to) {
    if (st.hooks.datagram) {
        st.hooks.datagram(outgoing, data, size, from, to);
    }
    if (!record_datagram(st.recording, data, size, from, to)) {
        say(st, "error: cannot write the recording %s; recording stopped\n", st.s.record.c_str());
        st.recording.close();
    }
}

bool send_datagram(PmSession &st, const std::vector<unsigned char> &datagram) {
    const sockaddr_in peer = tool::socket_address(st.s.to);
    const ssize_t n = sendto(st.sock, datagram.data(), datagram.size(), 0,
                             reinterpret_cast<const sockaddr *>(&peer), sizeof peer);
    if (n < 0) {
        // A socket bound to a loopback address reaches this host only, which the system
        // reports as an invalid argument: the line says what to change.
        const bool loopbackOnly =
            errno == EINVAL && (st.s.listen.address >> 24) == 127 && (st.s.to.address >> 24) != 127;
        say(st, "error: sendto %s failed: %s%s\n", tool::endpoint_text(st.s.to).c_str(),
            std::strerror(errno),
            loopbackOnly ? " (--listen is a loopback address: give one of this host's "
                           "addresses on the way to --to, or 0.0.0.0)"
                         : "");
        return false;
    }
    record(st, true, datagram.data(), datagram.size(), st.sendsFrom, st.s.to);
    return true;
}

void send_message(PmSession &st, std::uint32_t id, const std::vector<unsigned char> &payload,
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
        say(st, "sent %s\n", describe_eli(message.data(), message.size(), counter).c_str());
    }
}

void send_status(PmSession &st) {
    send_message(st, PLATFORM_STATUS, platform_status_payload(st.s.status, pdDrovane_DEPLOYMENT_ID),
                 st.s.verbose || !st.announced);
    st.announced = true;
    st.nextStatus = now_monotonic() + st.s.period;
}

void send_request(PmSession &st) {
    send_message(st, PLATFORM_STATUS_REQUEST, {}, true);
    st.lastRequest = now_monotonic();
}

// A wait for an answer takes a request sent less than kAnswerWindow before it as its first.
void start_answer_probe(PmSession &st) {
    AnswerProbe &p = st.waiting->probe;
    p.requestDeadline = st.lastRequest + kAnswerWindow;
    if (st.lastRequest < 0 || now_monotonic() >= p.requestDeadline) {
        send_request(st);
        p.requestDeadline = st.lastRequest + kAnswerWindow;
    }
}

// Called once the socket has been read empty: sends the second request of the two round trips,
// or a request again when none of them came back in time.
void advance_answer_probe(PmSession &st) {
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

double wait_seconds(const PmSession &st, const Command &c) {
    return c.seconds > 0 ? c.seconds : st.s.timeout;
}

// Runs one command; 'wait' and a 'quit' during a replay hold back the commands after them.
void run_command(PmSession &st, const Command &c) {
    if (st.hooks.ran) {
        st.hooks.ran(c);
    }
    switch (c.op) {
    case Op::Silent:
        st.s.silent = true;
        say(st, "note: silent, no PLATFORM_STATUS until 'resume'\n");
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
        send_message(st, VERSIONED_DATA_PULL, word_payload(c.value), true);
        break;
    case Op::Id:
        send_message(st, c.value, {}, true);
        break;
    case Op::Period:
        st.s.period = c.seconds;
        st.nextStatus = now_monotonic() + c.seconds;
        say(st, "note: period %g s\n", c.seconds);
        break;
    case Op::Wait:
        st.waiting = PmWaiting{c, now_monotonic() + wait_seconds(st, c), {}};
        if (awaiting_answer(st)) {
            start_answer_probe(st);
        }
        break;
    case Op::Help:
        say(st, "%s\n", kCommands);
        break;
    case Op::Quit:
        if (replaying(st)) {
            st.quitAfterReplay = true;
            say(st, "note: quit once the replay is done\n");
        } else {
            st.quit = true;
        }
        break;
    }
}

// Runs the queued commands up to the first that must wait.
void run_queue(PmSession &st) {
    while (!st.queue.empty() && !st.waiting && !st.quit && !st.quitAfterReplay) {
        const Command c = std::move(st.queue.front());
        st.queue.pop_front();
        run_command(st, c);
    }
}

// A received message settles the wait it meets; `counter` is that of its last fragment.
void check_waiting(PmSession &st, const std::vector<unsigned char> &m, std::uint16_t counter,
                   bool startUp) {
    if (!st.waiting || m.size() < ELI_HEADER_SIZE ||
        m[ELI_OFFSET_DOMAIN] != ELI_Message__Domain_PLATFORM ||
        drv::load_be32(&m[ELI_OFFSET_ID]) != PLATFORM_STATUS) {
        return;
    }
    const Condition &c = st.waiting->command.condition;
    const bool hasStatus = m.size() >= ELI_HEADER_SIZE + 4;
    const std::uint32_t status = hasStatus ? drv::load_be32(&m[ELI_HEADER_SIZE]) : 0;
    const bool met = c.what == Awaited::AnyStatus ||
                     (c.what == Awaited::Status && hasStatus && status == c.status) ||
                     (c.what == Awaited::Answer && hasStatus &&
                      answer_came(st.waiting->probe, status, counter, startUp));
    if (!met) {
        return;
    }
    const PmWaiting done = std::move(*st.waiting);
    st.waiting.reset();
    const double roundTrip = st.lastRequest < 0 ? -1 : now_monotonic() - st.lastRequest;
    if (c.what == Awaited::Answer) {
        tell(st, "%s received %.1f ms after its request ('%s')\n",
             describe_condition(done.command.condition).c_str(), roundTrip * 1e3,
             done.command.text.c_str());
    } else {
        tell(st, "%s received ('%s')\n", describe_condition(done.command.condition).c_str(),
             done.command.text.c_str());
    }
    if (st.hooks.settled) {
        st.hooks.settled(done.command, true, roundTrip);
    }
}

void check_wait_timeout(PmSession &st) {
    if (!st.waiting || now_monotonic() < st.waiting->deadline) {
        return;
    }
    const PmWaiting done = std::move(*st.waiting);
    st.waiting.reset();
    tell(st, "no %s received within %g s ('%s')\n",
         describe_condition(done.command.condition).c_str(), wait_seconds(st, done.command),
         done.command.text.c_str());
    if (st.hooks.settled) {
        st.hooks.settled(done.command, false, -1);
    }
    if (st.s.quitOnTimeout) {
        st.exitStatus = 1;
        st.quit = true;
    }
}

// Receives one datagram without waiting: its length, or -1 when none is queued. *to is the
// address it was sent to, which a socket bound to every local address learns from the packet.
ssize_t receive_one(const PmSession &st, unsigned char *buffer, std::size_t size,
                    tool::Endpoint *from, tool::Endpoint *to) {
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

void receive_all(PmSession &st) {
    static std::array<unsigned char, 65536> buffer;
    for (;;) {
        tool::Endpoint from;
        tool::Endpoint to;
        const ssize_t n = receive_one(st, buffer.data(), buffer.size(), &from, &to);
        if (n < 0) {
            return;
        }
        const auto len = static_cast<std::size_t>(n);
        record(st, false, buffer.data(), len, from, to);
        const std::uint16_t counter = len >= 4 ? drv::load_be16(&buffer[2]) : 0;
        const bool startUp = len < 4 || take_counter(st.counters, counter);
        auto r = st.assembler.add(buffer.data(), len);
        if (r.message) {
            say(st, "recv %s\n",
                describe_eli(r.message->data(), r.message->size(), counter).c_str());
            if (st.hooks.message) {
                st.hooks.message(*r.message, counter, startUp);
            }
            check_waiting(st, *r.message, counter, startUp);
        } else if (!r.problem.empty()) {
            say(st, "recv dropped %zu-byte datagram: %s\n", len, r.problem.c_str());
            if (st.hooks.dropped) {
                st.hooks.dropped(len, r.problem);
            }
        }
    }
}

// Sends every replayed datagram that is due, then, once the last is sent, starts the stand-in's
// own status messages.
void replay_due_datagrams(PmSession &st) {
    while (replaying(st) && now_monotonic() >= replay_due(st.replay)) {
        const Datagram &d = st.replay.datagrams[st.replay.next++];
        if (send_datagram(st, d.payload)) {
            const auto &p = d.payload;
            const bool whole = p.size() >= FRAGMENT_HEADER_SIZE &&
                               (p[0] & FRAGMENT_PART_MASK) == FRAGMENT_BEGIN_END;
            if (whole) {
                say(st, "replay %s\n",
                    describe_eli(p.data() + FRAGMENT_HEADER_SIZE, p.size() - FRAGMENT_HEADER_SIZE,
                                 drv::load_be16(&p[2]))
                        .c_str());
            } else {
                say(st, "replay %zu-byte datagram%s%s\n", p.size(), p.empty() ? "" : ", ",
                    p.empty() ? "" : part_name(p[0] & FRAGMENT_PART_MASK));
            }
        }
        if (!replaying(st)) {
            say(st, "note: replay done, %zu datagrams\n", st.replay.datagrams.size());
            if (!st.s.silent) {
                send_status(st);
            }
            if (st.quitAfterReplay) {
                st.quit = true;
            }
        }
    }
}

} // namespace

double now_monotonic() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

bool start_session(PmSession &st) {
    st.sock = tool::bind_udp(st.s.program, st.s.listen);
    if (st.sock < 0) {
        return false;
    }
    const int on = 1;
    setsockopt(st.sock, IPPROTO_IP, IP_PKTINFO, &on, sizeof on);
    st.sendsFrom = tool::source_towards(st.s.listen, st.s.to);
    if (!st.s.record.empty() && !st.recording.open(st.s.record)) {
        tell(st, "--record: cannot write %s: %s\n", st.s.record.c_str(), std::strerror(errno));
        return false;
    }
    say(st, "%s: PD %u on %s, sending to %s, period %g s, status %u%s\n", st.s.program,
        static_cast<unsigned>(st.s.domain), tool::endpoint_text(st.s.listen).c_str(),
        tool::endpoint_text(st.s.to).c_str(), st.s.period, static_cast<unsigned>(st.s.status),
        st.s.silent ? ", silent" : "");
    if (!st.s.replay.empty()) {
        std::string error;
        st.replay.speed = st.s.replaySpeed;
        if (!load_replay(st.s.replay, st.s.to.port, &st.replay, &error)) {
            tell(st, "--replay: %s\n", error.c_str());
            return false;
        }
        say(st, "note: replaying %zu datagrams to port %d from %s at speed %g\n",
            st.replay.datagrams.size(), st.s.to.port, st.s.replay.c_str(), st.s.replaySpeed);
    }
    st.replay.start = now_monotonic();
    if (!st.s.silent && !replaying(st)) {
        send_status(st);
    }
    replay_due_datagrams(st);
    st.queue = std::move(st.s.commands);
    run_queue(st);
    return true;
}

double session_wait(const PmSession &st) {
    double wait = st.s.silent || replaying(st) ? 3600.0 : st.nextStatus - now_monotonic();
    if (replaying(st)) {
        wait = std::min(wait, replay_due(st.replay) - now_monotonic());
    }
    if (st.waiting) {
        wait = std::min(wait, st.waiting->deadline - now_monotonic());
    }
    if (awaiting_answer(st)) {
        wait = std::min(wait, st.waiting->probe.requestDeadline - now_monotonic());
    }
    return std::max(0.0, wait);
}

void session_receive(PmSession &st, bool readable) {
    if (readable) {
        receive_all(st);
    }
    advance_answer_probe(st);
}

void session_run(PmSession &st) {
    replay_due_datagrams(st);
    run_queue(st);
    check_wait_timeout(st);
    if (!st.s.silent && !st.quit && !replaying(st) && now_monotonic() >= st.nextStatus) {
        send_status(st);
    }
}

void take_input_line(PmSession &st, const std::string &line) {
    Command c;
    bool empty = false;
    std::string error;
    if (!parse_command(line, &c, &empty, &error)) {
        say(st, "error: %s\n", error.c_str());
        st.badInput = true;
        return;
    }
    if (!empty) {
        st.queue.push_back(std::move(c));
    }
}

void queue_command(PmSession &st, Command c) {
    st.queue.push_back(std::move(c));
}

} // namespace drv::tools
