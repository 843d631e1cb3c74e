// What the message-format library (fragmentation and reassembly) tells the platform it runs on:
// a few calls that the platform hands it once at start-up, so that the library depends on
// nothing above it.
#pragma once

struct ELI_Reports {
    // One log record for a fragment that reassembly refused: `line` is the whole text, its "\n"
    // included, `length` its length.
    void (*refused)(const char *line, int length);
    // A buffer the library needs cannot be had: the process ends with the status of a lack of
    // memory, once `line` (one line, its "\n" included) is on standard output...
    void (*end_said_on_output)(const char *line);
    // ... or on standard error.
    void (*end_said_on_error)(const char *line);
};

// The platform's calls, from now on. Until then refused fragments are not reported and a
// buffer that cannot be had ends the process with status 1 after its line on standard error.
void ELI_Use_Reports(const ELI_Reports &reports);

// What the library calls.
void ELI_Report_Refused(const char *line, int length);
[[noreturn]] void ELI_End_Said_On_Output(const char *line);
[[noreturn]] void ELI_End_Said_On_Error(const char *line);
