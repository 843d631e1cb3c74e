#include "pdDrovane_Command_Line.hpp"

#include <cstring>

#include "drv_deployment.hpp"

namespace {

using namespace drv_deployment;

// The ports and the peers' addresses are the deployment's (%d, %s:%d, %s:%d).
constexpr const char *USAGE =
    "Usage: pdDrovane [--help | --version]\n"
    "The protection domain of the component assembly Drovane. It reads its PINFO file\n"
    "DeployedPinfo/Drovane/Drovane.dat below its working directory, receives ELI datagrams on\n"
    "UDP port %d, sends to the platform manager on %s:%d and its log lines to\n"
    "%s:%d and to standard output, and runs until it is killed. It takes no other\n"
    "argument, no configuration file and no environment variable of its own (under systemd it\n"
    "tells the service manager it is ready and alive): ports, addresses, paths, priorities and\n"
    "the deployment identifier are fixed when the platform is built.\n"
    "%s"
    "\n"
    "  --help     print this text and exit\n"
    "  --version  print the version and exit\n";

// Who may send to the receive port, as words: "this host, the platform manager and 10.77.1.0/24".
void format_senders(char *buf, std::size_t size) {
    const bool networks = ACCEPTED_SENDERS_TEXT[0] != '\0';
    std::snprintf(buf, size, "this host%s%s%s",
                  PF_MANAGER_ON_THIS_HOST
                      ? ""
                      : (networks ? ", the platform manager" : " and the platform manager"),
                  networks ? " and " : "", ACCEPTED_SENDERS_TEXT);
}

using Senders_Text = char[sizeof ACCEPTED_SENDERS_TEXT + 64];

void print_usage(std::FILE *out) {
    // Only a build that accepts more than this host says so, so that a build for this host
    // prints what it always printed.
    Senders_Text senders = "";
    char line[sizeof senders + 64] = "";
    if (ACCEPTED_SENDERS.size() > 0) {
        format_senders(senders, sizeof senders);
        std::snprintf(line, sizeof line, "It accepts datagrams from %s.\n", senders);
    }
    std::fprintf(out, USAGE, RECEIVE_PORT, PF_MANAGER_ADDRESS, PF_MANAGER_PORT, MONITORING_ADDRESS,
                 MONITORING_PORT, line);
}

// A build for another deployment than this host alone names it, so that an operator can tell
// which deployment a binary belongs to.
void print_version(std::FILE *out) {
    std::fprintf(out, "pdDrovane %s\n", DRV_PROJECT_VERSION);
    if (!IS_DEFAULT) {
        Senders_Text senders = "";
        format_senders(senders, sizeof senders);
        std::fprintf(out,
                     "built for the platform manager at %s:%d and the monitoring tool at %s:%d, "
                     "receiving on port %d from %s\n",
                     PF_MANAGER_ADDRESS, PF_MANAGER_PORT, MONITORING_ADDRESS, MONITORING_PORT,
                     RECEIVE_PORT, senders);
    }
}

} // namespace

int pdDrovane_Command_Line__Handle(int argc, const char *const *argv, std::FILE *out,
                                   std::FILE *err) {
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--help") == 0) {
            print_usage(out);
            return std::fflush(out) == 0 ? 0 : 1;
        }
        if (std::strcmp(argv[i], "--version") == 0) {
            print_version(out);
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
            std::fprintf(
                err, "pdDrovane: takes no arguments, ignoring \"%s\" and %d more (see --help)\n",
                argv[1], argc - 2);
        }
        std::fflush(err);
    }
    return -1;
}
