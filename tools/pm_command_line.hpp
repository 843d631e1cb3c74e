// The command line of drovane-pm, and the options of the platform manager's side that
// drovane-console takes the same way.
#pragma once

#include "pm_session.hpp"

namespace drv::tools {

// Takes argv[*i] if it is one of the options of the platform manager's side (--to, --listen,
// --period, --timeout, --status, --domain, --silent), with its value (*i then names the value).
// Returns false when argv[*i] is none of them; true otherwise, with *rc 0, or 2 after a line on
// standard error that names the option and what it wants.
bool take_pm_option(int argc, char **argv, int *i, PmSettings *s, int *rc);

// Parses drovane-pm's command line into *s: 0, or 2 after a line on standard error. --help and
// --version print their text and exit with 0.
int parse_pm_command_line(int argc, char **argv, PmSettings *s);

} // namespace drv::tools
