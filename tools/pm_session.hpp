// The platform manager stand-in's session with pdDrovane: its socket, the statuses it announces,
// the commands it runs in order, the waits and their conditions, and its recording and replay.
// drovane-pm drives it from standard input; drovane-console from its command panel. Every line
// it prints goes through the session's hooks, so each program puts it where it belongs.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <deque>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "ELI_Message.hpp"
#include "eli_wire.hpp"
#include "pcap_file.hpp"
#include "pdDrovane_Deployment.hpp"
#include "pm_commands.hpp"
#include "pm_record.hpp"
#include "posix_apos_binding.hpp"
#include "tool_common.hpp"

namespace drv::tools {

struct PmSettings {
    const char *program = "drovane-pm";
    double period = 2.0;
    double timeout = 10.0;
    std::uint32_t status = ELI_Message__PlatformStatus_UP;
    std::uint32_t domain = ELI_PD_PLATFORM_MANAGER;
    bool silent = false;
    bool verbose = false;
    bool quitOnTimeout = true;    // a wait not met in time ends the session with status 1
    std::deque<Command> commands; // of -c and --expect, in order
    std::string record;
    std::string replay;
    double replaySpeed = 1.0;
    tool::Endpoint to{INADDR_LOOPBACK, APOS_BASE_PORT};
    tool::Endpoint listen{INADDR_LOOPBACK, APOS_PF_MANAGER_PORT};
};

// What the session reports as it goes. `out` takes each line of its standard output, `err` each
// line of its standard error (both with their line end); the others, where set, see every
// datagram and every settled wait.
struct PmHooks {
    std::function<void(const std::string &)> out;
    std::function<void(const std::string &)> err;
    // Every datagram sent (outgoing) or received, with its endpoints.
    std::function<void(bool outgoing, const unsigned char *data, std::size_t size,
                       const tool::Endpoint &from, const tool::Endpoint &to)>
        datagram;
    // Every whole message received, with the counter of its last fragment and whether that
    // counter marks one of the domain's start-up statuses.
    std::function<void(const std::vector<unsigned char> &message, std::uint16_t counter,
                       bool startUp)>
        message;
    // A received datagram dropped by the assembler, and why.
    std::function<void(std::size_t size, const std::string &problem)> dropped;
    // A command as it starts to run, in the order they were queued.
    std::function<void(const Command &)> ran;
    // A wait met (`met`, `roundTrip` the seconds since the last request sent) or timed out.
    std::function<void(const Command &wait, bool met, double roundTrip)> settled;
};

struct PmWaiting {
    Command command;
    double deadline = 0; // monotonic seconds
    AnswerProbe probe;   // of a wait for an answer
};

struct PmSession {
    PmSettings s;
    PmHooks hooks;
    int sock = -1;
    tool::Endpoint sendsFrom; // the source of what it sends, as a recording shows it
    std::uint16_t counter = 0;
    double nextStatus = 0;   // monotonic seconds
    double lastRequest = -1; // monotonic seconds of the last PLATFORM_STATUS_REQUEST sent
    bool announced = false;  // a status has been printed since the last change
    bool quit = false;
    int exitStatus = 0;
    bool badInput = false;        // an unknown command came on standard input
    bool quitAfterReplay = false; // 'quit' came while the replay ran
    std::deque<Command> queue;    // commands behind a 'wait' or a deferred 'quit'
    std::optional<PmWaiting> waiting;
    PcapWriter recording;
    Replay replay;
    CounterRun counters; // of the domain's datagrams to this tool
    Assembler assembler;
};

double now_monotonic();

// Binds the socket, opens the recording and loads the replay, then prints where it runs and
// starts: the first status (unless silent or replaying), the due replay and the -c commands.
// False after a line on standard error (the caller exits with 1).
bool start_session(PmSession &st);

// Seconds until the session next has something to do (a status, a replayed datagram, a wait's
// time-out or its next request), at least 0.
double session_wait(const PmSession &st);

// After a wait of session_wait() or less: reads every datagram queued (when `readable`), then
// advances the answer probe. Call session_run() after the input of the pass is taken.
void session_receive(PmSession &st, bool readable);

// Sends the due replayed datagrams, runs the queued commands, checks the wait's time-out and
// sends the due status.
void session_run(PmSession &st);

// Parses one line of input and queues it; an unknown command or a bad argument is reported on
// standard output and marks the session's input as bad (exit status 2 at its end).
void take_input_line(PmSession &st, const std::string &line);

// Queues a command parsed already.
void queue_command(PmSession &st, Command c);

inline bool replaying(const PmSession &st) {
    return replaying(st.replay);
}

inline bool awaiting_answer(const PmSession &st) {
    return st.waiting && st.waiting->command.condition.what == Awaited::Answer;
}

} // namespace drv::tools
