// The command line of pdDrovane. The program takes no arguments: ports, paths, priorities and
// the deployment identifier are fixed when the platform is built. The two exceptions ask about
// the program and start nothing: "--help" prints the usage and "--version" the version, both on
// standard output. Any other argument is reported in one line on standard error and otherwise
// ignored, so that the domain starts exactly as it does without it.
#pragma once

#include <cstdio>

// Returns the status main ends with when the command line asked about the program (0, after
// the usage or the version has been written to `out`), or -1 when the domain is to run (after
// one line on `err` if there were arguments). Writes nothing else, binds and opens nothing.
int pdDrovane_Command_Line__Handle(int argc, const char *const *argv, std::FILE *out,
                                   std::FILE *err);
