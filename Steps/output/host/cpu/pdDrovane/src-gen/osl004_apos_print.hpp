// The APOS layer's own lines on standard output: it reports its failures there directly, never
// through the log records (which sit above it). Every line goes through the standard output
// writer (osl004_apos_stdout.hpp), so no caller waits on the reader; none of these helpers adds
// a newline that the text does not hold.
#pragma once

#include "osl004_apos_stdout.hpp"

// Writes `text` exactly as given (its own "\n" included).
inline void apos_print_text(const char *text) {
    Write_Standard_Output_Text(text);
}

// "ERROR <err> - <call>\n": a system call of the layer failed with `err`.
inline void apos_print_error_line(int err, const char *call) {
    Print_Standard_Output("ERROR %d - %s\n", err, call);
}

// The line of every operation that the APOS interface declares and the platform does not
// provide: "APOS interface not yet implemented\n".
inline void apos_print_not_implemented_line() {
    apos_print_text("APOS interface not yet implemented\n");
}
