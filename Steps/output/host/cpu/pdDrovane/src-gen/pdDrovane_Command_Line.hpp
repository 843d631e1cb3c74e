// The command line of pdDrovane. The program takes no arguments: ports, peers, paths,
// priorities and the deployment identifier are fixed when the platform is built. The two
// exceptions ask about the program and start nothing, both on standard output: "--help" prints
// the usage, which names the receive port and the peers this build sends to, and "--version"
// the version, followed, in a build for other peers than this host alone, by one line naming
// them and the accepted senders. Any other argument is reported in one line on standard error and
// otherwise ignored, so that the domain starts exactly as it does without it.
#pragma once

#include <cstdio>

// Returns the status main ends with when the command line asked about the program (0, after
// the usage or the version has been written to `out`), or -1 when the domain is to run (after
// one line on `err` if there were arguments). Writes nothing else, binds and opens nothing.
int pdDrovane_Command_Line__Handle(int argc, const char *const *argv, std::FILE *out,
                                   std::FILE *err);
