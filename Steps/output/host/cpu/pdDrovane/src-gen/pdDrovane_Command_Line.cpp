/*
 * Decides from the command line whether the program answers a question and ends, or runs as the
 * domain. The return value carries that decision: 0 or 1 is an exit status, -1 means carry on.
 */
#include "pdDrovane_Command_Line.hpp"

#include <cstring>

namespace {

constexpr const char *USAGE =
    "Usage: pdDrovane [--help | --version]\n"
    "The protection domain of the component assembly Drovane. It reads its PINFO file\n"
    "DeployedPinfo/Drovane/Drovane.dat below its working directory, receives ELI datagrams on\n"
    "UDP port 60000, sends to the platform manager on 127.0.0.1:60001 and its log lines to\n"
    "127.0.0.1:60421 and to standard output, and runs until it is killed. It takes no other\n"
    "argument, no environment variable and no configuration file: ports, addresses, paths,\n"
    "priorities and the deployment identifier are fixed when the platform is built.\n"
    "\n"
    "  --help     print this text and exit\n"
    "  --version  print the version and exit\n";

} // namespace

int pdDrovane_Command_Line__Handle(int argc, const char *const *argv, std::FILE *out,
                                   std::FILE *err) {
    // The first recognised option wins, wherever it stands: "x --version --help" prints the
    // version and never mentions "x".
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--help") == 0) {
            std::fputs(USAGE, out);
            // Output is buffered, so a write error such as a full disk may show only at the flush;
            // it turns the exit status into 1.
            return std::fflush(out) == 0 ? 0 : 1;
        }
        if (std::strcmp(argv[i], "--version") == 0) {
            std::fprintf(out, "pdDrovane %s\n", DRV_PROJECT_VERSION);
            return std::fflush(out) == 0 ? 0 : 1;
        }
    }
    if (argc > 1) {
        // A supervisor's or a script's stray argument must not keep the domain from starting;
        // standard output is the domain's log, so the note goes to standard error.
        if (argc == 2) {
            std::fprintf(err, "pdDrovane: takes no arguments, ignoring \"%s\" (see --help)\n",
                         argv[1]);
        } else {
            // argc also counts the program name: with three stray arguments it is 4, so the first
            // is quoted and 2 more are reported.
            std::fprintf(
                err, "pdDrovane: takes no arguments, ignoring \"%s\" and %d more (see --help)\n",
                argv[1], argc - 2);
        }
        std::fflush(err);
    }
    return -1;
}
