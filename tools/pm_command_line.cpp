/*
 * Turns the arguments of the platform manager tool into a PmSettings, including the queue of
 * commands to run at start. The main loop walks argv once, answers help and version itself, offers
 * each argument to a shared option handler, and then tries the options that only this tool has.
 * Plain settings are overwritten as they come, so the last of a repeated option wins, while
 * commands accumulate in order. Conditions to expect are held back until the walk ends and are
 * then queued behind the commands, followed by a quit. The first bad argument prints one line on
 * standard error and ends the parse with 2, leaving in the settings whatever was stored before it.
 */
#include "pm_command_line.hpp"

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "tool_common.hpp"

namespace drv::tools {

namespace {

// The defaults, ranges and exit statuses in this text are plain words that nothing ties to the
// code, so a change to an option, a limit or a command has to be made here as well.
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
    "  --to ADDRESS[:PORT]\n"
    "                     where pdDrovane receives (default 127.0.0.1:60000)\n"
    "  --listen ADDRESS[:PORT]\n"
    "                     where this tool receives and sends from: the address and port\n"
    "                     pdDrovane sends to (default 127.0.0.1:60001; 0.0.0.0 is every\n"
    "                     local address). ADDRESS is a dotted quad, PORT 1 to 65535; without\n"
    "                     :PORT the default port stays\n"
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
    "  --replay FILE      first send to --to the datagrams of the pcap FILE that went to its\n"
    "                     port (60000 by default), byte for byte and with their recorded\n"
    "                     spacing, then go on as usual; its own PLATFORM_STATUS messages start\n"
    "                     once the replay is done\n"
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
    "                     Either way one line on standard error says so (for an answer,\n"
    "                     with its round trip).\n"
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

} // namespace

// Tries one argument as a shared option. The return value says only whether the argument was
// recognised; a recognised option with a bad value still returns true, with *rc set to 2, so the
// caller must look at both. *i is moved on to the value when one is taken, which leaves the
// caller's own loop step to pass it. Messages start with s->program, so that must be set before
// the call.
bool take_pm_option(int argc, char **argv, int *i, PmSettings *s, int *rc) {
    const std::string a = argv[*i];
    // The next argument counts as the value even when it starts with a dash: "--period --silent"
    // tries to read "--silent" as seconds.
    const bool hasValue = *i + 1 < argc;
    *rc = 0;
    if ((a == "--period" || a == "--timeout") && hasValue) {
        // The two options share one check and differ only in the field whose address is passed.
        if (!parse_period(argv[++*i], a == "--period" ? &s->period : &s->timeout)) {
            std::fprintf(stderr, "%s: %s wants seconds from 0.01 to 3600\n", s->program, a.c_str());
            *rc = 2;
        }
    } else if ((a == "--status" || a == "--domain") && hasValue) {
        std::uint32_t v = 0;
        // Parsed into a local first, so a refused number leaves the status or domain as it was.
        if (!parse_u32(argv[++*i], &v)) {
            std::fprintf(stderr, "%s: %s wants a number\n", s->program, a.c_str());
            *rc = 2;
        } else {
            (a == "--status" ? s->status : s->domain) = v;
        }
    } else if ((a == "--to" || a == "--listen") && hasValue) {
        if (!tool::take_endpoint_option(s->program, a.c_str(), argv[++*i],
                                        a == "--to" ? &s->to : &s->listen)) {
            *rc = 2;
        }
    } else if (a == "--silent") {
        s->silent = true;
    } else {
        // Also reached by a known option that stands last without its value, since each such
        // branch above needs hasValue; *i is then unchanged and the caller reports it.
        return false;
    }
    return true;
}

// Returns 0 when every argument was accepted and 2 at the first that was not. Help and version do
// not return at all.
int parse_pm_command_line(int argc, char **argv, PmSettings *s) {
    std::deque<Command> expects; // run after every -c command, wherever they stand
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        const bool hasValue = i + 1 < argc;
        int rc = 0;
        // Arguments are judged strictly from left to right, so a bad option before --help ends the
        // parse with 2 and the help is not printed.
        if (tool::answer_help_or_version(a, "drovane-pm", kUsage, DRV_VERSION)) {
            std::exit(0);
        } else if (take_pm_option(argc, argv, &i, s, &rc)) {
            // Tested only after a true return: the option was recognised here, and a nonzero rc
            // means its message is already printed.
            if (rc != 0) {
                return rc;
            }
        } else if (a == "--verbose") {
            s->verbose = true;
        } else if ((a == "--record" || a == "--replay") && hasValue) {
            (a == "--record" ? s->record : s->replay) = argv[++i];
        } else if (a == "--replay-speed" && hasValue) {
            char *end = nullptr;
            // The copy must outlive the check below, because strtod leaves `end` pointing into it.
            const std::string v = argv[++i];
            s->replaySpeed = std::strtod(v.c_str(), &end);
            // `*end` refuses trailing text, as in "2x", where strtod stops at the x. The isfinite
            // test is needed for "nan", which strtod accepts and which would pass both range
            // comparisons, as each is false for it.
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
            // A command that parses as empty is not an error; it is simply not queued.
            if (!empty) {
                s->commands.push_back(std::move(c));
            }
        } else if (a == "--expect" && hasValue) {
            Command c;
            // An expected condition becomes an ordinary wait command, so it runs through the same
            // queue as the -c commands. s->timeout is not copied here, so --timeout may stand
            // after --expect.
            c.op = Op::Wait;
            c.text = std::string("--expect ") + argv[++i];
            // `i` was already advanced while the text was built, so argv[i] is now the condition
            // itself.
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
    // For "--expect status=up -c down -c request" the queue becomes down, request, the wait for
    // status=up, quit. Several --expect options become waits in the order given.
    if (!expects.empty()) {
        for (auto &c : expects) {
            s->commands.push_back(std::move(c));
        }
        // Added once, after the last wait, and only when there was an --expect; with -c commands
        // alone nothing is appended and the tool is not told to exit.
        Command quit;
        quit.op = Op::Quit;
        quit.text = "quit";
        s->commands.push_back(std::move(quit));
    }
    return 0;
}

} // namespace drv::tools
