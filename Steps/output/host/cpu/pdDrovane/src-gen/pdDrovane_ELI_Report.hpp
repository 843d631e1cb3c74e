// The platform's side of the message-format library's reports (eli_report.hpp).
#pragma once

// From now on refused fragments go to the log as the node's generic container records, and a
// buffer that cannot be had ends the process with APOS_EXIT_NO_MEMORY once its line is out (on
// standard output for fragmenting, on standard error for reassembly). Start-up, before any
// message is sent or received.
void pdDrovane_ELI_Report__Use();
