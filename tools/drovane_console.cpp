// drovane-console: the operator's console in a browser. Plays the platform manager as drovane-pm
// does, receives the domain's log records as drovane-monitor does, and serves one page that
// shows them live, with plots, a command panel and a pcap download; or shows a recording.
#include <httplib.h>
#include <poll.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <deque>
#include <fstream>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>

#include "byte_order.hpp"
#include "console_guard.hpp"
#include "console_model.hpp"
#include "log_record.hpp"
#include "pm_command_line.hpp"
#include "pm_session.hpp"
#include "tool_common.hpp"

namespace {

using namespace drv::tools;

constexpr const char *kProgram = "drovane-console";

constexpr const char *kUsage =
    "usage: drovane-console [options]\n"
    "\n"
    "The operator's console of pdDrovane in a browser. It plays the platform manager as\n"
    "drovane-pm does, receives the domain's log records as drovane-monitor does, and serves\n"
    "one page at --http that shows them live: the state at a glance, a timeline, plots of the\n"
    "heartbeat and the round trips, the log records, a command panel with its history, the\n"
    "counters of what came malformed or from another sender, and a pcap download of it all.\n"
    "\n"
    "options:\n"
    "  --http ADDRESS:PORT  where the page is served (default 127.0.0.1:8080). Anyone who\n"
    "                     can reach it can watch and command the domain: another address\n"
    "                     than a loopback one is warned about; prefer an SSH tunnel\n"
    "  --monitor ADDRESS[:PORT]\n"
    "                     where the log records are received (default 127.0.0.1:60421)\n"
    "  --to ADDRESS[:PORT], --listen ADDRESS[:PORT], --period SECONDS, --status N,\n"
    "  --domain N, --silent, --timeout SECONDS\n"
    "                     the platform manager's side, as drovane-pm takes them (defaults\n"
    "                     127.0.0.1:60000, 127.0.0.1:60001, 2, 1, 0, not silent, 10)\n"
    "  --open FILE.pcap   show a recording (of drovane-pm --record, or the console's own\n"
    "                     download) instead: nothing is bound but --http, nothing is sent\n"
    "  -h, --help         this text\n"
    "  --version          the version\n"
    "Exits on SIGINT or SIGTERM. Exit status: 0 stopped; 1 it could not run (a port taken,\n"
    "a missing file); 2 a usage error.\n";

// A signal handler may portably write little more than a volatile sig_atomic_t, so it just raises
// the flag; the loops in main and run_live test it after their waits.
volatile sig_atomic_t g_stop = 0;
void on_signal(int) {
    g_stop = 1;
}

// The wall clock places events on the page's time axis. It can be stepped, so intervals such as
// the answer window and the heartbeat gap use now_monotonic instead.
double wall_now() {
    timespec ts{};
    clock_gettime(CLOCK_REALTIME, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

// Near 1.7e9 seconds a double still resolves about a quarter of a microsecond, enough for the six
// decimals of json_number.
double datagram_time(const Datagram &d) {
    return static_cast<double>(d.seconds) + static_cast<double>(d.nanoseconds) / 1e9;
}

// An empty open means live operation. The ports in pm and monitor matter for a recording too:
// load_recording sorts the datagrams by them.
struct Options {
    PmSettings pm;
    tool::Endpoint http{INADDR_LOOPBACK, 8080};
    tool::Endpoint monitor{INADDR_LOOPBACK, APOS_MONITORING_PORT};
    std::string open;
};

// Returns 0 to go on or the exit status for main; help and version end the program here with 0.
// The platform manager's options are tried before the console's own, and an option whose value is
// missing falls through to the error at the end.
int parse_options(int argc, char **argv, Options *o) {
    o->pm.program = kProgram;
    o->pm.quitOnTimeout = false;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        const bool hasValue = i + 1 < argc;
        int rc = 0;
        if (tool::answer_help_or_version(a, kProgram, kUsage, DRV_VERSION)) {
            std::exit(0);
        } else if (take_pm_option(argc, argv, &i, &o->pm, &rc)) {
            if (rc != 0) {
                return rc;
            }
        } else if ((a == "--http" || a == "--monitor") && hasValue) {
            if (!tool::take_endpoint_option(kProgram, a.c_str(), argv[++i],
                                            a == "--http" ? &o->http : &o->monitor)) {
                return 2;
            }
        } else if (a == "--open" && hasValue) {
            o->open = argv[++i];
        } else {
            std::fprintf(stderr, "%s: unknown or incomplete option '%s' (see --help)\n", kProgram,
                         a.c_str());
            return 2;
        }
    }
    return 0;
}

// A command of the page, on its way to the session.
struct Inbound {
    // Given out by serve_command from 1 upwards, so 0 is free to mean "no command".
    std::uint64_t id = 0;
    Command command;
};

// Shared by the main thread, which runs the session, and the HTTP workers. The workers use the
// model, which has its own lock, the inbox under inboxMutex, the atomics, the eventfd for writing,
// and the options and page files, which no longer change once the server runs. The session pm,
// queued and waitingId belong to the main thread and have no lock, so a handler must not touch
// them.
struct Console {
    Options o;
    ConsoleModel model;
    PmSession pm;
    int monitorSock = -1;
    int wake = -1; // an eventfd: a command came
    std::mutex inboxMutex;
    std::deque<Inbound> inbox;
    std::atomic<std::uint64_t> nextId{1};
    std::deque<std::uint64_t> queued; // ids of the commands in the session's queue, in order
    std::uint64_t waitingId = 0;      // the command whose wait runs
    std::atomic<int> pages{0};
    std::atomic<int> downloads{0};
    std::string index, script, style, icon, chart;

    explicit Console(const Options &options)
        : o(options), model(ConsoleLimits{}, !options.open.empty()) {}
};

PmSide pm_side_of(const PmSession &pm) {
    return PmSide{pm.s.silent, pm.s.status, pm.s.period};
}

// A whole ELI message from the domain's side: a status goes to the plots and the timeline,
// anything short or without the mark counts as malformed.
void take_message(Console &c, double t, double mono, const std::vector<unsigned char> &m,
                  std::uint16_t counter, bool startUp, bool answerWindow) {
    // The length is tested first, because reading the mark from a shorter message would run past
    // its end.
    if (m.size() < ELI_HEADER_SIZE ||
        drv::load_be16(&m[ELI_OFFSET_ECOA_MARK]) != ELI_Message__ECOA_MARK) {
        c.model.malformed(t, "ELI message without its header or mark: " +
                                 describe_eli(m.data(), m.size(), counter));
        return;
    }
    // The last condition keeps the read of the four status bytes within the message. Other
    // messages with a valid mark add no status event and are not counted as malformed.
    if (m[ELI_OFFSET_DOMAIN] == ELI_Message__Domain_PLATFORM &&
        drv::load_be32(&m[ELI_OFFSET_ID]) == PLATFORM_STATUS && m.size() >= ELI_HEADER_SIZE + 4) {
        c.model.status(t, mono, drv::load_be32(&m[ELI_HEADER_SIZE]), counter, startUp,
                       answerWindow);
    }
}

// Connects the session to the model. The hooks hold a reference to the Console, so it must stay
// where it is and outlive the session's last call; main keeps it on its stack to the end. They use
// queued and waitingId without a lock and so must run on the main thread.
void hook_session(Console &c) {
    PmHooks &h = c.pm.hooks;
    h.out = [&c](const std::string &line) { c.model.transcript(wall_now(), line); };
    h.err = [&c](const std::string &line) { c.model.transcript(wall_now(), line); };
    h.datagram = [&c](bool outgoing, const unsigned char *data, std::size_t size,
                      const tool::Endpoint &from, const tool::Endpoint &to) {
        const Datagram d = stamped_datagram(data, size, from, to);
        // What the console sends itself is expected by definition. For the rest the address alone
        // is compared, not the port, and a --to address of INADDR_ANY lets every sender count as
        // expected.
        const bool expected =
            outgoing || c.o.pm.to.address == INADDR_ANY || from.address == c.o.pm.to.address;
        c.model.datagram(datagram_time(d), outgoing ? Channel::ToDomain : Channel::FromDomain, d,
                         expected);
    };
    h.message = [&c](const std::vector<unsigned char> &m, std::uint16_t counter, bool startUp) {
        const double mono = now_monotonic();
        // A status counts as an answer only while the session awaits one and its last request is
        // less than kAnswerWindow old. A negative lastRequest means that none was sent.
        const bool answerWindow = awaiting_answer(c.pm) && c.pm.lastRequest >= 0 &&
                                  mono - c.pm.lastRequest < kAnswerWindow;
        take_message(c, wall_now(), mono, m, counter, startUp, answerWindow);
    };
    h.dropped = [&c](std::size_t size, const std::string &problem) {
        c.model.malformed(wall_now(), std::to_string(size) + "-byte datagram: " + problem);
    };
    h.ran = [&c](const Command &cmd) {
        std::uint64_t id = 0;
        // The ids run in step with the session's own queue: take_inbox appends one for each
        // command, and one is taken off here as a command runs. A command run without an entry
        // gets the id 0.
        if (!c.queued.empty()) {
            id = c.queued.front();
            c.queued.pop_front();
        }
        // A wait is not finished when it runs. Its id is kept in waitingId so that the settled
        // hook can report the outcome under the same number; other commands are done at once. The
        // -1 shows as a round trip of null.
        const bool waits = cmd.op == Op::Wait;
        if (waits) {
            c.waitingId = id;
        }
        c.model.command(wall_now(), id, cmd.text, waits ? "waiting" : "done",
                        waits ? "waiting for " + describe_condition(cmd.condition) : "sent", -1);
    };
    h.settled = [&c](const Command &cmd, bool met, double roundTrip) {
        std::array<char, 160> result{};
        // A command without a time of its own has 0 here and was held to the session's timeout, so
        // that is the figure to name if nothing came.
        const double seconds = cmd.seconds > 0 ? cmd.seconds : c.pm.s.timeout;
        if (met && cmd.condition.what == Awaited::Answer) {
            std::snprintf(result.data(), result.size(), "answer after %.1f ms", roundTrip * 1e3);
        } else if (met) {
            std::snprintf(result.data(), result.size(), "%s received",
                          describe_condition(cmd.condition).c_str());
        } else {
            std::snprintf(result.data(), result.size(), "none within %g s", seconds);
        }
        const bool answer = cmd.condition.what == Awaited::Answer;
        // Only a met wait for an answer has a round trip to plot. It comes in seconds and is shown
        // in milliseconds: 0.0123 becomes 12.3.
        c.model.command(wall_now(), c.waitingId, cmd.text, met ? "met" : "none", result.data(),
                        met && answer ? roundTrip * 1e3 : -1);
        c.waitingId = 0;
    };
}

// The page's commands: each word as drovane-pm takes it, but 'request', which waits for its
// answer as 'wait answer' does so that the history shows the round trip or its absence.
bool parse_page_command(const std::string &line, Command *cmd, std::string *error) {
    bool empty = false;
    if (!parse_command(line, cmd, &empty, error)) {
        return false;
    }
    if (empty) {
        *error = "no command";
        return false;
    }
    // run_live goes on only until the session's quit flag is set, so a page must not be able to
    // stop the console for the others.
    if (cmd->op == Op::Quit || cmd->op == Op::Help) {
        *error = "'" + line + "' is not a command of the page";
        return false;
    }
    if (cmd->op == Op::Request) {
        cmd->op = Op::Wait;
        cmd->condition = Condition{Awaited::Answer, 0};
        // Zero selects the session's timeout, as the settled hook reads it.
        cmd->seconds = 0;
    }
    return true;
}

void take_inbox(Console &c) {
    std::uint64_t n = 0;
    // Reading resets the eventfd to zero, however many commands were announced. It has to happen
    // before the inbox is emptied: a command added after the swap then leaves the eventfd raised
    // and brings the loop back here. In the other order its signal could be wiped while the
    // command stays behind.
    if (read(c.wake, &n, sizeof n) < 0 && errno != EAGAIN) {
        std::fprintf(stderr, "%s: eventfd: %s\n", kProgram, std::strerror(errno));
    }
    std::deque<Inbound> in;
    {
        const std::lock_guard<std::mutex> lock(c.inboxMutex);
        // The swap keeps the lock short, so an HTTP worker does not wait while the commands are
        // queued.
        in.swap(c.inbox);
    }
    for (auto &i : in) {
        // The id goes in before the command, so that the ran hook finds it whenever the session
        // gets to run the command.
        c.queued.push_back(i.id);
        queue_command(c.pm, std::move(i.command));
    }
}

// Empties the monitoring socket: the loop reads without blocking until recvfrom fails, normally
// because nothing is left.
void receive_log_records(Console &c) {
    // Larger than the largest UDP payload over IPv4, 65507 bytes, so no record is cut. Being
    // static it spares the stack, but it allows only one thread in here; run_live is the one
    // caller.
    static std::array<unsigned char, 65536> buffer;
    for (;;) {
        sockaddr_in source{};
        socklen_t length = sizeof source;
        const ssize_t n = recvfrom(c.monitorSock, buffer.data(), buffer.size(), MSG_DONTWAIT,
                                   reinterpret_cast<sockaddr *>(&source), &length);
        if (n < 0) {
            return;
        }
        Datagram d;
        stamp_now(&d);
        const tool::Endpoint from = tool::endpoint_of(source);
        d.srcAddr = from.address;
        d.srcPort = static_cast<std::uint16_t>(from.port);
        // recvfrom tells the sender but not the local address, so the capture names the address
        // that the socket was bound to.
        d.dstAddr = c.o.monitor.address;
        d.dstPort = static_cast<std::uint16_t>(c.o.monitor.port);
        d.payload.assign(buffer.data(), buffer.data() + n);
        const double t = datagram_time(d);
        const bool expected = c.o.pm.to.address == INADDR_ANY || from.address == c.o.pm.to.address;
        // The raw datagram goes in before its decoded record, both with the same time, so the
        // rates of the second gone are closed before the log event appears.
        c.model.datagram(t, Channel::Log, d, expected);
        c.model.log_record(t, std::string_view(reinterpret_cast<const char *>(buffer.data()),
                                               static_cast<std::size_t>(n)));
    }
}

// A recording, shown as if it had been seen live: by where each datagram went.
bool load_recording(Console &c) {
    std::vector<Datagram> all;
    std::string error;
    if (!read_pcap(c.o.open, &all, &error)) {
        std::fprintf(stderr, "%s: --open: %s\n", kProgram, error.c_str());
        return false;
    }
    // Fragments are joined and counters followed from the start of the recording, with nothing
    // carried over from a live session, which does not exist in this mode.
    Assembler assembler;
    CounterRun counters;
    double lastRequest = -1;
    double last = 0;
    for (const auto &d : all) {
        const double t = datagram_time(d);
        last = t;
        // The destination port alone tells the direction, compared with --to, --listen and
        // --monitor in that order. Datagrams to other ports are passed over, so a recording made
        // on other ports needs the same options again.
        const bool expected = c.o.pm.to.address == INADDR_ANY || d.srcAddr == c.o.pm.to.address;
        if (d.dstPort == c.o.pm.to.port) {
            c.model.datagram(t, Channel::ToDomain, d, true);
            const auto &p = d.payload;
            // Only a message sent in a single fragment is described, and the length test covers
            // both headers before any field is read. The time of a status request is kept so that
            // a status soon after it can be marked as its answer.
            if (p.size() >= FRAGMENT_HEADER_SIZE + ELI_HEADER_SIZE &&
                (p[0] & FRAGMENT_PART_MASK) == FRAGMENT_BEGIN_END) {
                const unsigned char *m = p.data() + FRAGMENT_HEADER_SIZE;
                if (drv::load_be32(m + ELI_OFFSET_ID) == PLATFORM_STATUS_REQUEST) {
                    lastRequest = t;
                }
                c.model.transcript(t, "sent " + describe_eli(m, p.size() - FRAGMENT_HEADER_SIZE,
                                                             drv::load_be16(&p[2])));
            }
        } else if (d.dstPort == c.o.pm.listen.port) {
            c.model.datagram(t, Channel::FromDomain, d, expected);
            // The counter stands in bytes 2 and 3 of the fragment header. Payloads under four
            // bytes have none: they get 0 and do not touch the run of counters.
            const std::uint16_t counter = d.payload.size() >= 4 ? drv::load_be16(&d.payload[2]) : 0;
            const bool startUp = d.payload.size() < 4 || take_counter(counters, counter);
            auto r = assembler.add(d.payload.data(), d.payload.size());
            if (r.message) {
                c.model.transcript(
                    t, "recv " + describe_eli(r.message->data(), r.message->size(), counter));
                // The recorded time serves as the monotonic reading too, so gaps are found by the
                // time in the file and not by how fast it is read.
                take_message(c, t, t, *r.message, counter, startUp,
                             lastRequest >= 0 && t - lastRequest < kAnswerWindow);
            } else if (!r.problem.empty()) {
                c.model.malformed(t, std::to_string(d.payload.size()) +
                                         "-byte datagram: " + r.problem);
            }
        } else if (d.dstPort == c.o.monitor.port) {
            c.model.datagram(t, Channel::Log, d, expected);
            c.model.log_record(t, std::string_view(reinterpret_cast<const char *>(d.payload.data()),
                                                   d.payload.size()));
        }
    }
    // One second past the end closes the last second counted, whose rates would otherwise not come
    // out, as no later datagram follows. The same call shows a heartbeat gap that was still open
    // at the end.
    c.model.tick(last + 1, last + 1);
    c.model.announce(last);
    std::printf("%s: showing %zu datagrams of %s\n", kProgram, all.size(), c.o.open.c_str());
    std::fflush(stdout);
    return true;
}

bool read_file(const std::string &path, std::string *text) {
    std::ifstream f(path, std::ios::binary);
    if (!f) {
        return false;
    }
    std::ostringstream s;
    s << f.rdbuf();
    *text = s.str();
    return true;
}

// The page's own files: installed beside the program (../share/drovane-console), or, run from
// the build, in the source tree.
bool load_assets(Console &c) {
    // readlink adds no terminating zero, so the string is built from the length it returns.
    std::array<char, 4096> self{};
    const ssize_t n = readlink("/proc/self/exe", self.data(), self.size() - 1);
    std::string installed;
    if (n > 0) {
        std::string exe(self.data(), static_cast<std::size_t>(n));
        // For a program at /usr/bin/drovane-console the result is
        // /usr/bin/../share/drovane-console. If the link could not be read, installed stays empty
        // and the loop skips it.
        installed = exe.substr(0, exe.rfind('/')) + "/../share/drovane-console";
    }
    // The installed directory comes first and wins if it has the three files; the source tree is
    // then not looked at.
    for (const std::string &dir : {installed, std::string(DRV_CONSOLE_SOURCE_ASSETS)}) {
        if (!dir.empty() && read_file(dir + "/index.html", &c.index) &&
            read_file(dir + "/console.js", &c.script) &&
            read_file(dir + "/console.css", &c.style)) {
            break;
        }
    }
    if (c.index.empty() || c.script.empty()) {
        std::fprintf(stderr, "%s: the page's files are missing (looked in %s and %s)\n", kProgram,
                     installed.c_str(), DRV_CONSOLE_SOURCE_ASSETS);
        return false;
    }
    // The chart library is not among the console's own files but comes from a system package at a
    // path fixed when the program is built.
    if (!read_file(DRV_CHART_JS, &c.chart)) {
        std::fprintf(stderr, "%s: cannot read %s (package libjs-chart.js)\n", kProgram,
                     DRV_CHART_JS);
        return false;
    }
    return true;
}

// Event streams at the same time. Each holds one HTTP worker for as long as the page is open, so
// the size of the thread pool in routes is derived from this number.
constexpr int kMaxPages = 16;

void serve_events(Console &c, const httplib::Request &req, httplib::Response &res) {
    // Adding first and checking the old value lets two pages that come together not both take the
    // last place. With 16 open, the next sees 16, gives its place back and gets 503. An accepted
    // page's place is given back by the release function at the end, when the stream is over.
    if (c.pages.fetch_add(1) >= kMaxPages) {
        c.pages.fetch_sub(1);
        res.status = 503;
        res.set_content("too many pages open at once\n", "text/plain");
        return;
    }
    // The position and the missed count outlive this function: the server calls the provider after
    // it has returned. They sit behind shared pointers because the provider is stored as a
    // copyable function object.
    auto cursor = std::make_shared<std::uint64_t>(c.model.oldest());
    // A page that lost its connection goes on from the event after its last one; what left
    // the ring meanwhile is counted as missed.
    const std::string last = req.get_header_value("Last-Event-ID");
    // At most 19 digits fit in 64 bits, so stoull cannot fail for range, and a header that is not
    // a plain number leaves the page at the oldest event. After 41 the stream goes on with 42.
    if (!last.empty() && last.size() < 20 &&
        last.find_first_not_of("0123456789") == std::string::npos) {
        *cursor = std::stoull(last) + 1;
    }
    auto missed = std::make_shared<std::uint64_t>(0);
    res.set_header("Cache-Control", "no-store");
    res.set_chunked_content_provider(
        "text/event-stream",
        [&c, cursor, missed](std::size_t, httplib::DataSink &sink) {
            // Takes up to 512 events and waits at most a second for the first, so a quiet stream
            // still gets to write something about once a second.
            const ConsoleModel::Batch b = c.model.read(*cursor, 512, 1000);
            if (b.stopped) {
                sink.done();
                return true;
            }
            std::string out;
            // The page is told the total for this connection, not the increase. The message
            // carries no id, so the browser's last event id stays that of a real event.
            if (b.missed > 0) {
                *missed += b.missed;
                out += "event: missed\ndata: {\"missed\":" + std::to_string(*missed) + "}\n\n";
            }
            // The batch gives the number after its last event: with next at 105 and five events,
            // the first is 100. These ids are what the browser sends back as Last-Event-ID.
            std::uint64_t id = b.next - b.events.size();
            for (const auto &e : b.events) {
                out += "id: " + std::to_string(id++) + "\ndata: " + e + "\n\n";
            }
            if (out.empty()) {
                out = ": idle\n\n"; // finds a page that went away
            }
            *cursor = b.next;
            return sink.write(out.data(), out.size());
        },
        [&c](bool) { c.pages.fetch_sub(1); });
}

// Runs on an HTTP worker, so it does not touch the session: it checks the request, reports the
// command as queued, leaves it in the inbox and wakes the main loop. The reply bears only the id;
// the outcome reaches the page later through the event stream.
void serve_command(Console &c, const httplib::Request &req, httplib::Response &res) {
    const std::string host = req.get_header_value("Host");
    // The Host was checked before routing, so equality with it ties the command to the address in
    // use. A request without an Origin gives an empty string, which does not match either.
    if (!origin_allowed(req.get_header_value("Origin"), host)) {
        res.status = 403;
        res.set_content("{\"error\":\"refused: a command comes only from the console's own "
                        "page\"}",
                        "application/json");
        return;
    }
    // With a recording run_live does not run and wake is not opened, so a command would lie in the
    // inbox with nobody to take it.
    if (c.model.offline()) {
        res.status = 409;
        res.set_content("{\"error\":\"a recording takes no commands\"}", "application/json");
        return;
    }
    const std::string line = req.get_param_value("command");
    Command cmd;
    std::string error;
    // The length is tested first, so an overlong line is not parsed at all.
    if (line.size() > 200 || !parse_page_command(line, &cmd, &error)) {
        res.status = 400;
        res.set_content("{\"error\":" + json_text(line.size() > 200 ? "command too long" : error) +
                            "}",
                        "application/json");
        return;
    }
    const std::uint64_t id = c.nextId.fetch_add(1);
    // Reported before the command enters the inbox. Otherwise the main thread could run it and
    // report "waiting" or "done" ahead of "queued". The text is also needed here before cmd is
    // moved away.
    c.model.command(wall_now(), id, cmd.text, "queued", "", -1);
    {
        const std::lock_guard<std::mutex> lock(c.inboxMutex);
        c.inbox.push_back(Inbound{id, std::move(cmd)});
    }
    // Written after the command is in place, so the loop finds it when it wakes. The value adds to
    // the eventfd's count, and a single read takes several such signals together.
    const std::uint64_t one = 1;
    if (write(c.wake, &one, sizeof one) < 0) {
        std::fprintf(stderr, "%s: eventfd: %s\n", kProgram, std::strerror(errno));
    }
    res.set_content("{\"id\":" + std::to_string(id) + "}", "application/json");
}

// The handlers keep references to the Console, so it must outlive the server; main declares it
// first and thus destroys it last.
void routes(Console &c, httplib::Server &svr) {
    // An event stream occupies its worker throughout. With 16 pages open, 8 of the 24 threads
    // remain for files, commands and downloads. The server takes ownership of the pool.
    svr.new_task_queue = [] { return new httplib::ThreadPool(kMaxPages + 8); };
    // A peer that stalls for five seconds while it is read from or written to loses its
    // connection, which frees the worker.
    svr.set_read_timeout(5, 0);
    svr.set_write_timeout(5, 0);
    svr.set_payload_max_length(4096);
    // Runs before a route is chosen, so the check covers the event stream, the state and the
    // download as well as the page itself.
    svr.set_pre_routing_handler([](const httplib::Request &req, httplib::Response &res) {
        if (!host_allowed(req.get_header_value("Host"))) {
            res.status = 403;
            res.set_content("refused: open the console by its address, not by a name\n",
                            "text/plain");
            return httplib::Server::HandlerResponse::Handled;
        }
        return httplib::Server::HandlerResponse::Unhandled;
    });
    svr.set_post_routing_handler([](const httplib::Request &, httplib::Response &res) {
        // Everything is forbidden first and then scripts, styles, images and connections are
        // allowed from the console's own origin. Inline scripts and styles stay blocked, so the
        // page must keep them in the files served below.
        res.set_header("Content-Security-Policy",
                       "default-src 'none'; script-src 'self'; style-src 'self'; "
                       "connect-src 'self'; img-src 'self'; base-uri 'none'; "
                       "form-action 'none'; frame-ancestors 'none'");
        res.set_header("X-Content-Type-Options", "nosniff");
        res.set_header("Referrer-Policy", "no-referrer");
        // The event stream has set no-store itself and keeps it; the other replies may be stored
        // but must be checked again before use.
        if (!res.has_header("Cache-Control")) {
            res.set_header("Cache-Control", "no-cache");
        }
    });
    auto file = [](const std::string &text, const char *type) {
        // Holds the text by reference, so the strings of the Console must stay in place and
        // unchanged while the server runs.
        return [&text, type](const httplib::Request &, httplib::Response &res) {
            res.set_content(text, type);
        };
    };
    svr.Get("/", file(c.index, "text/html; charset=utf-8"));
    svr.Get("/console.js", file(c.script, "text/javascript; charset=utf-8"));
    svr.Get("/console.css", file(c.style, "text/css; charset=utf-8"));
    svr.Get("/chart.js", file(c.chart, "text/javascript; charset=utf-8"));
    svr.Get("/favicon.svg", file(c.icon, "image/svg+xml"));
    svr.Get("/favicon.ico", file(c.icon, "image/svg+xml"));
    svr.Get("/events", [&c](const httplib::Request &req, httplib::Response &res) {
        serve_events(c, req, res);
    });
    svr.Get("/state", [&c](const httplib::Request &, httplib::Response &res) {
        res.set_content(c.model.state_json(), "application/json");
    });
    svr.Get("/capture.pcap", [&c](const httplib::Request &, httplib::Response &res) {
        // Each download is a copy of up to the whole capture: one at a time.
        if (c.downloads.fetch_add(1) > 0) {
            c.downloads.fetch_sub(1);
            res.status = 503;
            res.set_content("a download is in progress; try again\n", "text/plain");
            return;
        }
        // Gives the place back on each way out of the handler, even if memory runs out while the
        // file is built. Without it one failed download would lock out all later ones.
        const struct Done {
            std::atomic<int> &n;
            ~Done() { n.fetch_sub(1); }
        } done{c.downloads};
        res.set_header("Content-Disposition", "attachment; filename=\"drovane-console.pcap\"");
        res.set_content(c.model.pcap(), "application/vnd.tcpdump.pcap");
    });
    svr.Post("/command", [&c](const httplib::Request &req, httplib::Response &res) {
        serve_command(c, req, res);
    });
}

// The main thread's loop, and the one place where the session advances. A round waits, takes in
// datagrams, log records and page commands, then runs the session and ticks the model. Commands
// that have just arrived are therefore seen by session_run in the same round.
int run_live(Console &c, const sigset_t &waitMask) {
    while (!c.pm.quit && g_stop == 0) {
        std::array<pollfd, 3> fds{};
        fds[0] = {c.pm.sock, POLLIN, 0};
        fds[1] = {c.monitorSock, POLLIN, 0};
        fds[2] = {c.wake, POLLIN, 0};
        // At least four times a second: the rates and a heartbeat gap are seen on time.
        const double wait = std::min(session_wait(c.pm), 0.25);
        timespec timeout{};
        timeout.tv_sec = static_cast<time_t>(wait);
        // What is left after the whole seconds, in nanoseconds: 0.25 gives 0 s and 250000000 ns.
        timeout.tv_nsec = static_cast<long>((wait - static_cast<double>(timeout.tv_sec)) * 1e9);
        // waitMask is in force just for the length of the wait, and ppoll changes the mask and
        // starts waiting in one step. A stop signal held back until then ends the wait instead of
        // slipping in between the loop's test and the sleep.
        const int ready = ppoll(fds.data(), fds.size(), &timeout, &waitMask);
        // An interrupted wait is no error: the round goes on without reading, as the tests below
        // ask for ready above 0, and the loop's condition then sees g_stop.
        if (ready < 0 && errno != EINTR) {
            std::fprintf(stderr, "%s: poll: %s\n", kProgram, std::strerror(errno));
            return 1;
        }
        // Called in each round, with false when the socket has nothing to read.
        session_receive(c.pm, ready > 0 && (fds[0].revents & POLLIN) != 0);
        if (ready > 0 && (fds[1].revents & POLLIN) != 0) {
            receive_log_records(c);
        }
        if (ready > 0 && (fds[2].revents & POLLIN) != 0) {
            take_inbox(c);
        }
        // Running the session may change its own side, for instance through a command of the page.
        // Comparing before and after catches that whatever the cause, and the model gets an event
        // only when something differs.
        const PmSide before = pm_side_of(c.pm);
        session_run(c.pm);
        const PmSide after = pm_side_of(c.pm);
        if (before.silent != after.silent || before.status != after.status ||
            before.period != after.period) {
            c.model.pm_side(wall_now(), after);
        }
        // Comes last, so that a status received in this round is counted before the silence is
        // judged.
        c.model.tick(wall_now(), now_monotonic());
    }
    return 0;
}

} // namespace

int main(int argc, char **argv) {
    Options o;
    if (const int rc = parse_options(argc, argv, &o); rc != 0) {
        return rc;
    }
    Console c(o);
    // Done before any socket is opened, so a missing file ends the program before anything is sent
    // to the domain.
    if (!load_assets(c)) {
        return 1;
    }
    // Set up before the HTTP thread exists, because a new thread inherits the signal mask of the
    // one that starts it.
    sigset_t waitMask = tool::take_stop_signals_in_waits(on_signal);
    c.pm.s = o.pm;
    // The hooks must be in place before start_session, or what the session does at its start would
    // be missing from the transcript and the capture.
    hook_session(c);
    if (!o.open.empty()) {
        // The recording is read to its end before the server starts, so pages find it whole, as
        // far as the ring holds it.
        if (!load_recording(c)) {
            return 1;
        }
    } else {
        c.monitorSock = tool::bind_udp(kProgram, o.monitor);
        if (c.monitorSock < 0) {
            return 1;
        }
        c.wake = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
        // Gives the model the configured status and period before the session starts; until then
        // it holds the defaults of PmSide.
        c.model.pm_side(wall_now(), pm_side_of(c.pm));
    }

    if (o.open.empty() && !start_session(c.pm)) {
        return 1;
    }

    httplib::Server svr;
    routes(c, svr);
    const std::string host = tool::endpoint_text(o.http);
    const std::string address = host.substr(0, host.find(':'));
    // Bound here and not in the thread, so a port already taken ends the program with status 1
    // before the address is printed.
    if (!svr.bind_to_port(address, o.http.port)) {
        std::fprintf(stderr, "%s: cannot listen on HTTP %s: %s\n", kProgram, host.c_str(),
                     std::strerror(errno));
        return 1;
    }
    if (!is_loopback(o.http.address)) {
        std::fprintf(stderr,
                     "%s: warning: serving on %s, not a loopback address: whoever reaches it "
                     "can watch and command the domain (an SSH tunnel to 127.0.0.1 is safer)\n",
                     kProgram, host.c_str());
    }
    // Serving gets a thread of its own because listen_after_bind does not return until the server
    // stops, while the session needs the main thread.
    std::thread http([&svr] { svr.listen_after_bind(); });
    std::printf("%s: open http://%s/ in a browser\n", kProgram, host.c_str());
    std::fflush(stdout);

    int rc = 0;
    if (o.open.empty()) {
        rc = run_live(c, waitMask);
    } else {
        while (g_stop == 0) {
            // Without descriptors or a timeout the call sleeps until a signal comes; the pages are
            // served by the other thread meanwhile.
            ppoll(nullptr, 0, nullptr, &waitMask);
        }
    }
    // The model stops first: that wakes the streams waiting in read, which then end by themselves.
    // The server can then finish its workers and join returns without waiting out their second.
    // The Console must not be destroyed before the join, as the handlers still use it.
    c.model.stop();
    svr.stop();
    http.join();
    std::printf("%s: stopped\n", kProgram);
    std::fflush(stdout);
    return rc;
}
