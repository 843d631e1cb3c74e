// What pdDrovane tells about itself: a build for this host alone prints what it always printed;
// a build for peers on other hosts names them (pd_command_line_deployment_test, built for the
// example deployment of tests/apos/CMakeLists.txt).
#include <gtest/gtest.h>

#include <cstdio>
#include <string>

#include "drv_deployment.hpp"
#include "pdDrovane_Command_Line.hpp"

namespace {

// Runs the handler with one argument and returns what it wrote to standard output. Status 0 and an
// empty error stream are checked here, so the tests below compare text alone.
std::string output_of(const char *argument) {
    std::FILE *out = std::tmpfile();
    std::FILE *err = std::tmpfile();
    const char *argv[] = {"pdDrovane", argument};
    const int status = pdDrovane_Command_Line__Handle(2, argv, out, err);
    EXPECT_EQ(status, 0) << argument;
    // Room for 4096 bytes: a longer output would be cut here and fail the caller's comparison. The
    // string is then shrunk to the count fread returns.
    std::string text(4096, '\0');
    // The handler leaves the position at the end of its text; without the rewind the read would
    // return nothing.
    std::rewind(out);
    text.resize(std::fread(text.data(), 1, text.size(), out));
    // The position of a fresh stream moves only by what is written, so 0 means no error text.
    EXPECT_EQ(std::ftell(err), 0) << "nothing on standard error";
    std::fclose(out);
    std::fclose(err);
    return text;
}

// Stops just before the sentence with ports and addresses, which each test spells out for its own
// deployment.
const std::string USAGE_HEAD =
    "Usage: pdDrovane [--help | --version]\n"
    "The protection domain of the component assembly Drovane. It reads its PINFO file\n"
    "DeployedPinfo/Drovane/Drovane.dat below its working directory, receives ELI datagrams on\n";
// Opens with a space because it continues the line that ends in the log address.
const std::string USAGE_TAIL =
    " and to standard output, and runs until it is killed. It takes no other\n"
    "argument, no configuration file and no environment variable of its own (under systemd it\n"
    "tells the service manager it is ready and alive): ports, addresses, paths, priorities and\n"
    "the deployment identifier are fixed when the platform is built.\n";
// Kept apart from the tail because the build for other hosts puts its sentence on accepted senders
// between the two. The leading newline gives the blank line before the options.
const std::string USAGE_OPTIONS = "\n"
                                  "  --help     print this text and exit\n"
                                  "  --version  print the version and exit\n";

} // namespace

#ifndef DRV_EXAMPLE_DEPLOYMENT
TEST(CommandLine, ABuildForThisHostPrintsWhatItAlwaysPrinted) {
    // The expected text holds loopback addresses and the 60000 ports, so a build configured
    // otherwise skips rather than fails.
    if (!drv_deployment::IS_DEFAULT) {
        GTEST_SKIP() << "built for another deployment than this host alone";
    }
    EXPECT_EQ(output_of("--help"),
              USAGE_HEAD +
                  "UDP port 60000, sends to the platform manager on 127.0.0.1:60001 and its "
                  "log lines to\n127.0.0.1:60421" +
                  USAGE_TAIL + USAGE_OPTIONS);
    EXPECT_EQ(output_of("--version"), std::string("pdDrovane ") + DRV_PROJECT_VERSION + "\n");
}
#else
// Compiled in place of the test above, so one binary holds one of the two. The addresses must
// match the deployment it was built for.
TEST(CommandLineAcrossHosts, HelpAndVersionNameThePeersAndTheAcceptedSenders) {
    EXPECT_EQ(output_of("--help"),
              USAGE_HEAD +
                  "UDP port 61000, sends to the platform manager on 10.77.0.2:61001 and its "
                  "log lines to\n10.77.0.3:61421" +
                  USAGE_TAIL +
                  "It accepts datagrams from this host, the platform manager and "
                  "10.77.1.0/24.\n" +
                  USAGE_OPTIONS);
    // Unlike the build for this host alone, the version is followed by a second line with both
    // peers, the receive port and the accepted senders.
    EXPECT_EQ(output_of("--version"),
              std::string("pdDrovane ") + DRV_PROJECT_VERSION +
                  "\nbuilt for the platform manager at 10.77.0.2:61001 and the monitoring tool "
                  "at 10.77.0.3:61421, receiving on port 61000 from this host, the platform "
                  "manager and 10.77.1.0/24\n");
}
#endif
