// The commands of the platform manager stand-in and the conditions its waits wait for: what a
// command line of standard input, of -c or of the console's command panel means, parsed without
// side effects, so that a bad argument is refused before anything changes.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace drv::tools {

// What a 'wait' waits for: a PLATFORM_STATUS, with any status or with this one, or the answer
// to a request of this tool.
enum class Awaited : std::uint8_t { AnyStatus, Status, Answer };

struct Condition {
    Awaited what = Awaited::AnyStatus;
    std::uint32_t status = 0;
};

enum class Op : std::uint8_t {
    Silent,
    Resume,
    Status,
    Request,
    Pull,
    Id,
    Period,
    Wait,
    Help,
    Quit
};

struct Command {
    Op op = Op::Help;
    std::uint32_t value = 0;
    double seconds = 0;  // of 'period', and of 'wait' (0: the --timeout value)
    Condition condition; // of 'wait'
    std::string text;    // as given, for the messages about it
};

// The one-line list of the commands, as 'help' prints it.
extern const char *const kCommands;

// A number from 0 to 0xFFFFFFFF in C notation (decimal, 0x hexadecimal, 0 octal).
bool parse_u32(const std::string &text, std::uint32_t *value);

// Periods and time-outs: seconds from 0.01 to 3600.
bool parse_period(const std::string &text, double *value);

// The words of a line, split at blanks, tabs and carriage returns.
std::vector<std::string> split_words(const std::string &line);

// "status", "status=up", "status=down", "status=N" or "answer".
bool parse_condition(const std::string &text, Condition *c);

// Parses one command line. Returns false with `error` set for an unknown command or a bad
// argument; an empty line gives true and `empty`.
bool parse_command(const std::string &line, Command *c, bool *empty, std::string *error);

// What a condition waits for, in words: "PLATFORM_STATUS with status 1".
std::string describe_condition(const Condition &c);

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

// The fragment counters of the domain's datagrams to this tool, as they come. The counter counts
// every datagram the domain sends this tool from 0 at its start, and wraps after 65535: 0, 1 and
// 2 are its start-up statuses only in a run of counters that has not wrapped.
struct CounterRun {
    bool seen = false;
    std::uint16_t previous = 0;
    bool wrapped = false; // the run went past 65535 (a start again clears it)
};

// Takes the counter of a datagram; true when it marks one of the domain's start-up statuses. A
// counter a few steps past the one before it but below it has crossed the wrap; any other step
// back is a domain that started again.
bool take_counter(CounterRun &run, std::uint16_t counter);

// Takes a received status; true once it closes the second round trip. Only an up status counts
// (a domain that is not up answers nothing), and none of the domain's start-up statuses
// (`startUp`). The counters are compared by difference, so the round trips close across their
// wrap too.
bool answer_came(AnswerProbe &p, std::uint32_t status, std::uint16_t counter, bool startUp);

} // namespace drv::tools
